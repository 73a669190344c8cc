/*
 * Asks the kernel over a netlink socket for a dump of IPv4 sockets and gathers their local
 * addresses and ports. The port range travels with the request as a small filter program, so the
 * receive loop checks no ports itself. A result is returned only if the dump was seen through to
 * its end marker; a refusal, a malformed message or a missing end gives no list at all.
 */
#include "Os/SocketTable.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cstring>

namespace Os {

namespace {

constexpr std::uint32_t kEveryState = 0xFFFFFFFFu;

// Ports in the kernel's own filter language, so that only sockets in the range are sent at all: both
// comparisons in turn, each going past the end (a rejection) when it fails.
struct PortRangeFilter {
    inet_diag_bc_op atLeast;
    inet_diag_bc_op atLeastPort;
    inet_diag_bc_op atMost;
    inet_diag_bc_op atMostPort;
};

PortRangeFilter portRangeFilter(std::uint16_t firstPort, std::uint16_t lastPort) {
    constexpr unsigned short kOp = sizeof(inet_diag_bc_op);
    constexpr unsigned short kAll = sizeof(PortRangeFilter);
    PortRangeFilter filter{};
    // Jumps are byte counts from the operation itself, and an operation is 4 bytes, the whole
    // program 16. Landing exactly on the end accepts; landing 4 past it rejects. Here success
    // skips 8 to atMost, and failure goes to 16 + 4 = 20.
    filter.atLeast = {INET_DIAG_BC_S_GE, 2 * kOp, kAll + 4};
    filter.atLeastPort.no = firstPort;
    // This operation sits at offset 8: success goes to 8 + 8 = 16, the end, and failure to 8 + 12
    // = 20.
    filter.atMost = {INET_DIAG_BC_S_LE, 2 * kOp, 2 * kOp + 4};
    filter.atMostPort.no = lastPort;
    return filter;
}

}  // namespace

SocketTable::SocketTable() : socket_(NETLINK_SOCK_DIAG, 0) {}

std::optional<std::vector<SocketTable::LocalEndpoint>> SocketTable::localEndpoints(std::uint8_t protocol,
                                                                                   std::uint16_t firstPort,
                                                                                   std::uint16_t lastPort) {
    struct {
        inet_diag_req_v2 request;
        nlattr filterHeader;
        PortRangeFilter filter;
    } body{};
    // The body is sent as raw bytes, so padding between its parts would shift the attribute away
    // from where the kernel looks for it.
    static_assert(sizeof body == sizeof(inet_diag_req_v2) + NLA_HDRLEN + sizeof(PortRangeFilter));
    body.request.sdiag_family = AF_INET;
    body.request.sdiag_protocol = protocol;
    body.request.idiag_states = kEveryState;
    body.filterHeader.nla_len = NLA_HDRLEN + sizeof(PortRangeFilter);
    body.filterHeader.nla_type = INET_DIAG_REQ_BYTECODE;
    body.filter = portRangeFilter(firstPort, lastPort);
    if (!isOpen() || !socket_.requestDump(SOCK_DIAG_BY_FAMILY, &body, sizeof body)) return std::nullopt;

    std::vector<LocalEndpoint> endpoints;
    bool done = false;
    for (const auto& datagram : socket_.receiveDump(Os::NetlinkSocket::kDumpTimeoutMs)) {
        std::size_t offset = 0;
        while (offset + sizeof(nlmsghdr) <= datagram.size()) {
            nlmsghdr header;
            std::memcpy(&header, datagram.data() + offset, sizeof header);
            // A length below the header size, such as 0, would keep the loop from advancing; one
            // beyond the datagram would read outside it.
            if (header.nlmsg_len < sizeof(nlmsghdr) || offset + header.nlmsg_len > datagram.size()) return std::nullopt;
            if (header.nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (header.nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                inet_diag_msg socket;
                std::memcpy(&socket, datagram.data() + offset + NLMSG_HDRLEN, sizeof socket);
                endpoints.push_back({ntohl(socket.id.idiag_src[0]), ntohs(socket.id.idiag_sport)});
            }
            offset += NLMSG_ALIGN(header.nlmsg_len);
        }
    }
    // Without the end marker the list may be partial. A complete dump with no matching socket
    // gives an empty vector instead.
    if (!done) return std::nullopt;
    return endpoints;
}

}  // namespace Os
