/*
 * Hands start requests from caller threads to one forking thread and passes the outcome back.
 * start puts a Request from its own stack in pending_ and waits; serve picks it up, calls spawn
 * and sets done. In the child, becomeChild prepares the process and execs, or sends errno through
 * a close-on-exec pipe, so that spawn can tell a failed exec from a running program. mutex_ guards
 * pending_ and stopping_, and changed_ carries wake-ups in both directions.
 */
#include "Os/ChildProcessLauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace Os {
namespace {

constexpr int kExecFailedExitCode = 127;

// Only async-signal-safe calls: the child of a multi-threaded process may not allocate or lock.
[[noreturn]] void becomeChild(char* const* argv, pid_t parentProcessId, int errorPipe) {
    int error = 0;
    // The new group's id equals the child's own id, which is why ChildProcess can signal the group
    // as -processId.
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        error = errno;
    } else if (::getppid() != parentProcessId) {
        // The parent died before the death signal was armed.
        ::_exit(kExecFailedExitCode);
    }
    if (error == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals stay ignored across exec; the child starts from the defaults.
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) ::sigaction(signalNumber, &defaults, nullptr);
        const int nullInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (nullInput >= 0) ::dup2(nullInput, STDIN_FILENO);
        // Nothing of this process (its command socket, other children's descriptors) leaks into the child.
        ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(argv[0], argv);
        error = errno;
    }
    // The pipe is still writable here: close_range only marked it close-on-exec, and no exec took
    // place.
    while (::write(errorPipe, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(kExecFailedExitCode);
}

}  // namespace

ChildProcessLauncher::ChildProcessLauncher() : forkingThread_([this] { serve(); }) {}

ChildProcessLauncher::~ChildProcessLauncher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    forkingThread_.join();
}

std::optional<ChildProcess> ChildProcessLauncher::start(const std::vector<std::string>& argv, int& error) {
    error = 0;
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        error = EINVAL;
        return std::nullopt;
    }
    // A second caller waits here, so it cannot overwrite pending_ while a request is in progress.
    std::lock_guard callerLock(callerMutex_);
    Request request;
    // A pointer to the caller's vector is enough, since start does not return before done is set.
    request.argv = &argv;
    std::unique_lock lock(mutex_);
    pending_ = &request;
    changed_.notify_all();
    changed_.wait(lock, [&request] { return request.done; });
    if (request.processId < 0) {
        error = request.error;
        return std::nullopt;
    }
    return ChildProcess(request.processId);
}

void ChildProcessLauncher::serve() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || pending_ != nullptr; });
        if (stopping_) {
            // A caller still waiting gets an answer; afterwards nothing is started any more.
            if (pending_) {
                pending_->error = ECANCELED;
                pending_->done = true;
                pending_ = nullptr;
                changed_.notify_all();
            }
            return;
        }
        Request& request = *pending_;
        // mutex_ stays held through the fork and the wait for exec, so the caller cannot wake and
        // drop the request midway.
        request.processId = spawn(*request.argv, request.error);
        request.done = true;
        pending_ = nullptr;
        changed_.notify_all();
    }
}

pid_t ChildProcessLauncher::spawn(const std::vector<std::string>& argv, int& error) {
    // Built before the fork, because the child may not allocate.
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    const pid_t parentProcessId = ::getpid();
    const pid_t processId = ::fork();
    if (processId == 0) becomeChild(arguments.data(), parentProcessId, errorPipe[1]);
    // Saved before close can change it. The parent's write end must be closed too, or the read
    // below would never see the end of the pipe.
    const int forkError = errno;
    ::close(errorPipe[1]);
    if (processId < 0) {
        ::close(errorPipe[0]);
        error = forkError;
        return -1;
    }
    // The pipe closes without data once exec has succeeded.
    int childError = 0;
    ssize_t received;
    do {
        received = ::read(errorPipe[0], &childError, sizeof childError);
    } while (received < 0 && errno == EINTR);
    ::close(errorPipe[0]);
    // A whole int means that setup or exec failed, for example ENOENT for a missing program. The
    // child is reaped here because no ChildProcess will own it.
    if (received == static_cast<ssize_t>(sizeof childError)) {
        while (::waitpid(processId, nullptr, 0) < 0 && errno == EINTR) {
        }
        error = childError;
        return -1;
    }
    error = 0;
    return processId;
}

}  // namespace Os
