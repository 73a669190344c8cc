#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "WireGuard/IWireGuardWrapper.h"

namespace WireGuard {

class IPortForwarding;

// Which tunnel runs on which interface, the order of the set-up steps, listen-port retry, roll-back of a
// failed activation and the peers of a running tunnel, over platform hooks that a subclass fills.
// tunnelMutex guards the tunnel tables; no hook that the base calls while holding it may take it again.
class WireGuardWrapperBase : public QObject, public IWireGuardWrapper {
    Q_OBJECT

public:
    static constexpr int kServerMtu = 1280;
    static constexpr unsigned kServerRoutePrefixLength = 16;
    static constexpr std::size_t kListenPortAttempts = 4;
    static constexpr int kFirstRandomListenPort = 21000;
    static constexpr int kLastRandomListenPort = 44999;
    static constexpr const char* kEmptyHealthCheckData = "{\"healthChecks\":[]}";
    // The last error of a call for a tunnel that is not running (any more).
    static constexpr const char* kTunnelNotFoundError = "Tunnel ID not found.";

    WireGuardWrapperBase(std::shared_ptr<WireGuardConfigManager> configManager,
                         std::shared_ptr<NetworkAddressManager> networkAddressManager);
    ~WireGuardWrapperBase() override;

    bool initialize() override;
    bool shutdown() override;
    bool resetHelper() override;
    std::string getLastError() override;
    static std::string getNatUnavailableReason();

    bool createTunnel(const std::string& tunnelId) override;
    bool activateTunnel(const std::string& tunnelId) override;
    bool applyConfiguration(const std::string& tunnelId, const ConfigTypes::TunnelConfig& config) override;
    bool deactivateTunnel(const std::string& tunnelId) override;
    bool removeTunnel(const std::string& tunnelId) override;
    // Run on the global thread pool; the callback (may be empty) and then the signal follow on this
    // object's thread.
    void activateTunnelAsync(const std::string& tunnelId, CompletionCallback callback) override;
    void deactivateTunnelAsync(const std::string& tunnelId, CompletionCallback callback) override;
    void deactivateTunnelAfterReadingAsync(const std::string& tunnelId, DeactivationWithReading callback) override;

    bool addPeer(const std::string& tunnelId, const ConfigTypes::ClientConfig& client) override;
    bool removePeer(const std::string& tunnelId, std::uint64_t peerIndex) override;
    bool updatePeerEndpoint(const std::string& tunnelId, std::uint64_t peerIndex,
                            const std::optional<std::string>& endpoint,
                            const std::optional<int>& persistentKeepalive) override;
    bool getRunningConfiguration(const std::string& tunnelId, ConfigTypes::TunnelConfig& out) override;
    bool getRunningConfigurationWaiting(const std::string& tunnelId, ConfigTypes::TunnelConfig& out) override;
    std::string getHealthCheckData(const std::string& tunnelId) override;
    bool checkHelperHealth() override;
    NatTypeResult checkNatType() override;
    void keepOutsideConnectingTunnels(std::vector<std::string> hosts) override;
    bool releaseConnectingExceptions(const std::string& tunnelId) override;

signals:
    void tunnelActivationComplete(bool success, QString tunnelId, QString errorMessage);
    void tunnelDeactivationComplete(bool success, QString tunnelId, QString errorMessage);
    void listenPortChanged(QString tunnelId, int newListenPort);

public:
    // Replaces the gateway port mapping made by the constructor (tests keep their traffic off the real network).
    void setPortForwarding(std::shared_ptr<IPortForwarding> portForwarding);
    // A major network change: the gateway mapping follows the device's new address.
    void handleNetworkChange();

protected:
    virtual bool platformInitialize() = 0;
    virtual bool platformShutdown() = 0;
    virtual bool platformResetHelper() = 0;
    // requestedName is always empty here: the platform side picks the name.
    virtual bool platformCreateInterface(const std::optional<std::string>& requestedName,
                                         std::string& interfaceName) = 0;
    // An interface that no longer exists counts as removed.
    virtual bool platformRemoveInterface(const std::string& interfaceName) = 0;
    // A listen port that cannot be bound leaves a last error containing "PORT_IN_USE".
    virtual bool platformApplyConfiguration(const std::string& interfaceName,
                                            const ConfigTypes::TunnelConfig& config) = 0;
    // False only when the platform side runs none of the named interfaces.
    virtual bool platformAreInterfacesRunning(const std::vector<std::string>& interfaceNames) = 0;
    virtual NatTypeResult platformCheckNatType() = 0;
    virtual bool platformGetConfiguration(const std::string& interfaceName, ConfigTypes::TunnelConfig& out) = 0;
    virtual std::string platformGetHealthCheckData(const std::string& interfaceName) = 0;
    virtual bool platformBlackholeIpv6(const std::string& interfaceName);
    virtual bool platformPrepareEndpointRoute(const std::string& tunnelId, const std::string& host);
    virtual bool platformSetDns(const std::string& interfaceName, const std::vector<std::string>& servers);
    virtual bool platformAddRoutingException(const std::string& host, const std::string& interfaceName);
    virtual bool platformRemoveRoutingException(const std::string& host, const std::string& interfaceName);

    static void setLastError(const std::string& text);
    static void setNatUnavailableReason(const std::string& text);
    // Subclasses call this first in their destructor, before they release what the pool tasks use.
    void waitForAsyncOperations();

    std::mutex tunnelMutex;

private:
    // Counts a tunnel operation for checkHelperHealth while it runs.
    class OperationScope {
    public:
        explicit OperationScope(WireGuardWrapperBase& wrapper) : wrapper(wrapper) {
            ++wrapper.operationsInFlight;
            ++wrapper.operationCounter;
        }
        ~OperationScope() { --wrapper.operationsInFlight; }
        OperationScope(const OperationScope&) = delete;
        OperationScope& operator=(const OperationScope&) = delete;

    private:
        WireGuardWrapperBase& wrapper;
    };
    class ActivationRollbackGuard;

    bool runPlatformOperation(const std::function<bool()>& operation, const char* defaultReason);
    void runDeactivationAsync(const std::string& tunnelId, bool readFirst, DeactivationWithReading callback);
    bool applyConfigurationWithPort(const std::string& tunnelId, const ConfigTypes::TunnelConfig& config, int& port);
    // A tunnel and the interface it runs on.
    struct TunnelInterface {
        std::string tunnelId;
        std::string interfaceName;
    };
    // What a failed peer change reports, by the step that failed.
    struct PeerChangeFailures {
        const char* save;
        const char* apply;
    };

    bool prepareClientEndpoints(const TunnelInterface& tunnel, ConfigTypes::TunnelConfig& config);
    std::optional<std::vector<std::string>> interfaceRoutes(const ConfigTypes::TunnelConfig& config);
    void setUpClientNetworking(const std::string& interfaceName, const ConfigTypes::TunnelConfig& config);
    void keepHostsOutsideConnectingTunnel(const std::string& interfaceName);
    void rollbackFailedActivation(const std::string& tunnelId, const std::string& interfaceName,
                                  std::uint64_t generation) noexcept;
    std::optional<std::string> resolveEndpoint(const std::string& endpoint);
    std::vector<std::string> tunnelDnsServers(const std::vector<std::string>& dns);
    std::vector<int> listenPortCandidates(int requestedPort);
    std::optional<std::string> activeInterfaceLocked(const std::string& tunnelId) const;
    // As activeInterfaceLocked, with "Tunnel ID not found." as the last error when there is none.
    std::optional<std::string> activeInterfaceOrErrorLocked(const std::string& tunnelId);
    bool saveAndApplyServerRecord(const TunnelInterface& tunnel, const PeerChangeFailures& failures);
    void runAsync(std::function<void()> task);

    std::shared_ptr<WireGuardConfigManager> configManager;
    std::shared_ptr<NetworkAddressManager> networkAddressManager;
    std::shared_ptr<IPortForwarding> portForwardingManager;
    std::unordered_map<std::string, std::string> activeTunnels;
    std::unordered_map<std::string, std::uint64_t> activationGenerations;
    std::uint64_t lastActivationGeneration = 0;
    std::atomic<std::int32_t> operationsInFlight{0};
    std::atomic<std::uint64_t> operationCounter{0};

    // The hosts client tunnels keep outside while they connect, and per interface those it kept.
    std::mutex connectingExceptionsMutex;
    std::vector<std::string> connectingExceptionHosts;
    std::unordered_map<std::string, std::vector<std::string>> connectingExceptionsByInterface;

    std::mutex asyncTasksMutex;
    std::condition_variable asyncTasksFinished;
    int asyncTasksRunning = 0;
};

}  // namespace WireGuard
