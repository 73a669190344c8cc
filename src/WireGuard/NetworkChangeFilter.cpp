/*
 * Sorts link and route notices into major changes and noise by comparing each with remembered
 * state. seed fills that state from a dump, and isMajorChange then updates it while judging each
 * later notice, so notices must be passed in the order they arrive. Tunnel links are kept in a set
 * of their own, apart from the signatures of the other links. There is no locking here, so callers
 * must not use one filter from several threads at once.
 */
#include "WireGuard/NetworkChangeFilter.h"

#include <linux/rtnetlink.h>
#include <linux/if.h>
#include <sys/socket.h>

#include <cctype>

namespace WireGuard {

namespace {

using Kind = RouteNetlinkEvent::Kind;

}  // namespace

// Compares the first four characters without regard to case, so "utun3" and "UTUN3" both match.
// The cast is needed because std::tolower is undefined for negative char values.
bool NetworkChangeFilter::isTunnelName(const std::string& name) {
    static const char kPrefix[] = "utun";
    if (name.size() < 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != kPrefix[i]) return false;
    }
    return true;
}

// A prefix length of 0 matches every destination; routes in other tables and IPv6 default routes
// are ignored.
bool NetworkChangeFilter::isDefaultRoute(const RouteNetlinkEvent& event) const {
    return event.family == AF_INET && event.destinationPrefixLength == 0 && event.routeTable == RT_TABLE_MAIN;
}

// Holds just the parts whose change matters, so two equal strings mean nothing relevant happened.
// Index 2 with all three flags set and operational state 6 gives "2_1_1_1_6".
std::string NetworkChangeFilter::signature(const RouteNetlinkEvent& event) {
    return std::to_string(event.interfaceIndex) + "_" + std::to_string((event.linkFlags & IFF_UP) ? 1 : 0) + "_" +
           std::to_string((event.linkFlags & IFF_RUNNING) ? 1 : 0) + "_" +
           std::to_string((event.linkFlags & IFF_LOWER_UP) ? 1 : 0) + "_" + std::to_string(event.operState);
}

// Returns an empty string for an unknown link, which no real signature equals.
std::string NetworkChangeFilter::signatureOf(std::uint32_t interfaceIndex) const {
    const auto found = knownLinks_.find(interfaceIndex);
    return found == knownLinks_.end() ? std::string() : found->second;
}

void NetworkChangeFilter::seed(const RouteNetlinkEvent& event) {
    if (event.kind == Kind::LinkNew) {
        if (isTunnelName(event.interfaceName)) tunnelLinks_.insert(event.interfaceIndex);
        else knownLinks_[event.interfaceIndex] = signature(event);
    } else if (event.kind == Kind::RouteNew && isDefaultRoute(event)) {
        // If the dump holds several default routes, the last one seen stays.
        defaultRouteInterface_ = event.interfaceIndex;
    }
    // Recomputed after each event, so links and routes may come in either order.
    lastDefaultInterfaceSignature_ = signatureOf(defaultRouteInterface_);
}

// The text is written just in the cases that return true.
bool NetworkChangeFilter::isMajorChange(const RouteNetlinkEvent& event, std::string& what) {
    switch (event.kind) {
    case Kind::LinkNew:
        // Tunnel links are remembered by index, so that their removal is known after the name is gone.
        if (tunnelLinks_.count(event.interfaceIndex) != 0 || isTunnelName(event.interfaceName)) {
            tunnelLinks_.insert(event.interfaceIndex);
            return false;
        }
        {
            const std::string current = signature(event);
            const bool added = knownLinks_.count(event.interfaceIndex) == 0;
            // Stored even when the change is not reported, so that a later default route through
            // this link starts from its current signature.
            knownLinks_[event.interfaceIndex] = current;
            if (added) {
                what = "interface " + event.interfaceName + " added";
                return true;
            }
            // State changes of other links are not reported. For the default link, going from
            // "2_1_1_1_6" to "2_1_0_0_2" is reported once, and a repeat of the second is dropped.
            if (event.interfaceIndex != defaultRouteInterface_ || current == lastDefaultInterfaceSignature_)
                return false;
            what = "default interface parameters changed (old: " + lastDefaultInterfaceSignature_ +
                   ", new: " + current + ")";
            lastDefaultInterfaceSignature_ = current;
        }
        return true;
    case Kind::LinkDeleted:
        // The erase comes first so that the index is forgotten: the kernel may give it to an
        // ordinary link later. The name check catches a tunnel that was never recorded.
        if (tunnelLinks_.erase(event.interfaceIndex) != 0 || isTunnelName(event.interfaceName)) return false;
        knownLinks_.erase(event.interfaceIndex);
        what = "interface " + event.interfaceName + " removed";
        return true;
    case Kind::RouteNew:
        if (!isDefaultRoute(event) || event.interfaceIndex == defaultRouteInterface_) return false;
        // A default route through a tunnel is ignored and the remembered interface stays, so
        // bringing a tunnel up does not look like a move.
        if (tunnelLinks_.count(event.interfaceIndex) != 0) return false;
        what = "default route moved from interface " + std::to_string(defaultRouteInterface_) + " to " +
               std::to_string(event.interfaceIndex);
        // After a RouteDeleted the old value is 0, which is no valid interface index, so a default
        // route that returns on the same link is reported too.
        defaultRouteInterface_ = event.interfaceIndex;
        lastDefaultInterfaceSignature_ = signatureOf(defaultRouteInterface_);
        return true;
    case Kind::RouteDeleted:
        // The removal alone moves nothing outward; the next default route (or the link's removal) reports.
        if (isDefaultRoute(event) && event.interfaceIndex == defaultRouteInterface_) defaultRouteInterface_ = 0;
        return false;
    case Kind::AddressNew:
    case Kind::AddressDeleted: return false;
    }
    return false;
}

}  // namespace WireGuard
