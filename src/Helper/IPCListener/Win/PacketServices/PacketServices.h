/*
 * Ties the tunnels' probe responders and the STUN functions into one object behind
 * IPacketServices. The responders are changing state behind a mutex, while the server list and the
 * NAT check are fixed at construction and read without one.
 */
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "Helper/IPCListener/Win/PacketServices/IPacketServices.h"
#include "Helper/IPCListener/Win/PacketServices/NatBehaviorCheck.h"
#include "Helper/IPCListener/Win/PacketServices/UdpProbeListener.h"

// The helper's packet services: one health-check responder per configured tunnel interface, the STUN
// client and the NAT behaviour check against the deployment's STUN servers.
class PacketServices : public IPacketServices {
public:
    static constexpr std::uint16_t kProbePort = 7777;

    explicit PacketServices(std::vector<StunEndpoint> stunServers);
    ~PacketServices() override;

    std::optional<std::string> healthCheckDataJson(const std::u16string& interfaceName) override;
    void startProbeListener(const std::u16string& interfaceName, const std::string& address) override;
    void stopProbeListener(const std::u16string& interfaceName) override;
    void stopAllProbeListeners() override;

    std::vector<StunEndpoint> defaultStunServers() const override { return stunServers_; }
    std::optional<std::pair<std::string, std::string>> stunBind(const StunEndpoint& server, std::uint16_t localPort,
                                                                double timeoutSeconds) override;
    NatCheckResult checkNatBehavior(const std::optional<StunEndpoint>& server, std::uint16_t localPort) override;

private:
    // Has to stay declared before natCheck_, which is initialised from it; members are initialised
    // in the order of declaration.
    const std::vector<StunEndpoint> stunServers_;
    const NatBehaviorCheck natCheck_;
    // Guards probeListeners_ and the calls made on the responders in it.
    std::mutex listenersMutex_;
    // Owns the responders: erasing an entry destroys its responder, so no pointer to one may be
    // kept outside the lock.
    std::map<std::u16string, std::unique_ptr<UdpProbeListener>> probeListeners_;
};
