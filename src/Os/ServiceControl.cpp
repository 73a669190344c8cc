#include "Os/ServiceControl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "Os/LocalSocketClient.h"

namespace Os {
namespace {

constexpr std::chrono::milliseconds kProbeConnectLimitMs{1000};
constexpr int kExecFailedExitCode = 127;

[[noreturn]] void runDaemon(char* const* argv, int errorPipe) {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
    }
    // The error pipe is close-on-exec and lies above the standard streams.
    close_range(STDERR_FILENO + 1, static_cast<unsigned>(errorPipe) - 1, 0);
    close_range(static_cast<unsigned>(errorPipe) + 1, ~0U, 0);
    execv(argv[0], argv);
    const int error = errno;
    (void)!write(errorPipe, &error, sizeof(error));
    _exit(kExecFailedExitCode);
}

}  // namespace

bool ServiceControl::systemdIsRunning() {
    struct stat status {};
    return ::stat("/run/systemd/system", &status) == 0 && S_ISDIR(status.st_mode);
}

bool ServiceControl::socketAnswers(const std::string& socketPath) {
    LocalSocketClient probe;
    return probe.connect(socketPath, kProbeConnectLimitMs) == 0;
}

std::optional<pid_t> ServiceControl::socketServerProcess(const std::string& socketPath, int& error) {
    LocalSocketClient probe;
    error = probe.connect(socketPath, kProbeConnectLimitMs);
    if (error != 0) return std::nullopt;
    auto pid = probe.peerProcessId();
    if (!pid) error = errno;
    return pid;
}

std::string ServiceControl::processExecutable(pid_t pid) {
    std::error_code error;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? std::string() : target.string();
}

bool ServiceControl::processIsAlive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!std::getline(stat, content)) return false;
    // The state follows the command name, which is in parentheses and may itself hold blanks.
    const auto nameEnd = content.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= content.size()) return false;
    const char state = content[nameEnd + 2];
    return state != 'Z' && state != 'X';
}

bool ServiceControl::sendTerminate(pid_t pid) { return pid > 0 && ::kill(pid, SIGTERM) == 0; }

bool ServiceControl::startDetached(const std::vector<std::string>& argv, std::string& error) {
    if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
        error = "the program must be given by its absolute path";
        return false;
    }
    // Everything the child needs is built before fork: after fork only async-signal-safe calls run.
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::generic_category().message(errno);
        return false;
    }
    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        error = std::string("fork: ") + std::generic_category().message(errno);
        ::close(errorPipe[0]);
        ::close(errorPipe[1]);
        return false;
    }
    if (intermediate == 0) {
        ::close(errorPipe[0]);
        ::setsid();
        // The second fork leaves the daemon without a parent that would have to reap it.
        const pid_t daemon = ::fork();
        if (daemon == 0) runDaemon(arguments.data(), errorPipe[1]);
        _exit(daemon < 0 ? kExecFailedExitCode : 0);
    }
    ::close(errorPipe[1]);
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    int execError = 0;
    ssize_t count = 0;
    while ((count = ::read(errorPipe[0], &execError, sizeof(execError))) < 0 && errno == EINTR) {
    }
    ::close(errorPipe[0]);
    if (count == static_cast<ssize_t>(sizeof(execError))) {
        error = "cannot run " + argv.front() + ": " + std::generic_category().message(execError);
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "fork of the daemon failed";
        return false;
    }
    return true;
}

}  // namespace Os
