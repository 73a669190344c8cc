/*
 * Forks, executes the program in the child, and in the parent polls for the child's end until the
 * grace period is over. The child can report a failed exec only through its exit code, which the
 * parent turns into text. A child still running at the deadline is left to run.
 */
#include "Os/ProgramStart.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace Os {
namespace {

constexpr int kExecFailedCode = 127;
constexpr std::chrono::milliseconds kPollInterval{50};

// Expects the status of an ended child. The signal is tested first, since an exit code has meaning
// only after a normal exit.
std::string describeEnd(int status) {
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) == kExecFailedCode) return "could not be executed (exit code 127)";
    return "ended with exit code " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

ProgramStartOutcome startProgramAndWatch(const std::vector<std::string>& argv, std::chrono::milliseconds grace) {
    if (argv.empty()) return {false, "no program given"};
    // Built before the fork, so that the child allocates nothing between fork and exec. The
    // pointers borrow argv's strings, and execv needs the null at the end and searches no PATH.
    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return {false, std::string("fork failed: ") + std::strerror(errno)};
    if (child == 0) {
        ::setsid();
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(arguments[0], arguments.data());
        ::_exit(kExecFailedCode);
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // The child is checked before the deadline, so even a grace of 0 gets one check. With 120 ms
    // the checks fall at about 0, 50, 100 and 150 ms.
    while (true) {
        int status = 0;
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, {}};
            return {false, argv[0] + " " + describeEnd(status)};
        }
        if (ended < 0 && errno != EINTR) return {false, std::string("waitpid failed: ") + std::strerror(errno)};
        if (std::chrono::steady_clock::now() >= deadline) return {true, {}};
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace Os
