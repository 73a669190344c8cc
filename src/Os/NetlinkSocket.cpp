/*
 * Opens and binds a netlink socket, sends dump requests and collects the answers as raw datagrams
 * for the caller to parse. After a requestDump, receiveDump alternates between receive and poll
 * until endsDump sees the last message or the time is up. System call failures in the constructor,
 * requestDump and receive go through fail, which keeps errno and its text; a later success does
 * not clear them.
 */
#include "Os/NetlinkSocket.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace Os {

namespace {

// Large enough for any single datagram of a dump (the kernel's own page-sized ones).
constexpr std::size_t kDatagramBytes = 65536;

bool endsDump(const std::vector<std::uint8_t>& datagram) {
    std::size_t offset = 0;
    while (offset + sizeof(nlmsghdr) <= datagram.size()) {
        nlmsghdr header;
        std::memcpy(&header, datagram.data() + offset, sizeof header);
        // An error message also ends the dump, since no NLMSG_DONE follows it.
        if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) return true;
        // A length below the header's own size is malformed; a length of 0 would keep the loop at
        // the same offset forever.
        if (header.nlmsg_len < sizeof(nlmsghdr)) return true;
        // Messages start on 4-byte boundaries: after one of 29 bytes the next begins 32 bytes on.
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return false;
}

}  // namespace

NetlinkSocket::NetlinkSocket(int protocol, std::uint32_t groups) {
    descriptor_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (descriptor_ < 0) {
        fail();
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(descriptor_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // Must come before the close, which may overwrite the errno of bind.
        fail();
        ::close(descriptor_);
        descriptor_ = -1;
    }
}

NetlinkSocket::~NetlinkSocket() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

void NetlinkSocket::fail() {
    errorNumber_ = errno;
    error_ = std::strerror(errorNumber_);
}

bool NetlinkSocket::requestDump(std::uint16_t type, std::uint8_t family) {
    rtgenmsg body{};
    body.rtgen_family = family;
    return requestDump(type, &body, sizeof body);
}

bool NetlinkSocket::requestDump(std::uint16_t type, const void* body, std::size_t bodyBytes) {
    std::vector<std::uint8_t> request(NLMSG_SPACE(bodyBytes));
    nlmsghdr header{};
    // The length leaves out the padding that NLMSG_SPACE allocates: a body of 1 byte gives 16 + 1
    // = 17, in a buffer of 20.
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(bodyBytes));
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = ++sequence_;
    std::memcpy(request.data(), &header, sizeof header);
    std::memcpy(request.data() + NLMSG_HDRLEN, body, bodyBytes);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(descriptor_, request.data(), header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        fail();
        return false;
    }
    return true;
}

std::vector<std::uint8_t> NetlinkSocket::receive() {
    std::vector<std::uint8_t> datagram(kDatagramBytes);
    const ssize_t received = ::recv(descriptor_, datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (received <= 0) {
        // Nothing waiting is no failure, so the stored error stays as it was.
        if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK) fail();
        return {};
    }
    datagram.resize(static_cast<std::size_t>(received));
    return datagram;
}

std::vector<std::vector<std::uint8_t>> NetlinkSocket::receiveDump(int timeoutMs) {
    std::vector<std::vector<std::uint8_t>> datagrams;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto datagram = receive();
        if (!datagram.empty()) {
            const bool done = endsDump(datagram);
            datagrams.push_back(std::move(datagram));
            if (done) return datagrams;
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // On a time-out the datagrams so far are returned, without the dump's end among them.
        if (left.count() <= 0) return datagrams;
        pollfd entry{descriptor_, POLLIN, 0};
        // After a signal the loop goes round and works out the remaining time anew, so
        // interruptions do not extend the deadline.
        if (::poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return datagrams;
    }
}

}  // namespace Os
