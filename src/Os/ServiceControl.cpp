/*
 * Answers questions about a daemon from what the system exposes: a directory under /run, a trial
 * connection to a Unix socket, and /proc. The functions keep no state, so each answer holds only
 * for the moment of the call.
 */
#include "Os/ServiceControl.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "Os/LocalSocketClient.h"

namespace Os {
namespace {

constexpr std::chrono::milliseconds kProbeConnectLimitMs{1000};

}  // namespace

bool ServiceControl::systemdIsRunning() {
    struct stat status {};
    return ::stat("/run/systemd/system", &status) == 0 && S_ISDIR(status.st_mode);
}

bool ServiceControl::socketAnswers(const std::string& socketPath) { return socketConnectError(socketPath) == 0; }

int ServiceControl::socketConnectError(const std::string& socketPath) {
    LocalSocketClient probe;
    return probe.connect(socketPath, kProbeConnectLimitMs);
}

std::optional<pid_t> ServiceControl::socketServerProcess(const std::string& socketPath, int& error) {
    LocalSocketClient probe;
    error = probe.connect(socketPath, kProbeConnectLimitMs);
    if (error != 0) return std::nullopt;
    auto pid = probe.peerProcessId();
    // errno must be read right after peerProcessId, before another call can overwrite it.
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
    // In "42 (my app) Z 1" the last parenthesis is at 10 and the state at 12. Searching from the
    // end also copes with a name containing ')'.
    if (nameEnd == std::string::npos || nameEnd + 2 >= content.size()) return false;
    const char state = content[nameEnd + 2];
    return state != 'Z' && state != 'X';
}

// kill treats 0 and negative values as process groups or as every process it may signal, hence the
// check.
bool ServiceControl::sendTerminate(pid_t pid) { return pid > 0 && ::kill(pid, SIGTERM) == 0; }

}  // namespace Os
