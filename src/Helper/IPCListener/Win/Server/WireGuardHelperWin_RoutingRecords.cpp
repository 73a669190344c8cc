/*
 * Works out which hosts a full tunnel still needs routing exceptions for and removes the installed
 * ones it no longer needs. Recording new peer endpoints replaces the peer list, drops the older
 * server endpoint records and then prunes. Pruning compares the installed hosts with the wanted
 * ones, which are put together from the peer hosts, the requested hosts and the newest server
 * endpoint. Nothing here installs a missing exception.
 */
#include <algorithm>

#include "Helper/IPCListener/Win/Server/ArgumentValidation.h"
#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Helper/IPCListener/Win/Server/WireGuardHelperWin.h"

void WireGuardHelperWin::pickNewestTunnelRecord(const std::u16string& tunnel,
                                                std::optional<ServerEndpointRecord>& pick) const {
    const auto record = routing.serverEndpointIps.find(tunnel);
    if (record == routing.serverEndpointIps.end()) return;
    if (!pick || pick->sequence < record->second.sequence) pick = record->second;
}

std::vector<std::u16string> WireGuardHelperWin::wantedRoutingExceptions(const std::u16string& interfaceName) const {
    std::vector<std::u16string> wanted;
    const auto peers = routing.peerEndpointExceptions.find(interfaceName);
    if (peers != routing.peerEndpointExceptions.end()) wanted = peers->second;
    const auto requested = routing.requestedExceptions.find(interfaceName);
    if (requested != routing.requestedExceptions.end()) {
        for (const auto& host : requested->second) {
            if (std::find(wanted.begin(), wanted.end(), host) == wanted.end()) wanted.push_back(host);
        }
    }

    // Only the server endpoint with the highest sequence counts, whether recorded for the full
    // tunnel itself or for a tunnel that maps to it. With sequences 4 and 7, the host of 7 is
    // wanted and that of 4 is not added.
    std::optional<ServerEndpointRecord> newest;
    pickNewestTunnelRecord(interfaceName, newest);
    for (const auto& [tunnel, fullTunnel] : routing.tunnelFullTunnels) {
        if (fullTunnel == interfaceName) pickNewestTunnelRecord(tunnel, newest);
    }
    if (!newest) return wanted;
    std::u16string canonical;
    // Written in canonical dotted form, so that "010.0.0.1" and "10.0.0.1" are one host.
    if (isIpv4Address(newest->address) && normalizeIpv4Cidr(newest->address + u"/32", canonical)) {
        canonical.resize(canonical.size() - 3);
        if (std::find(wanted.begin(), wanted.end(), canonical) == wanted.end()) wanted.push_back(canonical);
    }
    return wanted;
}

void WireGuardHelperWin::recordPeerEndpointHosts(const std::u16string& interfaceName,
                                                 const std::vector<std::u16string>& hosts) {
    routing.peerEndpointExceptions[interfaceName] = hosts;
    // Server endpoints set before this configuration no longer count for this full tunnel.
    routing.serverEndpointIps.erase(interfaceName);
    for (const auto& [tunnel, fullTunnel] : routing.tunnelFullTunnels) {
        if (fullTunnel == interfaceName) routing.serverEndpointIps.erase(tunnel);
    }
    // Must come last: the wanted hosts are worked out from the records changed above.
    pruneRoutingExceptions(interfaceName);
}

void WireGuardHelperWin::pruneRoutingExceptions(const std::u16string& interfaceName) {
    const auto installed = routing.installedRoutingExceptions.find(interfaceName);
    if (installed == routing.installedRoutingExceptions.end()) return;
    const std::vector<std::u16string> wanted = wantedRoutingExceptions(interfaceName);
    // A copy: removal changes the installed list.
    const std::vector<std::u16string> installedHosts = installed->second;
    for (const auto& host : installedHosts) {
        if (std::find(wanted.begin(), wanted.end(), host) == wanted.end()) {
            network->removeRoutingException(host, interfaceName);
        }
    }
}
