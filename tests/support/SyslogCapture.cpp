/*
 * Binds a datagram socket in a fresh temporary directory and publishes its path through an
 * environment variable, so log entries written to that path can be read back with receive(). The
 * variable is set only once the socket is bound, and the destructor restores its earlier state
 * before closing the socket and removing the directory.
 */
#include "SyslogCapture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "Os/SystemLog.h"

namespace {
constexpr std::size_t kMaximumDatagramBytes = 65536;
}

SyslogCapture::SyslogCapture() {
    char pattern[] = "/tmp/quillmere-syslog-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    socketPath_ = directory_ + "/log.sock";
    socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath_.c_str(), sizeof(address.sun_path) - 1);
    if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("cannot bind " + socketPath_);
    }
    const char* previous = std::getenv(Os::SystemLog::kSocketEnvironmentVariable);
    hadPreviousValue_ = previous != nullptr;
    // Copied because the setenv below may invalidate the pointer getenv returned. The separate
    // flag tells a variable that was unset from one that was empty.
    if (hadPreviousValue_) previousValue_ = previous;
    setenv(Os::SystemLog::kSocketEnvironmentVariable, socketPath_.c_str(), 1);
}

SyslogCapture::~SyslogCapture() {
    if (hadPreviousValue_) {
        setenv(Os::SystemLog::kSocketEnvironmentVariable, previousValue_.c_str(), 1);
    } else {
        unsetenv(Os::SystemLog::kSocketEnvironmentVariable);
    }
    if (socket_ >= 0) close(socket_);
    std::error_code error;
    std::filesystem::remove_all(directory_, error);
}

// The quiet period starts anew after each datagram: with 200 ms, arrivals at 0, 150 and 300 ms are
// all returned, at about 500 ms. The result is empty when nothing comes, and a poll or recv error
// ends the wait with what was collected so far.
std::vector<std::string> SyslogCapture::receive(std::chrono::milliseconds quiet) {
    std::vector<std::string> datagrams;
    std::string buffer(kMaximumDatagramBytes, '\0');
    pollfd descriptor{socket_, POLLIN, 0};
    while (poll(&descriptor, 1, static_cast<int>(quiet.count())) > 0) {
        const ssize_t received = recv(socket_, buffer.data(), buffer.size(), 0);
        if (received < 0) break;
        datagrams.emplace_back(buffer.data(), static_cast<std::size_t>(received));
    }
    return datagrams;
}
