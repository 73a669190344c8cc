#pragma once

#include <functional>
#include <thread>

namespace Os {

// SIGTERM and SIGINT as a stop request. The signal handler only writes the signal number into a pipe;
// a watcher thread reads it and calls the callback there (never in signal context, so the callback may
// lock and log). Handlers are not inherited across exec, so children started later see the default
// disposition. One watcher per process.
class StopSignalWatcher {
public:
    StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;
    // Restores the default disposition and joins the watcher thread.
    ~StopSignalWatcher();

    void start(std::function<void(int signalNumber)> onStopSignal);

private:
    void watch();

    std::function<void(int)> onStopSignal_;
    int readDescriptor_ = -1;
    std::thread watcher_;
};

}  // namespace Os
