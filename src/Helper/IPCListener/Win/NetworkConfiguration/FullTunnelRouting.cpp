/*
 * Sends IPv4 traffic into a tunnel through two /1 routes on its interface. They win over the
 * default route by their longer prefix, so that route stays as it is. Routes are kept twice per
 * interface: in tunnelRouteRecords_ as records that can remove themselves, and in the shared
 * records_ as text, whose presence decides whether removal is still allowed. Set-up that fails
 * halfway and normal teardown both go through restoreOriginalRouting, which also clears the
 * interface's endpoint and exception accounts. detectGatewayIp stands apart and only reads system
 * state.
 */
#include "Helper/IPCListener/Win/NetworkConfiguration/FullTunnelRouting.h"

#include <array>

#include "Helper/IPCListener/Win/NetworkConfiguration/RoutingExceptions.h"
#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Os/NetworkInterface.h"
#include "Os/RouteTable.h"
#include "Platform/SystemNetworkState.h"
#include "Utils/CoreLogger.h"

namespace {

// Each destination covers half of the address range: first octets 0 to 127 and 128 to 255.
constexpr std::array<const char*, 2> kHalfRouteDestinations = {"0.0.0.0", "128.0.0.0"};
constexpr std::uint8_t kHalfPrefixLength = 1;
// Not read from the system: detectGatewayIp returns it when it finds nothing, and only a warning
// in the log tells it from a detected address.
constexpr const char16_t* kPlaceholderGatewayIp = u"192.168.1.1";

}  // namespace

FullTunnelRouting::FullTunnelRouting(RoutingRecords& records, RoutingExceptions& exceptions)
    : records_(records), exceptions_(exceptions) {}

bool FullTunnelRouting::configureFullTunnelRouting(const std::u16string& interfaceName) {
    const std::string name = toUtf8(interfaceName);
    CoreLogger::info("Configuring industry-standard full tunnel routing for " + name, __FILE__, __LINE__);
    // Looked up before anything is recorded or installed, so a failure here needs no undoing.
    const auto gateway = SystemNetworkState::findDefaultGateway();
    if (!gateway) {
        CoreLogger::error("Failed to get current default gateway for full tunnel routing", __FILE__, __LINE__);
        return false;
    }
    CoreLogger::info("Current default gateway: " + gateway->gateway + " (will be preserved)", __FILE__, __LINE__);
    // Recorded before the interface lookup, so the failure branch below has to erase it again.
    records_.fullTunnelGateways[interfaceName] = fromUtf8(gateway->gateway);

    const auto luid = SystemNetworkState::interfaceLuidFromAlias(name);
    if (!luid) {
        CoreLogger::error("Failed to find interface " + name + " for full tunnel routing", __FILE__, __LINE__);
        records_.fullTunnelGateways.erase(interfaceName);
        return false;
    }
    for (const char* destination : kHalfRouteDestinations) {
        const EndpointRouteRecord record{destination, kHalfPrefixLength, "0.0.0.0", *luid};
        const int code = record.install(kTunnelRouteMetric);
        // A route that is already there counts as success.
        if (code != EndpointRouteRecord::kInstalled && code != EndpointRouteRecord::kAlreadyPresent) {
            CoreLogger::error(
                "Failed to add tunnel route " + record.describe() + " (error " + std::to_string(code) + ")", __FILE__,
                __LINE__);
            restoreOriginalRouting(interfaceName);
            return false;
        }
        // A route found present is recorded too: its removal only ever matches a route of the helper's own.
        tunnelRouteRecords_[interfaceName].push_back(record);
        records_.tunnelRoutes[interfaceName].push_back(fromUtf8(record.describe()));
        CoreLogger::info("Added tunnel route " + record.describe(), __FILE__, __LINE__);
    }
    CoreLogger::info("Successfully configured industry-standard full tunnel routing for Linux", __FILE__, __LINE__);
    CoreLogger::info(
        "Routing table now has: /1 routes via tunnel, exceptions via physical gateway, original default preserved",
        __FILE__, __LINE__);
    return true;
}

bool FullTunnelRouting::restoreOriginalRouting(const std::u16string& interfaceName) {
    const std::string name = toUtf8(interfaceName);
    CoreLogger::info("Restoring original routing for " + name + " (new method - preserves default gateway)", __FILE__,
                     __LINE__);
    removeTunnelRoutes(interfaceName);
    records_.fullTunnelGateways.erase(interfaceName);
    CoreLogger::info("Successfully restored original routing for " + name + " (default gateway preserved)", __FILE__,
                     __LINE__);
    // Returned whatever happened: routes that could not be removed show up only as warnings in the
    // log.
    return true;
}

void FullTunnelRouting::removeTunnelRoutes(const std::u16string& interfaceName) {
    CoreLogger::info("Cleaning up tunnel routing for " + toUtf8(interfaceName), __FILE__, __LINE__);
    const auto routes = tunnelRouteRecords_.find(interfaceName);
    // The interface's routes are only removed while they are on account: a new interface that took over
    // the name has dropped the account of its predecessor's routes.
    if (routes != tunnelRouteRecords_.end() && records_.tunnelRoutes.count(interfaceName)) {
        for (const auto& record : routes->second) {
            const int code = record.remove();
            if (code == EndpointRouteRecord::kInstalled) {
                CoreLogger::info("Removed tunnel route " + record.describe(), __FILE__, __LINE__);
            } else if (code == EndpointRouteRecord::kNotFound) {
                CoreLogger::info("Tunnel route " + record.describe() + " went with its interface", __FILE__, __LINE__);
            } else {
                CoreLogger::warning(
                    "Failed to remove tunnel route " + record.describe() + " (error " + std::to_string(code) + ")",
                    __FILE__, __LINE__);
            }
        }
    }
    // Both accounts are dropped whatever remove returned, so a failed removal is not tried again
    // from here.
    tunnelRouteRecords_.erase(interfaceName);
    records_.tunnelRoutes.erase(interfaceName);

    // What the interface wanted goes first: an exception still wanted would keep its route.
    for (auto entry = records_.tunnelFullTunnels.begin(); entry != records_.tunnelFullTunnels.end();) {
        // The map's value is the interface and its key also names an entry in serverEndpointIps,
        // so both go together. erase returns the next entry, which is why only the other branch
        // advances.
        if (entry->second == interfaceName) {
            records_.serverEndpointIps.erase(entry->first);
            entry = records_.tunnelFullTunnels.erase(entry);
        } else {
            ++entry;
        }
    }
    // Entries may also be filed under the interface name itself; erasing an absent key does
    // nothing.
    records_.serverEndpointIps.erase(interfaceName);
    records_.peerEndpointExceptions.erase(interfaceName);
    records_.requestedExceptions.erase(interfaceName);
    const auto hosts = records_.installedRoutingExceptions.find(interfaceName);
    if (hosts != records_.installedRoutingExceptions.end()) {
        // Copied, so that the loop does not depend on the shared list staying unchanged while
        // exceptions are removed.
        const std::vector<std::u16string> addresses = hosts->second;
        for (const auto& address : addresses) exceptions_.removeRoutingException(address, interfaceName);
    }
}

// The result is an address of a local interface, not of the next hop. The interface of the best
// default route is asked first, then those of other routes that have a gateway, and last comes the
// placeholder.
std::u16string FullTunnelRouting::detectGatewayIp() {
    int error = 0;
    const auto routes = Os::RouteTable::mainIpv4Routes(error);
    if (!routes) {
        CoreLogger::warning(
            "Reading the routing table failed while detecting gateway IP. Error: " + std::to_string(error), __FILE__,
            __LINE__);
        return kPlaceholderGatewayIp;
    }
    const Os::Ipv4Route* defaultRoute = nullptr;
    for (const auto& route : *routes) {
        // The lowest metric wins: of two default routes with metrics 100 and 600 the first is
        // used. On a tie the one listed earlier stays.
        if (route.prefixLength == 0 && (defaultRoute == nullptr || route.metric < defaultRoute->metric)) {
            defaultRoute = &route;
        }
    }
    if (defaultRoute != nullptr) {
        // A default interface without an IPv4 address is not the end; the search goes on in the
        // second loop.
        if (const auto address = Os::NetworkInterface::firstIpv4Address(defaultRoute->interfaceIndex)) {
            return fromUtf8(*address);
        }
    }
    for (const auto& route : *routes) {
        // A gateway of 0 means an on-link route with no next hop, which says nothing about a way
        // out. Here table order decides, not the metric.
        if (route.gateway == 0 || Os::NetworkInterface::isLoopbackOrPointToPoint(route.interfaceIndex)) continue;
        if (const auto address = Os::NetworkInterface::firstIpv4Address(route.interfaceIndex)) {
            return fromUtf8(*address);
        }
    }
    CoreLogger::warning("Falling back to placeholder interface IP because no active interface IP was detected.",
                        __FILE__, __LINE__);
    return kPlaceholderGatewayIp;
}
