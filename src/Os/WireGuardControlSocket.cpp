/*
 * Connects to the control socket of one interface, sends a request and collects the reply as text.
 * open must succeed before send or receiveReply; without a connection send returns EBADF and
 * receiveReply an empty string. The transfers go through UnixSocketConnection, whose statuses send
 * turns into errno values, while receiveReply runs its own poll loop over readAvailable. One
 * object holds at most one connection, and open closes the previous one first.
 */
#include "Os/WireGuardControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace Os {
namespace {

constexpr std::size_t kReadChunkBytes = 4096;

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The upper bound of 86,400,000 fits an int, and a passed deadline becomes 0 rather than a
    // negative timeout, with which poll would wait forever.
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 24LL * 3600 * 1000));
}

}  // namespace

WireGuardControlSocket::WireGuardControlSocket(std::string socketDirectory)
    : socketDirectory_(std::move(socketDirectory)) {}

std::string WireGuardControlSocket::socketPath(const std::string& interfaceName) const {
    return socketDirectory_ + "/" + interfaceName + ".sock";
}

bool WireGuardControlSocket::isServed(const std::string& interfaceName) const {
    // A separate object is used so that the caller's own connection stays as it is; the probe
    // closes when it goes out of scope.
    WireGuardControlSocket probe(socketDirectory_);
    return probe.open(interfaceName) == 0;
}

int WireGuardControlSocket::open(const std::string& interfaceName) {
    connection_.close();
    const std::string path = socketPath(interfaceName);
    sockaddr_un address{};
    if (interfaceName.empty() || path.size() >= sizeof(address.sun_path)) return ENAMETOOLONG;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UnixSocketConnection connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.isOpen()) return errno;
    // Connecting to a local stream socket does not block on the peer: it either queues or is refused.
    if (::connect(connection.descriptor(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // errno is copied into the return value before the local connection is destroyed, so
        // closing it cannot change the code.
        return errno;
    }
    const int flags = ::fcntl(connection.descriptor(), F_GETFL);
    if (flags < 0 || ::fcntl(connection.descriptor(), F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    connection_ = std::move(connection);
    return 0;
}

int WireGuardControlSocket::send(std::string_view request, std::chrono::milliseconds limit) {
    if (!connection_.isOpen()) return EBADF;
    const auto result = connection_.writeAll(request, limit);
    switch (result.status) {
        case UnixSocketConnection::Status::Ok:
            return 0;
        case UnixSocketConnection::Status::TimedOut:
            return ETIMEDOUT;
        case UnixSocketConnection::Status::Closed:
            return result.error != 0 ? result.error : EPIPE;
        case UnixSocketConnection::Status::Failed:
            return result.error;
    }
    return EIO;
}

std::string WireGuardControlSocket::receiveReply(std::chrono::milliseconds limit, std::size_t maxBytes) {
    std::string reply;
    if (!connection_.isOpen()) return reply;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The whole reply is searched each round, so an empty line split over two reads, one ending in
    // "\n" and the next starting with "\n", is still found.
    while (reply.size() < maxBytes && !(reply.size() >= 2 && reply.find("\n\n") != std::string::npos)) {
        const auto result = connection_.readAvailable(reply, std::min(kReadChunkBytes, maxBytes - reply.size()));
        if (result.status != UnixSocketConnection::Status::Ok) break;
        if (result.bytes > 0) continue;
        pollfd readable{connection_.descriptor(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, millisecondsUntil(deadline));
        // The part received so far is returned; a caller tells a complete reply by its empty line.
        if (ready == 0) break;
        if (ready < 0 && errno != EINTR) break;
    }
    return reply;
}

}  // namespace Os
