/*
 * Sends error messages to the system log by one of two routes. Normally syslog(3) does the
 * formatting and sending; with a socket path in the environment, the line is built here and sent
 * there as a datagram. For signal handlers, the socket and the message prefix are prepared
 * beforehand, since neither step may be done inside a handler.
 */
#include "Os/SystemLog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace Os {
namespace {

constexpr const char* kDefaultSocketPath = "/dev/log";

struct SourceIdentity {
    const char* ident;
    int facility;
};

SourceIdentity identityOf(SystemLog::Source source) {
    return source == SystemLog::Source::Helper ? SourceIdentity{"QuillmereHelper", LOG_DAEMON}
                                               : SourceIdentity{"Quillmere", LOG_USER};
}

// A variable that is set but empty counts as not set, because callers test only for an empty path.
std::string overrideSocketPath() {
    const char* path = std::getenv(SystemLog::kSocketEnvironmentVariable);
    return path != nullptr ? std::string(path) : std::string();
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero; a longer one is refused, not cut to a
    // different path.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string header(SystemLog::Source source) {
    const SourceIdentity identity = identityOf(source);
    // Facility and severity share one number: LOG_DAEMON is 24 and LOG_ERR is 3, so the helper's
    // header begins "<27>"; the program's, with LOG_USER at 8, begins "<11>".
    return "<" + std::to_string(identity.facility | LOG_ERR) + ">" + identity.ident + "[" + std::to_string(getpid()) +
           "]: ";
}

// "<PRI>Mmm dd hh:mm:ss host ident[pid]: message" as RFC 3164 lays it out; month names are fixed English.
std::string rfc3164Line(SystemLog::Source source, const std::string& message) {
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char clock[32];
    std::snprintf(clock, sizeof(clock), "%s %2d %02d:%02d:%02d", kMonths[local.tm_mon], local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec);
    std::array<char, 256> host{};
    // One byte is held back so that the name stays zero-terminated even if gethostname cuts it
    // off.
    if (gethostname(host.data(), host.size() - 1) != 0) std::strcpy(host.data(), "localhost");

    const std::string full = header(source);
    // Time and host belong between the priority and the ident, so the header is split after ">":
    // "<27>" and "QuillmereHelper[812]: ".
    const std::size_t headerEnd = full.find('>') + 1;
    return full.substr(0, headerEnd) + clock + " " + host.data() + " " + full.substr(headerEnd) + message;
}

void sendToSocket(const std::string& path, const std::string& line) {
    sockaddr_un address{};
    if (!fillAddress(path, address)) return;
    const int socketFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) return;
    sendto(socketFd, line.data(), line.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
           sizeof(address));
    close(socketFd);
}

}  // namespace

void SystemLog::reportError(Source source, const std::string& message) {
    const std::string socketPath = overrideSocketPath();
    if (!socketPath.empty()) {
        sendToSocket(socketPath, rfc3164Line(source, message));
        return;
    }
    // openlog keeps the ident pointer and process-wide settings; serialise the open-log-close sequence.
    static std::mutex syslogMutex;
    const std::lock_guard lock(syslogMutex);
    const SourceIdentity identity = identityOf(source);
    openlog(identity.ident, LOG_PID, identity.facility);
    // The fixed "%s" keeps percent signs in the message from being read as format directives.
    syslog(LOG_ERR, "%s", message.c_str());
    closelog();
}

// Takes the same override as reportError, so both reach the same destination. The caller owns the
// descriptor returned.
int SystemLog::connectForSignalContext() {
    std::string path = overrideSocketPath();
    if (path.empty()) path = kDefaultSocketPath;
    sockaddr_un address{};
    if (!fillAddress(path, address)) return -1;
    const int socketFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) return -1;
    if (connect(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(socketFd);
        return -1;
    }
    return socketFd;
}

// Allocates a string, so it has to be called before the signal. The process id is fixed at that
// moment.
std::string SystemLog::signalContextHeader(Source source) { return header(source); }

}  // namespace Os
