#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "WireGuard/WireGuardWrapperBase.h"

namespace WireGuard {

// Carries out the base's decisions by sending commands to the helper service over its command socket.
// Every operation is synchronous on the calling thread; the pipe client serialises the exchanges.
class WireGuardWrapperWin : public WireGuardWrapperBase {
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;

    // The helper service and the world around it; tests replace each part.
    struct HelperAccess {
        std::function<bool()> isServiceInstalled;
        std::function<bool()> ensureServiceRunning;
        // A new, not yet connected client of the helper's command socket.
        std::function<std::shared_ptr<NamedPipeClientWin>()> makePipeClient;
        std::function<Clock::time_point()> now;
        std::function<void(Clock::duration)> sleep;

        // The installed service, its socket from the environment, the steady clock.
        static HelperAccess system();
    };

    static constexpr auto kHealthCheckInterval = std::chrono::seconds(5);
    static constexpr int kHealthMissesReported = 2;
    static constexpr auto kNatTypePollInterval = std::chrono::milliseconds(250);
    static constexpr auto kNatTypeCheckLimit = std::chrono::seconds(45);
    static constexpr const char* kUseIncrementalUapiSettingsKey = "WireGuard/UseIncrementalUapi";
    static constexpr const char* kBlackholeIpv6Address = "fd7e:5c09:e1a5::2";
    static constexpr int kBlackholeIpv6PrefixLength = 128;

    WireGuardWrapperWin(std::shared_ptr<WireGuardConfigManager> configManager,
                        std::shared_ptr<NetworkAddressManager> networkAddressManager);
    WireGuardWrapperWin(std::shared_ptr<WireGuardConfigManager> configManager,
                        std::shared_ptr<NetworkAddressManager> networkAddressManager, HelperAccess access);
    ~WireGuardWrapperWin() override;

    bool isHelperConnected() override;
    bool reserveListenPort(int port) override;
    TunnelStatus getTunnelStatus(const std::string& tunnelId) override;
    std::vector<ConfigTypes::PeerConfig> listPeers(const std::string& tunnelId) override;
    void registerConnectionCallback(ConnectionCallback callback) override;
    TunnelStatus getPeerStatus(const std::string& tunnelId, const std::string& peerPublicKey) override;
    TrafficStatistics getPeerStatistics(const std::string& tunnelId, const std::string& peerPublicKey) override;
    TrafficStatistics getInterfaceStatistics(const std::string& tunnelId) override;
    StunResult performStunRequest(int localPort, const std::string& stunHost, int stunPort) override;
    std::shared_ptr<NamedPipeClientWin> getNamedPipeClient() override;
    bool configureInterface(const std::string& interfaceName, const std::string& address,
                            const std::vector<std::string>& routes) override;

    // True when the last line of a GET_CONFIGURATION reply is exactly "errno=0".
    static bool isConfigurationReplyOk(const std::u16string& reply);

protected:
    bool platformInitialize() override;
    bool platformShutdown() override;
    bool platformResetHelper() override;
    bool platformCreateInterface(const std::optional<std::string>& requestedName, std::string& interfaceName) override;
    bool platformRemoveInterface(const std::string& interfaceName) override;
    bool platformApplyConfiguration(const std::string& interfaceName, const ConfigTypes::TunnelConfig& config) override;
    bool platformAreInterfacesRunning(const std::vector<std::string>& interfaceNames) override;
    NatTypeResult platformCheckNatType() override;
    bool platformGetConfiguration(const std::string& interfaceName, ConfigTypes::TunnelConfig& out) override;
    std::string platformGetHealthCheckData(const std::string& interfaceName) override;
    bool platformBlackholeIpv6(const std::string& interfaceName) override;
    bool platformSetDns(const std::string& interfaceName, const std::vector<std::string>& servers) override;
    bool platformAddRoutingException(const std::string& host, const std::string& interfaceName) override;
    bool platformRemoveRoutingException(const std::string& host, const std::string& interfaceName) override;

private:
    // How a simple command's reply is judged: the whole reply must be expected; otherwise the last error is
    // failurePrefix followed by the reply.
    struct ReplyRule {
        const char* expected;
        const char* failurePrefix;
    };
    bool exchangeExpecting(const std::string& request, const ReplyRule& rule);
    std::string pipeClientLastError() const;
    // A shared copy, so that a concurrent shutdown or re-initialisation does not free it under an exchange.
    std::shared_ptr<NamedPipeClientWin> currentPipeClient() const;
    void replacePipeClient(std::shared_ptr<NamedPipeClientWin> client);
    static std::string reasonOrUnknown(const std::string& reason);

    HelperAccess access;
    std::shared_ptr<NamedPipeClientWin> pipeClient;
    mutable std::mutex pipeClientMutex;
    // Guards the two fields below; a health check that finds another one under way does not ask again.
    std::mutex healthCheckMutex;
    Clock::time_point nextHealthCheck = Clock::time_point::min();
    int healthMissCount = 0;
};

}  // namespace WireGuard
