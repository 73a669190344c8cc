/*
 * Turns a raw rtnetlink datagram into a list of events. The outer walk steps from message to
 * message and hands each payload to the link, address or route reader by its type. A reader copies
 * the fixed body, then goes through the attributes behind it and keeps the few it needs. Each
 * length is checked against the bytes left before anything is read through it, and no state
 * outlives a call.
 */
#include "WireGuard/RouteNetlinkMessage.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <sys/socket.h>

#include <cstring>

namespace WireGuard {

namespace {

// A view into the datagram, not a copy: value is valid only while the caller's buffer lives. The
// length excludes the attribute header.
struct Attribute {
    std::uint16_t type;
    const std::uint8_t* value;
    std::size_t length;
};

// The attributes between begin and end; a header that claims more than is left ends the list.
std::vector<Attribute> attributes(const std::uint8_t* begin, std::size_t size) {
    std::vector<Attribute> result;
    std::size_t offset = 0;
    while (offset + sizeof(rtattr) <= size) {
        rtattr header;
        // Copied out because the byte buffer need not be aligned for the struct.
        std::memcpy(&header, begin + offset, sizeof header);
        // A length below the header size would make the value length wrap around, and a length of
        // 0 would keep the walk on the same spot for ever.
        if (header.rta_len < sizeof(rtattr) || header.rta_len > size - offset) break;
        // The mask strips the flag bits the kernel may set in the type, so that comparisons with
        // IFLA_, IFA_ and RTA_ constants hold.
        result.push_back({static_cast<std::uint16_t>(header.rta_type & NLA_TYPE_MASK), begin + offset + RTA_LENGTH(0),
                          header.rta_len - RTA_LENGTH(0)});
        // Attributes start on 4-byte boundaries: an interface name of 5 bytes with its terminator
        // has rta_len 9, and the next header lies 12 bytes on. The rounding may step past size,
        // which ends the loop.
        offset += RTA_ALIGN(header.rta_len);
    }
    return result;
}

std::optional<std::uint32_t> u32(const Attribute& attribute) {
    if (attribute.length < sizeof(std::uint32_t)) return std::nullopt;
    std::uint32_t value;
    std::memcpy(&value, attribute.value, sizeof value);
    return value;
}

// Asks for the aligned body size, not just the struct, because callers subtract that same amount
// from size to get the attribute length; a smaller payload would make it wrap.
template <typename Body>
bool readBody(const std::uint8_t* payload, std::size_t size, Body& body) {
    if (size < NLMSG_ALIGN(sizeof(Body))) return false;
    std::memcpy(&body, payload, sizeof body);
    return true;
}

std::optional<RouteNetlinkEvent> link(std::uint16_t type, const std::uint8_t* payload, std::size_t size) {
    ifinfomsg body;
    if (!readBody(payload, size, body)) return std::nullopt;
    RouteNetlinkEvent event;
    event.kind = type == RTM_NEWLINK ? RouteNetlinkEvent::Kind::LinkNew : RouteNetlinkEvent::Kind::LinkDeleted;
    event.interfaceIndex = static_cast<std::uint32_t>(body.ifi_index);
    event.linkFlags = body.ifi_flags;
    event.linkType = body.ifi_type;
    for (const auto& attribute : attributes(payload + NLMSG_ALIGN(sizeof body), size - NLMSG_ALIGN(sizeof body))) {
        if (attribute.type == IFLA_IFNAME) {
            // The name ends at its terminator or at the attribute's end, whichever comes first, so
            // an unterminated name isn't read beyond its value.
            event.interfaceName.assign(reinterpret_cast<const char*>(attribute.value),
                                       strnlen(reinterpret_cast<const char*>(attribute.value), attribute.length));
        } else if (attribute.type == IFLA_OPERSTATE && attribute.length >= 1) {
            event.operState = attribute.value[0];
        }
    }
    return event;
}

std::optional<RouteNetlinkEvent> address(std::uint16_t type, const std::uint8_t* payload, std::size_t size) {
    ifaddrmsg body;
    if (!readBody(payload, size, body)) return std::nullopt;
    RouteNetlinkEvent event;
    event.kind = type == RTM_NEWADDR ? RouteNetlinkEvent::Kind::AddressNew : RouteNetlinkEvent::Kind::AddressDeleted;
    event.interfaceIndex = body.ifa_index;
    event.family = body.ifa_family;
    event.addressFlags = body.ifa_flags;
    // Every family but AF_INET6 is expected to have 4 bytes; an address attribute of another
    // length is ignored.
    const std::size_t addressBytes = body.ifa_family == AF_INET6 ? 16 : 4;
    std::vector<std::uint8_t> local;
    for (const auto& attribute : attributes(payload + NLMSG_ALIGN(sizeof body), size - NLMSG_ALIGN(sizeof body))) {
        if ((attribute.type == IFA_ADDRESS || attribute.type == IFA_LOCAL) && attribute.length == addressBytes) {
            // IFA_LOCAL is the interface's own address where a peer address fills IFA_ADDRESS.
            std::vector<std::uint8_t> bytes(attribute.value, attribute.value + addressBytes);
            if (attribute.type == IFA_LOCAL) local = std::move(bytes);
            else if (event.address.empty()) event.address = std::move(bytes);
        } else if (attribute.type == IFA_FLAGS) {
            // The body has room for only 8 flag bits; the attribute carries all 32 and replaces
            // them.
            if (auto flags = u32(attribute)) event.addressFlags = *flags;
        } else if (attribute.type == IFA_CACHEINFO && attribute.length >= sizeof(ifa_cacheinfo)) {
            ifa_cacheinfo info;
            std::memcpy(&info, attribute.value, sizeof info);
            event.preferredLifetime = info.ifa_prefered;
        }
    }
    if (!local.empty()) event.address = std::move(local);
    // An address notice without a usable address yields no event.
    if (event.address.empty()) return std::nullopt;
    return event;
}

std::optional<RouteNetlinkEvent> route(std::uint16_t type, const std::uint8_t* payload, std::size_t size) {
    rtmsg body;
    if (!readBody(payload, size, body)) return std::nullopt;
    RouteNetlinkEvent event;
    event.kind = type == RTM_NEWROUTE ? RouteNetlinkEvent::Kind::RouteNew : RouteNetlinkEvent::Kind::RouteDeleted;
    event.family = body.rtm_family;
    event.destinationPrefixLength = body.rtm_dst_len;
    // This field is one byte wide; a table number such as 1000 arrives in RTA_TABLE, which
    // overrides it below.
    event.routeTable = body.rtm_table;
    for (const auto& attribute : attributes(payload + NLMSG_ALIGN(sizeof body), size - NLMSG_ALIGN(sizeof body))) {
        if (attribute.type == RTA_OIF) {
            if (auto index = u32(attribute)) event.interfaceIndex = *index;
        } else if (attribute.type == RTA_TABLE) {
            if (auto table = u32(attribute)) event.routeTable = *table;
        }
    }
    return event;
}

}  // namespace

std::vector<RouteNetlinkEvent> parseRouteNetlinkDatagram(const std::uint8_t* data, std::size_t size) {
    std::vector<RouteNetlinkEvent> events;
    std::size_t offset = 0;
    while (offset + sizeof(nlmsghdr) <= size) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        // Both bounds are needed: the lower keeps the payload size from wrapping and the walk
        // moving, the upper keeps the readers inside the datagram.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset) break;
        const std::uint8_t* payload = data + offset + NLMSG_HDRLEN;
        const std::size_t payloadSize = header.nlmsg_len - NLMSG_HDRLEN;
        std::optional<RouteNetlinkEvent> event;
        switch (header.nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK: event = link(header.nlmsg_type, payload, payloadSize); break;
        case RTM_NEWADDR:
        case RTM_DELADDR: event = address(header.nlmsg_type, payload, payloadSize); break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE: event = route(header.nlmsg_type, payload, payloadSize); break;
        default: break;
        }
        if (event) events.push_back(std::move(*event));
        // The next message starts on a 4-byte boundary, so a length of 45 advances by 48, while
        // the payload size above uses the unpadded length.
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return events;
}

}  // namespace WireGuard
