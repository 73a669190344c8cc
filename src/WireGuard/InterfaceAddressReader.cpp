/*
 * Lists the interfaces that are up and not loopback, with their addresses, by asking the kernel
 * over a routing netlink socket. read() takes two dumps over one socket, links and then addresses,
 * each flattened into a list of events, and fromEvents() joins the two lists by interface index.
 * Nothing is kept between calls, so each result is a new snapshot. An interface without addresses
 * still appears, with an empty address list.
 */
#include "WireGuard/InterfaceAddressReader.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "Os/NetlinkSocket.h"

namespace WireGuard {

namespace {

// WireGuard and tun links have no link-layer header; the others are the kernel's IP-in-IP tunnels.
bool isTunnelType(std::uint16_t type) {
    return type == ARPHRD_NONE || type == ARPHRD_TUNNEL || type == ARPHRD_TUNNEL6 || type == ARPHRD_SIT ||
           type == ARPHRD_IPGRE || type == ARPHRD_IP6GRE;
}

// A refused request gives an empty list, which the caller cannot tell from a dump that held
// nothing.
std::vector<RouteNetlinkEvent> dump(Os::NetlinkSocket& socket, std::uint16_t type) {
    std::vector<RouteNetlinkEvent> events;
    if (!socket.requestDump(type, AF_UNSPEC)) return events;
    for (const auto& datagram : socket.receiveDump(Os::NetlinkSocket::kDumpTimeoutMs)) {
        auto parsed = parseRouteNetlinkDatagram(datagram.data(), datagram.size());
        events.insert(events.end(), parsed.begin(), parsed.end());
    }
    return events;
}

}  // namespace

PublishedAddresses::AddressInfo InterfaceAddressReader::addressInfo(const RouteNetlinkEvent& address) {
    PublishedAddresses::AddressInfo info;
    info.address = address.address;
    // The flags below concern IPv6 privacy addresses and duplicate address detection, so other
    // families keep the defaults of AddressInfo.
    if (address.family != AF_INET6) return info;
    info.temporary = (address.addressFlags & IFA_F_TEMPORARY) != 0;
    // A preferred lifetime of zero counts as deprecated even without the flag.
    info.deprecated = (address.addressFlags & IFA_F_DEPRECATED) != 0 || address.preferredLifetime == 0u;
    // An address is unusable while duplicate address detection still runs on it, or once that has
    // failed.
    info.usable = (address.addressFlags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) == 0;
    return info;
}

std::vector<PublishedAddresses::InterfaceAddresses> InterfaceAddressReader::fromEvents(
    const std::vector<RouteNetlinkEvent>& links, const std::vector<RouteNetlinkEvent>& addresses) {
    std::vector<PublishedAddresses::InterfaceAddresses> result;
    for (const auto& link : links) {
        if (link.kind != RouteNetlinkEvent::Kind::LinkNew) continue;
        if ((link.linkFlags & IFF_UP) == 0 || (link.linkFlags & IFF_LOOPBACK) != 0) continue;
        PublishedAddresses::InterfaceAddresses entry;
        entry.name = link.interfaceName;
        entry.isTunnel = isTunnelType(link.linkType);
        // The whole list is scanned for each link, so the order of the addresses does not matter;
        // those of a skipped link are dropped with it.
        for (const auto& address : addresses) {
            if (address.kind == RouteNetlinkEvent::Kind::AddressNew && address.interfaceIndex == link.interfaceIndex)
                entry.addresses.push_back(addressInfo(address));
        }
        result.push_back(std::move(entry));
    }
    return result;
}

std::vector<PublishedAddresses::InterfaceAddresses> InterfaceAddressReader::read() {
    Os::NetlinkSocket socket(NETLINK_ROUTE, 0);
    if (!socket.isOpen()) return {};
    const auto links = dump(socket, RTM_GETLINK);
    // The dumps are two moments in time: an address whose interface appeared after the link dump
    // finds no link and is left out.
    const auto addresses = dump(socket, RTM_GETADDR);
    return fromEvents(links, addresses);
}

}  // namespace WireGuard
