#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace WireGuard {

// One link, address or route notice of the kernel's route family, as far as the network awareness needs it.
struct RouteNetlinkEvent {
    enum class Kind { LinkNew, LinkDeleted, AddressNew, AddressDeleted, RouteNew, RouteDeleted };
    Kind kind = Kind::LinkNew;
    std::uint32_t interfaceIndex = 0;  // the link's, the address's or the route's output interface

    // Links.
    std::string interfaceName;
    std::uint32_t linkFlags = 0;   // IFF_*
    std::uint16_t linkType = 0;    // ARPHRD_*
    std::uint8_t operState = 0;    // IF_OPER_*

    // Addresses and routes.
    std::uint8_t family = 0;
    std::vector<std::uint8_t> address;  // 4 or 16 bytes
    std::uint32_t addressFlags = 0;     // IFA_F_*, the 32-bit attribute when present
    std::optional<std::uint32_t> preferredLifetime;  // seconds, 0xFFFFFFFF forever

    // Routes.
    std::uint8_t destinationPrefixLength = 0;
    std::uint32_t routeTable = 0;
};

// Every link, address and route message of one datagram; anything malformed or of another type is
// skipped, and a message whose length runs past the datagram ends the walk.
std::vector<RouteNetlinkEvent> parseRouteNetlinkDatagram(const std::uint8_t* data, std::size_t size);

}  // namespace WireGuard
