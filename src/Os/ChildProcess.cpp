/*
 * Follows a forked child to its end: isRunning polls waitpid without blocking, and the reap that
 * finds the child ended stores the status that exitCode and describeExit decode. Once reaped_ is
 * true, no further wait or signal is issued for that id. Nothing here locks, so calls from several
 * threads need outside synchronisation.
 */
#include "Os/ChildProcess.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace Os {
namespace {

constexpr std::chrono::milliseconds kExitPollIntervalMs{10};
constexpr int kSignalExitBase = 128;

}  // namespace

// An id of 0 or less, such as the -1 of a failed fork, counts as reaped, since kill with -0 would
// signal the caller's own group.
ChildProcess::ChildProcess(pid_t processId) : processId_(processId), reaped_(processId <= 0) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : processId_(other.processId_), reaped_(other.reaped_), waitStatus_(other.waitStatus_) {
    // Leaves the source inert, so its destructor does not kill the child that has moved.
    other.processId_ = -1;
    other.reaped_ = true;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        killAndReap();
        processId_ = std::exchange(other.processId_, -1);
        reaped_ = std::exchange(other.reaped_, true);
        waitStatus_ = other.waitStatus_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { killAndReap(); }

void ChildProcess::killAndReap() {
    if (reaped_) return;
    signalGroup(SIGKILL);
    reap(true);
}

void ChildProcess::reap(bool block) {
    if (reaped_) return;
    int status = 0;
    pid_t result;
    do {
        // With WNOHANG the result is 0 while the child runs, and the state below stays unchanged.
        result = ::waitpid(processId_, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == processId_) {
        reaped_ = true;
        waitStatus_ = status;
    } else if (result < 0) {
        // ECHILD: someone else reaped it; it is gone either way.
        reaped_ = true;
        waitStatus_ = 0;
    }
}

bool ChildProcess::isRunning() {
    reap(false);
    return !reaped_;
}

std::optional<int> ChildProcess::exitCode() {
    if (isRunning() || processId_ <= 0) return std::nullopt;
    // A child ended by SIGKILL, 9, gives 128 + 9 = 137.
    if (WIFSIGNALED(waitStatus_)) return kSignalExitBase + WTERMSIG(waitStatus_);
    return WEXITSTATUS(waitStatus_);
}

std::string ChildProcess::describeExit() {
    if (isRunning()) return "still running";
    if (WIFSIGNALED(waitStatus_)) return "ended by signal " + std::to_string(WTERMSIG(waitStatus_));
    return "exit code " + std::to_string(WEXITSTATUS(waitStatus_));
}

bool ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (isRunning()) {
        // Tested after isRunning, so even a limit of zero notices a child that has already ended.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kExitPollIntervalMs);
    }
    return true;
}

int ChildProcess::terminate() { return signalGroup(SIGTERM); }

int ChildProcess::kill() { return signalGroup(SIGKILL); }

int ChildProcess::signalGroup(int signalNumber) {
    if (reaped_) return ESRCH;
    // An unreaped child keeps its id and its group's id, so the signal cannot reach a stranger.
    return ::kill(-processId_, signalNumber) == 0 ? 0 : errno;
}

}  // namespace Os
