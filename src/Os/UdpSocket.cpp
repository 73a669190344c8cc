/*
 * Wraps one IPv4 datagram socket, translating between dotted texts and socket addresses and
 * turning failures into returned errno values. open has to succeed before the other operations
 * can; a timeout or an address set on the socket is lost when open is called again, as that makes
 * a new one. One thread may block in receiveFrom while another calls shutdown to wake it.
 */
#include "Os/UdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Os {
namespace {

bool toSocketAddress(const std::string& address, std::uint16_t port, sockaddr_in& out) {
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    // Accepts only a dotted IPv4 address; host names and empty texts fail and reach the callers as
    // EINVAL.
    return ::inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}

std::string addressText(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr) return {};
    return text;
}

}  // namespace

UdpSocket::~UdpSocket() { close(); }

int UdpSocket::open() {
    // Lets go of a socket still open, whose descriptor would otherwise be lost.
    close();
    descriptor_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return descriptor_ < 0 ? errno : 0;
}

int UdpSocket::bind(const std::string& address, std::uint16_t port) {
    sockaddr_in socketAddress{};
    if (!toSocketAddress(address, port, socketAddress)) return EINVAL;
    if (::bind(descriptor_, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof(socketAddress)) != 0) {
        return errno;
    }
    return 0;
}

int UdpSocket::setReceiveTimeout(std::chrono::milliseconds timeout) {
    // A zero timeval would mean "wait for ever".
    const auto bounded = std::max(timeout, std::chrono::milliseconds(1));
    timeval value{};
    // Split into whole seconds and the remainder in microseconds: 1500 ms becomes 1 s and 500000
    // µs.
    value.tv_sec = static_cast<time_t>(bounded.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((bounded.count() % 1000) * 1000);
    return ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value)) == 0 ? 0 : errno;
}

long UdpSocket::sendTo(const void* data, std::size_t size, const std::string& address, std::uint16_t port) {
    sockaddr_in socketAddress{};
    if (!toSocketAddress(address, port, socketAddress)) return -EINVAL;
    ssize_t sent = 0;
    do {
        sent = ::sendto(descriptor_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&socketAddress),
                        sizeof(socketAddress));
    } while (sent < 0 && errno == EINTR);
    // The negative sign keeps an error apart from a byte count; 0 is a sent empty datagram.
    return sent < 0 ? -errno : static_cast<long>(sent);
}

UdpSocket::Received UdpSocket::receiveFrom(void* buffer, std::size_t capacity) {
    Received received;
    sockaddr_in sender{};
    socklen_t senderLength = sizeof(sender);
    ssize_t length = 0;
    do {
        // recvfrom overwrites the length, so each attempt has to start from the full size.
        senderLength = sizeof(sender);
        // With MSG_TRUNC the return value is the datagram's real length: 2000 bytes arriving in a
        // buffer of 1500 give 2000, which is how the cut is noticed below.
        length =
            ::recvfrom(descriptor_, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sender), &senderLength);
    } while (length < 0 && errno == EINTR);
    if (length < 0) {
        received.error = errno;
        // An expired receive timeout shows up as EAGAIN, so it is told apart from real failures
        // here.
        received.status =
            (errno == EAGAIN || errno == EWOULDBLOCK) ? Received::Status::TimedOut : Received::Status::Failed;
        return received;
    }
    received.size = static_cast<std::size_t>(length);
    // After shutdown a receive returns 0 without a sender; an empty datagram has one.
    if (length == 0 && senderLength == 0) {
        received.status = Received::Status::ShutDown;
        return received;
    }
    received.senderAddress = addressText(sender.sin_addr);
    received.senderPort = ntohs(sender.sin_port);
    if (received.size > capacity) {
        // The buffer holds only the first capacity bytes, while size and sender are complete.
        received.error = EMSGSIZE;
        received.status = Received::Status::Truncated;
        return received;
    }
    received.status = Received::Status::Ok;
    return received;
}

std::string UdpSocket::localAddress() const {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
    const std::string address = addressText(local.sin_addr);
    if (address.empty()) return {};
    return address + ":" + std::to_string(ntohs(local.sin_port));
}

// Leaves descriptor_ untouched, so the woken receive still refers to this socket; close releases
// it.
void UdpSocket::shutdown() {
    // Linux answers ENOTCONN for an unconnected datagram socket, but still marks it shut and wakes the waiter.
    if (descriptor_ >= 0) ::shutdown(descriptor_, SHUT_RDWR);
}

void UdpSocket::close() {
    if (descriptor_ < 0) return;
    ::close(descriptor_);
    // Makes a second close, or the destructor after it, do nothing, and isOpen false.
    descriptor_ = -1;
}

}  // namespace Os
