#pragma once

#include "Helper/IPCListener/Win/NetworkConfiguration/INetworkConfiguration.h"

// Network configuration for a helper built without it: every change to the machine fails with its
// reason in the log, and the clean-up operations find nothing to undo.
class UnavailableNetworkConfiguration : public INetworkConfiguration {
public:
    void cleanupPreviousRoutingExceptions() override {}
    void removeNameResolutionPolicy(const std::u16string&) override {}
    bool hasNameResolutionPolicy() const override { return false; }
    void removeRecordedRoutingExceptions() override {}

    bool reserveUdpPort(int port, uid_t user) override;
    void releaseReservedUdpPorts() override {}
    void releaseReservedUdpPortsOf(uid_t) override {}
    bool blackholeIpv6(const std::u16string& interfaceName, const std::u16string& address,
                       const std::vector<std::u16string>& routes) override;
    bool setDns(const std::u16string& interfaceName, const std::vector<std::u16string>& servers) override;
    void clearDns(const std::u16string&) override {}
    std::vector<std::u16string> dnsInterfaces() const override { return {}; }

    bool configureInterface(const std::u16string& interfaceName, const std::u16string& address,
                            const std::vector<std::u16string>& routes) override;
    std::u16string natUnavailableReason() const override { return {}; }
    void stopNatHandler(const std::string& /*stoppingLine*/) override {}
    bool removeWinNat() override { return true; }
    // Without network configuration the helper keeps no firewall table, so nothing of its own can block
    // the traffic the rules would admit.
    std::vector<bool> ensureFirewallRules(const std::vector<FirewallRule>& rules) override {
        return std::vector<bool>(rules.size(), true);
    }
    void interfaceRemoved(const std::u16string&) override {}

    std::optional<std::vector<std::u16string>> routePeerEndpointsAroundTunnel(
        const std::u16string& interfaceName, const std::vector<std::u16string>& uapiLines) override;
    bool setServerEndpointIp(const std::u16string& host, const std::u16string& tunnel) override;
    bool addRoutingException(const std::u16string& host, const std::u16string& tunnel) override;
    bool removeRoutingException(const std::u16string& host, const std::u16string& tunnel) override;
    bool updateRoutingExceptionsForInterface(const std::u16string& interfaceName) override;
    bool restoreOriginalRouting(const std::u16string& interfaceName) override;
};
