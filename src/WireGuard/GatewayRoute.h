#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace WireGuard {

// The default gateway of the calling thread's network namespace and this device's own address on the
// route to it: the only address a port mapping may point at.
struct GatewayRoute {
    std::string gateway;
    std::uint32_t gatewayAddress = 0;  // network byte order
    std::string localAddress;

    // Nothing when there is no IPv4 default route.
    static std::optional<GatewayRoute> find();
};

}  // namespace WireGuard
