#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace Os {

// One child process of this process, known by its process id. The child leads a process group of its
// own; signals go to that group. It is reaped here and nowhere else, so its id cannot be taken by another
// process while this object still signals it. A child still running when the object is destroyed is killed.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t processId);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t processId() const { return processId_; }
    // Reaps the child when it has ended.
    bool isRunning();
    // The exit code, or 128 + the signal number that ended it; absent while it runs.
    std::optional<int> exitCode();
    // One line for logs on how the child ended.
    std::string describeExit();
    // True when it has ended within the limit.
    bool waitForExit(std::chrono::milliseconds limit);
    // 0, or errno when the signal could not be sent. Nothing is sent to a child already reaped.
    int terminate();
    int kill();

private:
    int signalGroup(int signalNumber);
    void reap(bool block);
    void killAndReap();

    pid_t processId_ = -1;
    bool reaped_ = true;
    int waitStatus_ = 0;
};

}  // namespace Os
