#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace Os {

// One IPv4 route of the main routing table. Addresses are in network byte order.
struct Ipv4Route {
    std::uint32_t destination = 0;
    std::uint8_t prefixLength = 0;
    std::uint32_t gateway = 0;  // 0 for an on-link route
    int interfaceIndex = 0;
    std::uint32_t metric = 0;
    std::uint8_t protocol = 0;
};

// The IPv4 routing table of the calling thread's network namespace, through rtnetlink. Results are errno
// values: 0 on success, EEXIST when the route is already there, ESRCH when there is no such route.
class RouteTable {
public:
    // Routes the programs add carry this protocol number; a removal asks for it, so it never takes away a
    // route that someone else made.
    static constexpr std::uint8_t kOwnRouteProtocol = 113;

    // The unicast routes of the main table; absent (with errno in error) when the table cannot be read.
    static std::optional<std::vector<Ipv4Route>> mainIpv4Routes(int& error);
    // Adds the route with its metric to the main table under kOwnRouteProtocol. A route to the same prefix
    // with the same metric through another interface or gateway does not stand in the way; EEXIST means
    // this very route is there already.
    static int addOwnIpv4(const Ipv4Route& route);
    // Deletes one route with this destination, gateway and interface that carries kOwnRouteProtocol,
    // whatever its metric.
    static int removeOwnIpv4(const Ipv4Route& route);
    // The same for many routes over one socket, many requests to a message; one result per route, in order.
    static std::vector<int> addOwnIpv4(const std::vector<Ipv4Route>& routes);
    static std::vector<int> removeOwnIpv4(const std::vector<Ipv4Route>& routes);
};

}  // namespace Os
