/*
 * Installs, shares and removes the host routes that keep chosen IPv4 hosts out of a full tunnel.
 * Requests name a tunnel, which the helper maps to its full tunnel; addRoutingExceptionRoute then
 * picks a local network or the default gateway, installs the route and books the host for its
 * owner. routingExceptionRoutes_ holds the routes and is saved after an addition or a deletion,
 * while installedRoutingExceptions in the shared records says which owner holds which host.
 * Several owners can share one route, so removeRoutingException deletes it only when no other
 * owner lists the host. setServerEndpointIp stores an address and installs nothing itself.
 */
#include "Helper/IPCListener/Win/NetworkConfiguration/RoutingExceptions.h"

#include <algorithm>

#include "Helper/IPCListener/Common/UapiConfig.h"
#include "Helper/IPCListener/Win/Server/ArgumentValidation.h"
#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Helper/IPCListener/Win/Server/WireGuardHelperWin.h"
#include "Os/HostNameResolver.h"
#include "Platform/SystemNetworkState.h"
#include "Utils/CoreLogger.h"

namespace {

std::optional<std::string> normalizeIpv4(const std::u16string& text) {
    // Refused before the conversion, so that a good address followed by a NUL and more text does
    // not count as an address.
    if (containsNul(text)) return std::nullopt;
    try {
        return SystemNetworkState::normalizeIpv4(toUtf8(text));
    } catch (const std::exception&) {
        return std::nullopt;  // not well-formed UTF-16, so no address either
    }
}

std::optional<std::u16string> normalizeIpv4Wide(const std::u16string& text) {
    const auto normalized = normalizeIpv4(text);
    if (!normalized) return std::nullopt;
    return fromUtf8(*normalized);
}

void eraseAll(std::vector<std::u16string>& list, const std::u16string& value) {
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

bool contains(const std::vector<std::u16string>& list, const std::u16string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

RoutingExceptions::RoutingExceptions(WireGuardHelperWin& helper, Os::StateFile state)
    : helper_(helper), state_(std::move(state)) {}

RoutingRecords& RoutingExceptions::records() const { return helper_.routingRecords(); }

void RoutingExceptions::cleanupPreviousRoutingExceptions() {
    std::string message;
    const bool removed = SystemNetworkState::removeRecordedEndpointRoutes(state_, &message);
    if (!message.empty()) {
        const std::string line = "Routing exceptions left by a previous helper: " + message;
        removed ? CoreLogger::info(line, __FILE__, __LINE__) : CoreLogger::warning(line, __FILE__, __LINE__);
    }
    // Routes still on record after the removal are taken over. In the list they can be deleted
    // later, and under kPreviousHelperOwner they wait for a tunnel that needs the same host. They
    // came from the state file, so nothing has to be saved here.
    for (const auto& record : SystemNetworkState::loadEndpointRoutes(state_)) {
        routingExceptionRoutes_.push_back(record);
        records().installedRoutingExceptions[kPreviousHelperOwner].push_back(fromUtf8(record.destination));
    }
}

// True does not have to mean that a route exists: with no full tunnel known, the call succeeds
// without installing a route or remembering the host. A host name is resolved once, here, and only
// the address is used from then on.
bool RoutingExceptions::addRoutingException(const std::u16string& host, const std::u16string& tunnel) {
    if (host.empty() || tunnel.empty()) {
        CoreLogger::error("Invalid parameters for addRoutingException", __FILE__, __LINE__);
        return false;
    }
    std::u16string address = host;
    if (looksLikeHostName(host)) {
        const auto resolved = Os::HostNameResolver::resolve(toUtf8(host));
        if (!resolved) {
            CoreLogger::error("Failed to resolve " + toUtf8(host) + " for routing exception", __FILE__, __LINE__);
            return false;
        }
        address = fromUtf8(*resolved);
    }
    const auto full = helper_.fullTunnelFor(tunnel, normalizeIpv4Wide(address));
    if (!full) {
        CoreLogger::info(
            "No full tunnel is known for " + toUtf8(tunnel) + "; " + toUtf8(address) + " needs no routing exception",
            __FILE__, __LINE__);
        return true;
    }
    if (!addRoutingExceptionRoute(toUtf8(address), *full)) return false;
    // Held until the caller lets it go or the full tunnel goes, whatever configurations come meanwhile.
    if (const auto normalized = normalizeIpv4Wide(address)) {
        // Reached only after addRoutingExceptionRoute succeeded, and stored in normalized form,
        // because removeRoutingException compares the text. An address that is not IPv4 also
        // succeeds above but is not remembered.
        auto& requested = records().requestedExceptions[*full];
        if (!contains(requested, *normalized)) requested.push_back(*normalized);
    }
    return true;
}

// Can be called again for the same host: a record already in the list is not installed twice, and
// an owner lists a host once. On failure the owner's list stays as it was.
bool RoutingExceptions::addRoutingExceptionRoute(const std::string& address, const std::u16string& owner) {
    const auto normalized = SystemNetworkState::normalizeIpv4(address);
    if (!normalized) {
        CoreLogger::info("Server endpoint " + address + " is not an IPv4 address; " + toUtf8(owner) +
                             "'s /1 routes don't capture it",
                         __FILE__, __LINE__);
        return true;
    }
    EndpointRouteRecord record{*normalized, 32, "0.0.0.0", 0};
    if (const auto local = SystemNetworkState::findRouteTo(*normalized)) {
        CoreLogger::info("Endpoint " + *normalized + " is on local network " + local->describe(), __FILE__, __LINE__);
        record.interfaceLuid = local->interfaceLuid;
    } else {
        const auto gateway = SystemNetworkState::findDefaultGateway();
        if (!gateway) {
            CoreLogger::error("Failed to get default gateway for routing exception", __FILE__, __LINE__);
            return false;
        }
        record.gateway = gateway->gateway;
        record.interfaceLuid = gateway->interfaceLuid;
    }
    if (std::find(routingExceptionRoutes_.begin(), routingExceptionRoutes_.end(), record) ==
        routingExceptionRoutes_.end()) {
        const int code = record.install(kExceptionRouteMetric);
        // Only a route installed by this call enters the list and the state file. One that was
        // already present is left out, so deleteRoutingExceptionRoute, which walks the list, does
        // not remove a route that somebody else put there. The host is still booked for the owner
        // below.
        if (code == EndpointRouteRecord::kInstalled) {
            routingExceptionRoutes_.push_back(record);
            recordRoutingExceptionRoutes();
            CoreLogger::info("Added routing exception " + record.describe(), __FILE__, __LINE__);
        } else if (code == EndpointRouteRecord::kAlreadyPresent) {
            CoreLogger::info("Routing exception " + record.describe() +
                                 " is already installed, not by this helper; leaving it as it is",
                             __FILE__, __LINE__);
        } else {
            CoreLogger::error(
                "Failed to add routing exception " + record.describe() + " (error " + std::to_string(code) + ")",
                __FILE__, __LINE__);
            return false;
        }
    }
    // Drops the helper's other listed routes to this host, keeping the one just settled on. The
    // result is not checked: a route that could not be deleted stays in the list and can be tried
    // again.
    deleteRoutingExceptionRoute(*normalized, record);

    const std::u16string host = fromUtf8(*normalized);
    auto& hosts = records().installedRoutingExceptions;
    // A tunnel that needs an adopted host takes it over. If the host stayed listed under
    // kPreviousHelperOwner too, removeRoutingException would see it as held elsewhere and keep the
    // route after the tunnel let it go.
    if (owner != kPreviousHelperOwner) {
        const auto adopted = hosts.find(kPreviousHelperOwner);
        if (adopted != hosts.end()) {
            eraseAll(adopted->second, host);
            if (adopted->second.empty()) hosts.erase(adopted);
        }
    }
    auto& ownerHosts = hosts[owner];
    if (!contains(ownerHosts, host)) ownerHosts.push_back(host);
    return true;
}

// Walks the list and removes the routes to destination, except the one equal to keep. Without a
// destination each route matches, and without keep none is spared. A route that is already gone
// counts as removed; another error leaves its record in the list and makes the result false, but
// the walk goes on.
bool RoutingExceptions::deleteRoutingExceptionRoute(const std::optional<std::string>& destination,
                                                    const std::optional<EndpointRouteRecord>& keep) {
    bool result = true;
    bool changed = false;
    for (auto record = routingExceptionRoutes_.begin(); record != routingExceptionRoutes_.end();) {
        if ((destination && record->destination != *destination) || (keep && *record == *keep)) {
            ++record;
            continue;
        }
        const int code = record->remove();
        if (code == EndpointRouteRecord::kInstalled) {
            CoreLogger::info("Deleted routing exception route " + record->describe(), __FILE__, __LINE__);
        } else if (code == EndpointRouteRecord::kNotFound) {
            CoreLogger::info("Routing exception route was already gone: " + record->describe(), __FILE__, __LINE__);
        } else {
            CoreLogger::error("Failed to delete routing exception route " + record->describe() + " (error " +
                                  std::to_string(code) + ")",
                              __FILE__, __LINE__);
            result = false;
            ++record;
            continue;
        }
        record = routingExceptionRoutes_.erase(record);
        changed = true;
    }
    // One save covers the whole walk, and the file is left alone when no record was dropped.
    if (changed) recordRoutingExceptionRoutes();
    return result;
}

void RoutingExceptions::recordRoutingExceptionRoutes() {
    if (!SystemNetworkState::saveEndpointRoutes(state_, routingExceptionRoutes_)) {
        CoreLogger::warning(
            "Failed to record the installed routing exception routes; if the helper stops before deleting them, its "
            "next start can't either",
            __FILE__, __LINE__);
    }
}

bool RoutingExceptions::removeRoutingException(const std::u16string& host, const std::u16string& tunnel) {
    if (host.empty() || tunnel.empty()) {
        CoreLogger::error("Invalid parameters for removeRoutingException", __FILE__, __LINE__);
        return false;
    }
    // No name is resolved here, unlike in addRoutingException: a host added by name has to be
    // removed by its address.
    if (!isIpv4Address(host)) {
        CoreLogger::error("Refusing to remove routing exception for invalid address: " + toUtf8(host), __FILE__,
                          __LINE__);
        return false;
    }
    auto& hosts = records().installedRoutingExceptions;
    std::u16string owner = tunnel;
    // Exceptions are booked under the full tunnel, so a tunnel without an entry of its own is
    // mapped to the one it runs on. With no mapping either, the given name itself is looked up.
    if (!hosts.count(tunnel)) {
        const auto full = records().tunnelFullTunnels.find(tunnel);
        if (full != records().tunnelFullTunnels.end()) owner = full->second;
    }
    const std::u16string ip = normalizeIpv4Wide(host).value_or(host);
    // The caller's request is dropped before wantedRoutingExceptions is asked, since requested
    // hosts count as wanted: left in place, the request would keep alive the very route it is
    // meant to release.
    const auto requested = records().requestedExceptions.find(owner);
    if (requested != records().requestedExceptions.end()) {
        eraseAll(requested->second, ip);
        if (requested->second.empty()) records().requestedExceptions.erase(requested);
    }
    const auto ownerHosts = hosts.find(owner);
    // A host this owner does not hold is a success, not an error, and a route that only another
    // owner holds stays untouched.
    if (ownerHosts == hosts.end() || !contains(ownerHosts->second, ip)) {
        CoreLogger::info(toUtf8(ip) + " is not a routing exception of " + toUtf8(owner) + "; leaving its route alone",
                         __FILE__, __LINE__);
        return true;
    }
    if (contains(helper_.wantedRoutingExceptions(owner), ip)) {
        // The relay's endpoint may be the very host a caller kept outside while the tunnel connected.
        CoreLogger::info(toUtf8(ip) + " stays routed around " + toUtf8(owner) + ": the tunnel sends to it", __FILE__,
                         __LINE__);
        return true;
    }
    // Say full tunnels A and B both list a host. Removing it for A finds B's entry, so the route
    // stays and only A's listing goes; removing it for B afterwards finds no other holder and
    // deletes the route.
    const bool heldElsewhere = std::any_of(hosts.begin(), hosts.end(), [&](const auto& entry) {
        return entry.first != owner && contains(entry.second, ip);
    });
    // The route goes before the listing: when the deletion fails, the owner still lists the host
    // and a repeated call can try again.
    if (!heldElsewhere && !deleteRoutingExceptionRoute(toUtf8(ip), std::nullopt)) return false;
    eraseAll(ownerHosts->second, ip);
    if (ownerHosts->second.empty()) hosts.erase(ownerHosts);
    CoreLogger::info(
        "Removed routing exception for " + toUtf8(ip) + (heldElsewhere ? " (host route kept for another tunnel)" : ""),
        __FILE__, __LINE__);
    return true;
}

bool RoutingExceptions::setServerEndpointIp(const std::u16string& host, const std::u16string& tunnel) {
    if (host.empty() || tunnel.empty()) {
        CoreLogger::error("Invalid parameters for setServerEndpointIP", __FILE__, __LINE__);
        return false;
    }
    std::u16string address;
    if (looksLikeHostName(host)) {
        const auto resolved = Os::HostNameResolver::resolve(toUtf8(host));
        if (!resolved) {
            CoreLogger::error("Failed to resolve server endpoint " + toUtf8(host) + " for " + toUtf8(tunnel), __FILE__,
                              __LINE__);
            return false;
        }
        CoreLogger::info("Resolved server endpoint " + toUtf8(host) + " to " + *resolved, __FILE__, __LINE__);
        address = fromUtf8(*resolved);
    } else {
        // Text that is not IPv4 is kept as received rather than refused; the full tunnel lookup
        // below gets it as absent.
        address = normalizeIpv4Wide(host).value_or(host);
    }
    const auto full = helper_.fullTunnelFor(tunnel, normalizeIpv4Wide(address));
    // The endpoint is not kept for later in this case, although the call reports success.
    if (!full) {
        CoreLogger::info(
            "No full tunnel is known for " + toUtf8(tunnel) + " yet; not storing server endpoint IP " + toUtf8(address),
            __FILE__, __LINE__);
        return true;
    }
    // The counter is raised before use, so the first stored endpoint gets 1. A later endpoint for
    // the same tunnel replaces the earlier one and gets a higher number, which lets endpoints of
    // different tunnels be ordered by age.
    const std::uint64_t sequence = ++records().serverEndpointSequence;
    records().serverEndpointIps[tunnel] = ServerEndpointRecord{address, sequence};
    CoreLogger::info(
        "Stored server endpoint IP " + toUtf8(address) + " for " + toUtf8(*full) + " (tunnel " + toUtf8(tunnel) + ")",
        __FILE__, __LINE__);
    return true;
}

bool RoutingExceptions::updateRoutingExceptionsForInterface(const std::u16string& tunnel) {
    CoreLogger::info("Updating routing exceptions for " + toUtf8(tunnel), __FILE__, __LINE__);
    const auto full = helper_.fullTunnelFor(tunnel, std::nullopt);
    if (!full) {
        CoreLogger::info("No full tunnel is known for " + toUtf8(tunnel) + "; nothing to route around it yet", __FILE__,
                         __LINE__);
        return true;
    }
    // A list of its own, so the changes addRoutingExceptionRoute makes to the records do not
    // disturb the loop.
    const std::vector<std::u16string> wanted = helper_.wantedRoutingExceptions(*full);
    bool result = true;
    for (const auto& address : wanted) {
        // One failure does not stop the rest: the remaining addresses still get their routes, the
        // pruning still runs, and only the result turns false.
        if (!addRoutingExceptionRoute(toUtf8(address), *full)) {
            CoreLogger::error("Failed to add new routing exception for " + toUtf8(address), __FILE__, __LINE__);
            result = false;
        }
    }
    helper_.pruneRoutingExceptions(*full);
    // Having no address to route gives a warning, but the result stays true because nothing
    // failed.
    if (wanted.empty()) {
        CoreLogger::warning("No server endpoint IP found for interface " + toUtf8(*full), __FILE__, __LINE__);
    } else if (result) {
        CoreLogger::info("Successfully updated routing exceptions for " + toUtf8(*full), __FILE__, __LINE__);
    }
    return result;
}

// Absent means that the interface is not a full tunnel or its configuration could not be parsed;
// an empty list means that it was read and no peer has an IPv4 endpoint. A route that fails is
// only logged and its address stays in the list, so the result says which hosts belong outside the
// tunnel, not which routes are in place.
std::optional<std::vector<std::u16string>> RoutingExceptions::routePeerEndpointsAroundTunnel(
    const std::u16string& interfaceName, const std::vector<std::u16string>& uapiLines) {
    if (!helper_.isFullTunnel(interfaceName)) return std::nullopt;
    const UapiParseResult parsed = UapiConfig::parse(toUtf8Lines(uapiLines));
    if (!parsed.succeeded) {
        CoreLogger::warning("Could not read the peer endpoints of the configuration for " + toUtf8(interfaceName) +
                                ": " + parsed.parseError,
                            __FILE__, __LINE__);
        return std::nullopt;
    }
    std::vector<std::u16string> addresses;
    for (const auto& [publicKey, peer] : parsed.config.peers) {
        if (!peer.endpoint) continue;
        const auto address = endpointIpv4(*peer.endpoint);
        // Peers on one host, for example with two different ports, need a single host route, so
        // the address is listed once.
        if (address && !contains(addresses, fromUtf8(*address))) addresses.push_back(fromUtf8(*address));
    }
    for (const auto& address : addresses) {
        if (!addRoutingExceptionRoute(toUtf8(address), interfaceName)) {
            CoreLogger::error("Could not route endpoint " + toUtf8(address) + " around " + toUtf8(interfaceName) +
                                  "; its handshakes go into the tunnel",
                              __FILE__, __LINE__);
        }
    }
    return addresses;
}

std::optional<std::string> RoutingExceptions::endpointIpv4(const std::string& endpoint) {
    // Brackets mark an IPv6 endpoint, whose own colons would mislead the split below.
    if (endpoint.empty() || endpoint.front() == '[') return std::nullopt;
    // The last colon sets off the port: "host:51820" is checked as "host", and text without a
    // colon is checked whole.
    const auto colon = endpoint.rfind(':');
    return SystemNetworkState::normalizeIpv4(colon == std::string::npos ? endpoint : endpoint.substr(0, colon));
}
