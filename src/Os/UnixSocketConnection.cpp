/*
 * Wraps one AF_UNIX stream descriptor with single ownership and turns its partial, interruptible
 * system calls into results with a status, an errno and a byte count. connectTo makes the socket
 * non-blocking, and readExact and writeAll depend on that: they try the transfer first, and when
 * the kernel reports EAGAIN they wait in waitFor until a deadline fixed at entry. readAvailable
 * adds no wait of its own. A descriptor of -1 means closed, and moving, closing and destruction
 * keep to that value so that a descriptor is closed once.
 */
#include "Os/UnixSocketConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace Os {
namespace {

constexpr std::size_t kMaxPeerGroups = 65536;
constexpr long long kMaxPollMs = 1000LL * 1000 * 1000;

// Rounds down to whole milliseconds, so 0.9 ms left gives 0 and poll only checks without waiting.
// A passed deadline must give 0 too, because poll takes a negative timeout as no limit at all.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), kMaxPollMs));
}

// SO_PEERGROUPS gives the groups the peer had when it connected, so a process cannot gain or lose
// membership between connecting and being checked.
bool readPeerGroups(int descriptor, std::vector<gid_t>& groups, std::string& error) {
    groups.assign(64, 0);
    while (true) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(descriptor, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return true;
        }
        // On ERANGE the kernel writes the size it needs into length. A peer with 100 groups fails
        // the first try with 64 entries, length comes back as 400 bytes, and the second try has
        // room for 100. Requiring a size larger than the present one makes every retry grow, so
        // the loop ends.
        if (errno == ERANGE && length / sizeof(gid_t) > groups.size() && length / sizeof(gid_t) <= kMaxPeerGroups) {
            groups.assign(length / sizeof(gid_t), 0);
            continue;
        }
        error = std::string("SO_PEERGROUPS: ") + std::generic_category().message(errno);
        return false;
    }
}

}  // namespace

// The primary group is compared separately because it need not appear in the supplementary list.
bool PeerCredentials::isMemberOf(gid_t group) const {
    return gid == group ||
           std::find(supplementaryGroups.begin(), supplementaryGroups.end(), group) != supplementaryGroups.end();
}

// Takes ownership but leaves the descriptor's flags alone; it must already be non-blocking for the
// time limits of readExact and writeAll to hold.
UnixSocketConnection::UnixSocketConnection(int descriptor) : descriptor_(descriptor) {}

UnixSocketConnection::UnixSocketConnection(UnixSocketConnection&& other) noexcept : descriptor_(other.descriptor_) {
    other.descriptor_ = -1;
}

UnixSocketConnection& UnixSocketConnection::operator=(UnixSocketConnection&& other) noexcept {
    if (this != &other) {
        close();
        descriptor_ = other.descriptor_;
        other.descriptor_ = -1;
    }
    return *this;
}

UnixSocketConnection::~UnixSocketConnection() { close(); }

void UnixSocketConnection::close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

void UnixSocketConnection::shutDown() {
    if (descriptor_ >= 0) ::shutdown(descriptor_, SHUT_RDWR);
}

std::optional<UnixSocketConnection> UnixSocketConnection::connectTo(const std::string& path, std::string& error) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        error = "socket path is empty or too long: " + path;
        return std::nullopt;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UnixSocketConnection connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.isOpen()) {
        error = std::string("socket: ") + std::generic_category().message(errno);
        return std::nullopt;
    }
    if (::connect(connection.descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        error = "connect " + path + ": " + std::generic_category().message(errno);
        return std::nullopt;
    }
    // Switched after connect so that connect gives its final result here. On failure the local
    // connection closes the descriptor as it goes out of scope.
    const int flags = fcntl(connection.descriptor_, F_GETFL);
    if (flags < 0 || fcntl(connection.descriptor_, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = std::string("fcntl: ") + std::generic_category().message(errno);
        return std::nullopt;
    }
    return connection;
}

std::optional<PeerCredentials> UnixSocketConnection::peerCredentials(std::string& error) const {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(descriptor_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        error = std::string("SO_PEERCRED: ") + std::generic_category().message(errno);
        return std::nullopt;
    }
    PeerCredentials peer;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    if (!readPeerGroups(descriptor_, peer.supplementaryGroups, error)) return std::nullopt;
    return peer;
}

UnixSocketConnection::IoResult UnixSocketConnection::readAvailable(std::string& buffer, std::size_t maxBytes) {
    IoResult result;
    // recv with a length of zero returns 0, which would be taken below for a peer that closed.
    if (maxBytes == 0) return result;
    const std::size_t oldSize = buffer.size();
    buffer.resize(oldSize + maxBytes);
    ssize_t received;
    do {
        received = ::recv(descriptor_, buffer.data() + oldSize, maxBytes, 0);
    } while (received < 0 && errno == EINTR);
    // Drops the unused room. With 10 bytes held, maxBytes 4096 and 100 received, the buffer grows
    // to 4106 and is cut back to 110; on a close or an error it returns to 10.
    buffer.resize(oldSize + (received > 0 ? static_cast<std::size_t>(received) : 0));
    if (received > 0) {
        result.bytes = static_cast<std::size_t>(received);
    } else if (received == 0) {
        result.status = Status::Closed;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        result.status = Status::Failed;
        result.error = errno;
    }
    return result;
}

bool UnixSocketConnection::waitFor(short events, std::chrono::steady_clock::time_point deadline,
                                   IoResult& result) const {
    pollfd entry{descriptor_, events, 0};
    while (true) {
        // The time left is computed anew each round, so signals cannot stretch the wait.
        const int ready = ::poll(&entry, 1, remainingMs(deadline));
        // Also true for POLLHUP or POLLERR, which poll reports unasked; the caller's next recv or
        // send then yields the real outcome.
        if (ready > 0) return true;
        if (ready == 0) {
            result.status = Status::TimedOut;
            return false;
        }
        if (errno != EINTR) {
            result.status = Status::Failed;
            result.error = errno;
            return false;
        }
    }
}

UnixSocketConnection::IoResult UnixSocketConnection::readExact(char* data, std::size_t size,
                                                               std::chrono::milliseconds timeout) {
    IoResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (result.bytes < size) {
        // Tried before any wait, so bytes already queued are delivered even with a timeout of
        // zero. On an early return, result.bytes tells how many bytes of data are filled.
        const ssize_t received = ::recv(descriptor_, data + result.bytes, size - result.bytes, 0);
        if (received > 0) {
            result.bytes += static_cast<std::size_t>(received);
        } else if (received == 0) {
            result.status = Status::Closed;
            return result;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitFor(POLLIN, deadline, result)) return result;
        } else if (errno != EINTR) {
            result.status = Status::Failed;
            result.error = errno;
            return result;
        }
    }
    return result;
}

UnixSocketConnection::IoResult UnixSocketConnection::writeAll(std::string_view data,
                                                              std::chrono::milliseconds timeout) {
    IoResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (result.bytes < data.size()) {
        // MSG_NOSIGNAL: a peer that went away is an EPIPE for this connection, not a SIGPIPE for the process.
        const ssize_t sent = ::send(descriptor_, data.data() + result.bytes, data.size() - result.bytes, MSG_NOSIGNAL);
        if (sent >= 0) {
            result.bytes += static_cast<std::size_t>(sent);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitFor(POLLOUT, deadline, result)) return result;
        } else if (errno == EPIPE || errno == ECONNRESET) {
            // A lost peer counts as Closed here with errno kept, whereas readExact reports
            // ECONNRESET as Failed and Closed with error 0.
            result.status = Status::Closed;
            result.error = errno;
            return result;
        } else if (errno != EINTR) {
            result.status = Status::Failed;
            result.error = errno;
            return result;
        }
    }
    return result;
}

}  // namespace Os
