#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Os/ChildProcess.h"

namespace Os {

// Starts long-running children that must not outlive this process. Each child gets its own process group
// and PR_SET_PDEATHSIG (SIGKILL). The kernel sends that signal when the *thread* that forked the child
// ends, so every fork happens on one thread owned here, which lives as long as this object. Destroying
// the launcher therefore kills the children it started; so does any death of the process, kill -9 included.
class ChildProcessLauncher {
public:
    ChildProcessLauncher();
    ChildProcessLauncher(const ChildProcessLauncher&) = delete;
    ChildProcessLauncher& operator=(const ChildProcessLauncher&) = delete;
    ~ChildProcessLauncher();

    // Runs argv[0] (an absolute path) with the arguments, standard input from /dev/null, standard output
    // and error shared with this process, and no other inherited descriptor. Absent when it could not be
    // started; error then holds errno (of fork, or of exec in the child).
    std::optional<ChildProcess> start(const std::vector<std::string>& argv, int& error);

private:
    struct Request {
        const std::vector<std::string>* argv = nullptr;
        pid_t processId = -1;
        int error = 0;
        bool done = false;
    };

    void serve();
    static pid_t spawn(const std::vector<std::string>& argv, int& error);

    std::mutex callerMutex_;  // one start at a time
    std::mutex mutex_;
    std::condition_variable changed_;
    Request* pending_ = nullptr;
    bool stopping_ = false;
    std::thread forkingThread_;
};

}  // namespace Os
