#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct ServerEndpointRecord {
    std::u16string address;  // IPv4 text
    // Larger means newer: every SET_SERVER_ENDPOINT_IP takes the next number.
    std::uint64_t sequence = 0;
};

// What the helper remembers about full tunnels and the hosts routed around them, keyed by interface or
// tunnel name. Used from the command thread only.
struct RoutingRecords {
    // Full tunnel to the default gateway in effect before its routes were set.
    std::unordered_map<std::u16string, std::u16string> fullTunnelGateways;
    std::unordered_map<std::u16string, ServerEndpointRecord> serverEndpointIps;
    std::uint64_t serverEndpointSequence = 0;
    // Tunnel to the full tunnel it runs on.
    std::unordered_map<std::u16string, std::u16string> tunnelFullTunnels;
    // Full tunnel to the hosts of its peers' endpoints, which must stay outside it.
    std::unordered_map<std::u16string, std::vector<std::u16string>> peerEndpointExceptions;
    // Full tunnel to the hosts a caller asked to keep outside it (ADD_ROUTING_EXCEPTION) until it lets them go:
    // wanted like the endpoints, so a new configuration does not prune them.
    std::unordered_map<std::u16string, std::vector<std::u16string>> requestedExceptions;
    // Full tunnel to the hosts whose exception routes are installed.
    std::unordered_map<std::u16string, std::vector<std::u16string>> installedRoutingExceptions;
    // Interface to the full-tunnel routes the helper installed on it.
    std::unordered_map<std::u16string, std::vector<std::u16string>> tunnelRoutes;
};
