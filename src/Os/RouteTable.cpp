#include "Os/RouteTable.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace Os {
namespace {

constexpr std::size_t kReceiveBufferBytes = 32768;
constexpr std::size_t kRequestBufferBytes = 256;
constexpr int kReplyWaitSeconds = 5;

class NetlinkSocket {
public:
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
    nlmsghdr header;
    rtmsg route;
    char attributes[kRequestBufferBytes];
};

void addAttribute(RouteRequest& request, unsigned short type, const void* data, std::size_t size) {
    auto* attribute =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

int send(const NetlinkSocket& socket, const RouteRequest& request) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.descriptor(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) < 0) {
        return errno;
    }
    return 0;
}

// Reads the acknowledgement of a change request.
int receiveAcknowledgement(const NetlinkSocket& socket, std::uint32_t sequence) {
    alignas(nlmsghdr) char buffer[kReceiveBufferBytes];
    for (;;) {
        const ssize_t received = ::recv(socket.descriptor(), buffer, sizeof(buffer), 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        int remaining = static_cast<int>(received);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_seq != sequence || message->nlmsg_type != NLMSG_ERROR) continue;
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            return -error->error;
        }
    }
}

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
    if (route.gateway != 0) addAttribute(request, RTA_GATEWAY, &route.gateway, sizeof(route.gateway));
    const std::uint32_t interfaceIndex = static_cast<std::uint32_t>(route.interfaceIndex);
    addAttribute(request, RTA_OIF, &interfaceIndex, sizeof(interfaceIndex));
    return request;
}

int change(RouteRequest& request) {
    NetlinkSocket socket;
    if (socket.descriptor() < 0) return errno;
    if (const int error = send(socket, request); error != 0) return error;
    return receiveAcknowledgement(socket, request.header.nlmsg_seq);
}

std::uint32_t nextSequence() {
    static std::atomic<std::uint32_t> sequence{0};
    return ++sequence;
}

std::optional<Ipv4Route> routeFromMessage(const nlmsghdr* message) {
    const auto* header = static_cast<const rtmsg*>(NLMSG_DATA(message));
    if (header->rtm_family != AF_INET || header->rtm_type != RTN_UNICAST) return std::nullopt;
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
    request.header.nlmsg_seq = nextSequence();
    request.route.rtm_family = AF_INET;
    if ((error = send(socket, request)) != 0) return std::nullopt;

    std::vector<Ipv4Route> routes;
    alignas(nlmsghdr) char buffer[kReceiveBufferBytes];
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

int RouteTable::addOwnIpv4(const Ipv4Route& route) {
    RouteRequest request = changeRequest(route, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, nextSequence());
    request.route.rtm_scope = route.gateway != 0 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    addAttribute(request, RTA_PRIORITY, &route.metric, sizeof(route.metric));
    return change(request);
}

int RouteTable::removeOwnIpv4(const Ipv4Route& route) {
    RouteRequest request = changeRequest(route, RTM_DELROUTE, 0, nextSequence());
    request.route.rtm_scope = RT_SCOPE_NOWHERE;
    const int error = change(request);
    // The interface may have gone, and its routes with it.
    return error == ENODEV ? ESRCH : error;
}

}  // namespace Os
