#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace Os {

// What stands in for the service control manager: systemd where it is PID 1, otherwise the daemon is
// started directly and found through the socket it listens on.
class ServiceControl {
public:
    static bool systemdIsRunning();
    // The helper answers: a connection to its socket is accepted.
    static bool socketAnswers(const std::string& socketPath);
    // Why a connection to the socket failed (ENOENT, ECONNREFUSED, EACCES...); 0 when it was accepted.
    static int socketConnectError(const std::string& socketPath);
    // The process listening on the socket, as the kernel recorded it at listen(). Without one, error is
    // ENOENT or ECONNREFUSED when nobody listens, or why the socket could not be asked (EACCES...).
    static std::optional<pid_t> socketServerProcess(const std::string& socketPath, int& error);
    // The absolute path of a process's executable; empty when the process is gone or unreadable.
    static std::string processExecutable(pid_t pid);
    // False also for a zombie: it has exited and only waits to be reaped.
    static bool processIsAlive(pid_t pid);
    static bool sendTerminate(pid_t pid);
};

}  // namespace Os
