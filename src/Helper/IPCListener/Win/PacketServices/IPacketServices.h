#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Helper/IPCListener/Win/PacketServices/StunEndpoint.h"

// The helper's packet services: the UDP health-check responders of the tunnels and the STUN client
// with its NAT-type check.
class IPacketServices {
public:
    virtual ~IPacketServices() = default;

    // The JSON statistics of the interface's health-check responder; absent when it has none.
    virtual std::optional<std::string> healthCheckDataJson(const std::u16string& interfaceName) = 0;
    // Replaces the interface's responder with a new one on address:7777 and starts it.
    virtual void startProbeListener(const std::u16string& interfaceName, const std::string& address) = 0;
    virtual void stopProbeListener(const std::u16string& interfaceName) = 0;
    virtual void stopAllProbeListeners() = 0;

    virtual std::vector<StunEndpoint> defaultStunServers() const = 0;
    // The mapped address and port the server saw, first of the pair; absent when nothing usable came back.
    virtual std::optional<std::pair<std::string, std::string>> stunBind(const StunEndpoint& server,
                                                                        std::uint16_t localPort,
                                                                        double timeoutSeconds) = 0;
    // Blocks for the duration of the STUN tests; port 0 picks a random local port.
    virtual NatCheckResult checkNatBehavior(const std::optional<StunEndpoint>& server, std::uint16_t localPort) = 0;
};
