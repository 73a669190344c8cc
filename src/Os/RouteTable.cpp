/*
 * Reads and changes the main IPv4 routing table by exchanging rtnetlink messages with the kernel.
 * A change turns each route into a request with its own sequence number, packs the requests into
 * batches, and matches the acknowledgements to the routes by that number. A read sends one dump
 * request and collects route messages until the kernel marks the end. Each call opens its own
 * socket; the sequence counter is the only state shared between calls, and it is atomic.
 */
#include "Os/RouteTable.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace Os {
namespace {

constexpr std::size_t kReceiveBufferBytes = 32768;
constexpr std::size_t kRequestBufferBytes = 256;
constexpr int kReplyWaitSeconds = 5;
// Requests sent in one message; their acknowledgements must fit the socket's receive buffer together.
constexpr std::size_t kRequestsPerMessage = 128;

class NetlinkSocket {
public:
    // On failure the constructor returns at once, so errno still holds the reason from socket()
    // when the caller looks at a negative descriptor.
    NetlinkSocket() : descriptor_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        if (descriptor_ < 0) return;
        // A kernel that never answers must not hang the caller.
        const timeval limit{kReplyWaitSeconds, 0};
        ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    ~NetlinkSocket() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int descriptor() const { return descriptor_; }

private:
    int descriptor_;
};

// A request message with room for a few attributes.
struct RouteRequest {
    // The three members form the message as it is sent, so their order must stay; nlmsg_len says
    // how much of it is in use.
    nlmsghdr header;
    rtmsg route;
    char attributes[kRequestBufferBytes];
};

// Appends one attribute at the aligned end of the message and moves nlmsg_len past it. A four-byte
// value takes 8 bytes with its header: the bare request of 28 bytes grows to 36, 44, 52 and, with
// all four attributes of an added route, 60. There is no check for room, so a caller adding more
// or larger attributes must keep within kRequestBufferBytes.
void addAttribute(RouteRequest& request, unsigned short type, const void* data, std::size_t size) {
    auto* attribute =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

// Returns 0 or an errno value. Leaving nl_pid at zero addresses the kernel itself.
int sendToKernel(const NetlinkSocket& socket, const void* message, std::size_t size) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.descriptor(), message, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        return errno;
    }
    return 0;
}

// Reads the acknowledgements of requests[first, last), whose sequence numbers follow each other, into their
// results; an errno value when the rest cannot be read.
int receiveAcknowledgements(const NetlinkSocket& socket, const std::vector<RouteRequest>& requests, std::size_t first,
                            std::size_t last, std::vector<int>& results) {
    // Answers are matched by their distance from this number, so the batch must be numbered
    // without gaps.
    const std::uint32_t firstSequence = requests[first].header.nlmsg_seq;
    std::vector<bool> answered(last - first, false);
    std::size_t pending = last - first;
    // Aligned because message headers are read in place from the buffer.
    alignas(nlmsghdr) char buffer[kReceiveBufferBytes];
    while (pending > 0) {
        const ssize_t received = ::recv(socket.descriptor(), buffer, sizeof(buffer), 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            // Answers already received stay as they are; only the requests still open take the
            // error, EAGAIN after a timeout.
            for (std::size_t offset = 0; offset < answered.size(); ++offset) {
                if (!answered[offset]) results[first + offset] = error;
            }
            return error;
        }
        int remaining = static_cast<int>(received);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            // Unsigned on purpose: a number before the batch wraps to a huge offset and fails the
            // range check. With firstSequence 129, message 130 gives offset 1, while 128 gives
            // 4294967295. The subtraction also stays right when the counter itself wraps.
            const std::uint32_t offset = message->nlmsg_seq - firstSequence;
            // Skipping an already answered offset keeps pending from being counted down twice for
            // one request.
            if (message->nlmsg_type != NLMSG_ERROR || offset >= answered.size() || answered[offset]) continue;
            answered[offset] = true;
            --pending;
            // An acknowledgement is an NLMSG_ERROR message whose error is 0 for success or a
            // negated errno: -17 becomes 17, EEXIST.
            results[first + offset] = -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
        }
    }
    return 0;
}

// Sends the requests, many to a message, and returns the kernel's answer to each.
std::vector<int> changeAll(const std::vector<RouteRequest>& requests) {
    // The zeros are placeholders: before the return each is replaced by the kernel's answer or by
    // the error that ended the work.
    std::vector<int> results(requests.size(), 0);
    NetlinkSocket socket;
    if (socket.descriptor() < 0) {
        std::fill(results.begin(), results.end(), errno);
        return results;
    }
    std::string message;
    // 300 requests go out as batches of 128, 128 and 44. Each batch is fully acknowledged before
    // the next is sent, which bounds the answers queued on the socket.
    for (std::size_t first = 0; first < requests.size(); first += kRequestsPerMessage) {
        const std::size_t last = std::min(first + kRequestsPerMessage, requests.size());
        message.clear();
        for (std::size_t index = first; index < last; ++index) {
            // Only the used part of a request is copied, padded so that the next header starts
            // aligned.
            message.append(reinterpret_cast<const char*>(&requests[index]),
                           NLMSG_ALIGN(requests[index].header.nlmsg_len));
        }
        // Where the results without an answer begin. If sending fails, that is the whole batch; if
        // receiving fails, the batch has its results already and only later batches remain. A send
        // failing on the second of three batches sets results 128 onwards and keeps the first 128.
        std::size_t unanswered = first;
        int error = sendToKernel(socket, message.data(), message.size());
        if (error == 0) {
            error = receiveAcknowledgements(socket, requests, first, last, results);
            unanswered = last;
        }
        if (error != 0) {
            std::fill(results.begin() + static_cast<std::ptrdiff_t>(unanswered), results.end(), error);
            return results;
        }
    }
    return results;
}

// A block of consecutive sequence numbers; the first is returned.
std::uint32_t reserveSequences(std::size_t count) {
    // Starting from 0, a block of 3 returns 1 and the next block starts at 4, so concurrent
    // callers never share numbers until the counter wraps.
    static std::atomic<std::uint32_t> sequence{0};
    return sequence.fetch_add(static_cast<std::uint32_t>(count)) + 1;
}

// Builds what adding and removing have in common; the callers set the scope, and only adding sends
// the metric.
RouteRequest changeRequest(const Ipv4Route& route, unsigned short type, unsigned short flags, std::uint32_t sequence) {
    RouteRequest request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    request.header.nlmsg_seq = sequence;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = route.prefixLength;
    request.route.rtm_table = RT_TABLE_MAIN;
    request.route.rtm_protocol = RouteTable::kOwnRouteProtocol;
    request.route.rtm_type = RTN_UNICAST;
    addAttribute(request, RTA_DST, &route.destination, sizeof(route.destination));
    // An on-link route is expressed by leaving the attribute out.
    if (route.gateway != 0) addAttribute(request, RTA_GATEWAY, &route.gateway, sizeof(route.gateway));
    const std::uint32_t interfaceIndex = static_cast<std::uint32_t>(route.interfaceIndex);
    addAttribute(request, RTA_OIF, &interfaceIndex, sizeof(interfaceIndex));
    return request;
}

RouteRequest addRequest(const Ipv4Route& route, std::uint32_t sequence) {
    // Without NLM_F_EXCL the kernel refuses only an identical route; a route to the same prefix with the same
    // metric elsewhere, such as another tunnel's, is no reason to leave this one out.
    RouteRequest request = changeRequest(route, RTM_NEWROUTE, NLM_F_CREATE, sequence);
    // A route through a gateway leads beyond the link; one without reaches its destinations
    // directly on it.
    request.route.rtm_scope = route.gateway != 0 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    addAttribute(request, RTA_PRIORITY, &route.metric, sizeof(route.metric));
    return request;
}

RouteRequest removeRequest(const Ipv4Route& route, std::uint32_t sequence) {
    RouteRequest request = changeRequest(route, RTM_DELROUTE, 0, sequence);
    // In a removal this scope matches any scope, so on-link and gateway routes need no
    // distinction.
    request.route.rtm_scope = RT_SCOPE_NOWHERE;
    return request;
}

// makeRequest is addRequest or removeRequest. Request i gets firstSequence + i, the gapless
// numbering that receiveAcknowledgements relies on, and results keep the order of routes.
template <typename MakeRequest>
std::vector<int> changeEach(const std::vector<Ipv4Route>& routes, MakeRequest makeRequest) {
    const std::uint32_t firstSequence = reserveSequences(routes.size());
    std::vector<RouteRequest> requests;
    requests.reserve(routes.size());
    for (std::size_t index = 0; index < routes.size(); ++index) {
        requests.push_back(makeRequest(routes[index], firstSequence + static_cast<std::uint32_t>(index)));
    }
    return changeAll(requests);
}

// Turns one RTM_NEWROUTE message into a route, or nothing if it is not a unicast IPv4 route of the
// main table with an interface. An attribute that is missing or too short leaves its field at 0: a
// default route, for example, comes without RTA_DST and keeps destination 0.
std::optional<Ipv4Route> routeFromMessage(const nlmsghdr* message) {
    const auto* header = static_cast<const rtmsg*>(NLMSG_DATA(message));
    if (header->rtm_family != AF_INET || header->rtm_type != RTN_UNICAST) return std::nullopt;
    // The header field has only 8 bits; RTA_TABLE, when present, carries the full table number and
    // overrides it.
    std::uint32_t table = header->rtm_table;
    Ipv4Route route;
    route.prefixLength = header->rtm_dst_len;
    route.protocol = header->rtm_protocol;
    int length = static_cast<int>(RTM_PAYLOAD(message));
    for (const auto* attribute = RTM_RTA(header); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        const std::size_t size = RTA_PAYLOAD(attribute);
        const void* data = RTA_DATA(attribute);
        switch (attribute->rta_type) {
            case RTA_TABLE:
                if (size >= sizeof(table)) std::memcpy(&table, data, sizeof(table));
                break;
            case RTA_DST:
                if (size >= sizeof(route.destination)) std::memcpy(&route.destination, data, sizeof(route.destination));
                break;
            case RTA_GATEWAY:
                if (size >= sizeof(route.gateway)) std::memcpy(&route.gateway, data, sizeof(route.gateway));
                break;
            case RTA_OIF: {
                std::uint32_t index = 0;
                if (size >= sizeof(index)) std::memcpy(&index, data, sizeof(index));
                route.interfaceIndex = static_cast<int>(index);
                break;
            }
            case RTA_PRIORITY:
                if (size >= sizeof(route.metric)) std::memcpy(&route.metric, data, sizeof(route.metric));
                break;
            default:
                break;
        }
    }
    // Multipath routes name no single interface and are no candidates for anything the programs look up.
    if (table != RT_TABLE_MAIN || route.interfaceIndex == 0) return std::nullopt;
    return route;
}

}  // namespace

std::optional<std::vector<Ipv4Route>> RouteTable::mainIpv4Routes(int& error) {
    NetlinkSocket socket;
    if (socket.descriptor() < 0) {
        error = errno;
        return std::nullopt;
    }
    RouteRequest request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = reserveSequences(1);
    request.route.rtm_family = AF_INET;
    if ((error = sendToKernel(socket, &request, request.header.nlmsg_len)) != 0) return std::nullopt;

    std::vector<Ipv4Route> routes;
    alignas(nlmsghdr) char buffer[kReceiveBufferBytes];
    // A dump spans several datagrams, so reading goes on until NLMSG_DONE. On an error the routes
    // gathered so far are dropped rather than returned as a partial table.
    for (;;) {
        const ssize_t received = ::recv(socket.descriptor(), buffer, sizeof(buffer), 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return std::nullopt;
        }
        int remaining = static_cast<int>(received);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_seq != request.header.nlmsg_seq) continue;
            if (message->nlmsg_type == NLMSG_DONE) {
                error = 0;
                return routes;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                error = -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
                return std::nullopt;
            }
            if (message->nlmsg_type != RTM_NEWROUTE) continue;
            if (auto route = routeFromMessage(message)) routes.push_back(*route);
        }
    }
}

// The list form gives one result per route, so front() exists.
int RouteTable::addOwnIpv4(const Ipv4Route& route) { return addOwnIpv4(std::vector<Ipv4Route>{route}).front(); }

int RouteTable::removeOwnIpv4(const Ipv4Route& route) { return removeOwnIpv4(std::vector<Ipv4Route>{route}).front(); }

std::vector<int> RouteTable::addOwnIpv4(const std::vector<Ipv4Route>& routes) { return changeEach(routes, addRequest); }

std::vector<int> RouteTable::removeOwnIpv4(const std::vector<Ipv4Route>& routes) {
    std::vector<int> results = changeEach(routes, removeRequest);
    // The interface may have gone, and its routes with it.
    std::replace(results.begin(), results.end(), ENODEV, ESRCH);
    return results;
}

}  // namespace Os
