#pragma once

#include "Helper/IPCListener/Win/PacketServices/IPacketServices.h"

// Packet services for a helper built without them: no health-check responders and no STUN servers, so
// STUN requests fail and the NAT-type check answers NAT_TYPE_FAILED.
class UnavailablePacketServices : public IPacketServices {
public:
    std::optional<std::string> healthCheckDataJson(const std::u16string&) override { return std::nullopt; }
    void startProbeListener(const std::u16string&, const std::string&) override {}
    void stopProbeListener(const std::u16string&) override {}
    void stopAllProbeListeners() override {}
    std::vector<StunEndpoint> defaultStunServers() const override;
    std::optional<std::pair<std::string, std::string>> stunBind(const StunEndpoint& server, std::uint16_t localPort,
                                                                double timeoutSeconds) override;
    NatCheckResult checkNatBehavior(const std::optional<StunEndpoint>& server, std::uint16_t localPort) override;
};
