/*
 * Connects to a unix stream socket, moves whole buffers over it and checks on the peer. The
 * descriptor is the only state: connect sets it, close puts it back to -1, and the other calls
 * report an error or nothing while it is negative. Calls that a signal interrupts while sending,
 * receiving or peeking are repeated, so callers see EINTR from none of those three.
 */
#include "Os/LocalSocketClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Os {
namespace {

timeval toTimeval(std::chrono::milliseconds limit) {
    // A timeval wants microseconds below one second: 1500 ms becomes 1 s and 500000 us.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    return timeval{
        static_cast<time_t>(seconds.count()),
        static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit - seconds).count())};
}

}  // namespace

LocalSocketClient::~LocalSocketClient() { close(); }

int LocalSocketClient::connect(const std::string& path, std::chrono::milliseconds connectLimit) {
    // An earlier connection goes first, so a failed connect leaves the client closed.
    close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit into sun_path too: with Linux's 108 bytes the longest path has
    // 107.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return ENAMETOOLONG;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return errno;
    // connect() on a unix socket waits for room in the listener's backlog for as long as the send
    // time-out allows; exchanges afterwards have no time limit.
    const timeval limit = toTimeval(connectLimit);
    // A zero timeval means no limit to the kernel, so a connectLimit of 0 waits without end as
    // well.
    const timeval unlimited{};
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // Taken before the close below, which may change errno.
        const int error = errno == EINPROGRESS ? EAGAIN : errno;
        ::close(descriptor);
        return error;
    }
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &unlimited, sizeof(unlimited));
    descriptor_ = descriptor;
    return 0;
}

void LocalSocketClient::close() {
    if (descriptor_ < 0) return;
    ::close(descriptor_);
    descriptor_ = -1;
}

int LocalSocketClient::writeAll(const void* data, std::size_t size) {
    if (descriptor_ < 0) return EBADF;
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::send(descriptor_, bytes, size, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

int LocalSocketClient::readExact(void* data, std::size_t size, std::size_t& received) {
    received = 0;
    if (descriptor_ < 0) return EBADF;
    auto* bytes = static_cast<char*>(data);
    while (received < size) {
        const ssize_t count = ::recv(descriptor_, bytes + received, size - received, 0);
        // The peer closed before size bytes came; received keeps the count of those already in
        // data.
        if (count == 0) return EPIPE;
        if (count < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        received += static_cast<std::size_t>(count);
    }
    return 0;
}

int LocalSocketClient::peekError() const {
    if (descriptor_ < 0) return ENOTCONN;
    char byte = 0;
    for (;;) {
        const ssize_t count = ::recv(descriptor_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (count > 0) return 0;
        if (count == 0) return EPIPE;
        if (errno == EINTR) continue;
        // An open connection with nothing to read gives EAGAIN here, which is the normal idle
        // state.
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
    }
}

std::optional<pid_t> LocalSocketClient::peerProcessId() const {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (descriptor_ < 0 || ::getsockopt(descriptor_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return std::nullopt;
    }
    return credentials.pid;
}

}  // namespace Os
