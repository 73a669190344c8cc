#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "WireGuard/ConfigTypes.h"

class NamedPipeClientWin;

namespace WireGuard {

class WireGuardConfigManager;
class NetworkAddressManager;

// The helper's NAT-type check: behaviour word, filtering word, external address; all empty when no result.
struct NatTypeResult {
    std::string behavior;
    std::string filtering;
    std::string externalAddress;

    bool operator==(const NatTypeResult&) const = default;
};

// answered only says that the helper replied; mappedAddress ("ip:port") is empty when the STUN server did not.
struct StunResult {
    bool answered = false;
    std::string mappedAddress;

    bool operator==(const StunResult&) const = default;
};

enum class TunnelStatus { Unknown = 0, Connecting = 1, Connected = 2, Disconnected = 3 };

struct TrafficStatistics {
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
    std::uint64_t lastHandshakeTimeSec = 0;
    std::uint64_t lastHandshakeTimeNsec = 0;
};

// The program's one door to its WireGuard tunnels. Failures come back as false or an empty result; the
// reason is then in getLastError on the calling thread. Every operation may be called from any thread.
class IWireGuardWrapper {
public:
    using ConnectionCallback = std::function<void(const std::string& tunnelId, TunnelStatus status)>;
    using CompletionCallback = std::function<void(bool success, std::string error)>;

    virtual ~IWireGuardWrapper() = default;

    virtual bool initialize() = 0;
    virtual bool shutdown() = 0;
    virtual bool isHelperConnected() = 0;
    virtual bool resetHelper() = 0;
    virtual bool reserveListenPort(int /*port*/) { return true; }
    virtual bool createTunnel(const std::string& tunnelId) = 0;
    virtual bool activateTunnel(const std::string& tunnelId) = 0;
    virtual bool deactivateTunnel(const std::string& tunnelId) = 0;
    // The caller's thread does not wait: the callback (may be empty) follows on the wrapper's thread.
    virtual void activateTunnelAsync(const std::string& tunnelId, CompletionCallback callback) = 0;
    virtual void deactivateTunnelAsync(const std::string& tunnelId, CompletionCallback callback) = 0;
    // The running tunnel as read just before its deactivation; empty when it could not be read (already gone).
    using DeactivationWithReading =
        std::function<void(bool success, std::string error, std::optional<ConfigTypes::TunnelConfig> finalReading)>;
    // As deactivateTunnelAsync, with one reading of the tunnel in the same task just before it is taken down: the
    // reading waits for the wrapper instead of giving up while it is busy, and no stop can remove the tunnel first.
    virtual void deactivateTunnelAfterReadingAsync(const std::string& tunnelId, DeactivationWithReading callback) = 0;
    virtual bool removeTunnel(const std::string& tunnelId) = 0;
    virtual bool addPeer(const std::string& tunnelId, const ConfigTypes::ClientConfig& client) = 0;
    virtual bool removePeer(const std::string& tunnelId, std::uint64_t peerIndex) = 0;
    virtual TunnelStatus getTunnelStatus(const std::string& tunnelId) = 0;
    virtual std::vector<ConfigTypes::PeerConfig> listPeers(const std::string& tunnelId) = 0;
    virtual void registerConnectionCallback(ConnectionCallback callback) = 0;
    virtual std::string getLastError() = 0;
    virtual TunnelStatus getPeerStatus(const std::string& tunnelId, const std::string& peerPublicKey) = 0;
    virtual TrafficStatistics getPeerStatistics(const std::string& tunnelId, const std::string& peerPublicKey) = 0;
    virtual TrafficStatistics getInterfaceStatistics(const std::string& tunnelId) = 0;
    virtual bool updatePeerEndpoint(const std::string& tunnelId, std::uint64_t peerIndex,
                                    const std::optional<std::string>& endpoint,
                                    const std::optional<int>& persistentKeepalive) = 0;
    virtual bool getRunningConfiguration(const std::string& tunnelId, ConfigTypes::TunnelConfig& out) = 0;
    // As getRunningConfiguration, but waits for a call that holds the tunnels instead of giving up.
    virtual bool getRunningConfigurationWaiting(const std::string& tunnelId, ConfigTypes::TunnelConfig& out) = 0;
    virtual std::string getHealthCheckData(const std::string& tunnelId) = 0;
    virtual bool checkHelperHealth() = 0;
    virtual NatTypeResult checkNatType() = 0;
    virtual StunResult performStunRequest(int /*localPort*/, const std::string& /*stunHost*/, int /*stunPort*/) {
        return {};
    }
    // Shared: a re-initialisation replaces the client, and a task still holding the old one must not lose it.
    virtual std::shared_ptr<NamedPipeClientWin> getNamedPipeClient() = 0;
    // IPv4 hosts that every client tunnel activated from now on keeps outside its routes until its handshake has
    // completed (releaseConnectingExceptions): the link to the service stays up while an attempt's tunnel holds
    // the default route without a path behind it.
    virtual void keepOutsideConnectingTunnels(std::vector<std::string> /*hosts*/) {}
    // The tunnel's handshake completed: the hosts it kept outside follow its routes again. True when it had some.
    virtual bool releaseConnectingExceptions(const std::string& /*tunnelId*/) { return false; }
    virtual bool applyConfiguration(const std::string& tunnelId, const ConfigTypes::TunnelConfig& config) = 0;
    virtual bool configureInterface(const std::string& interfaceName, const std::string& address,
                                    const std::vector<std::string>& routes) = 0;
};

// The wrapper that drives tunnels through the helper service; the application core is its sole owner.
std::unique_ptr<IWireGuardWrapper> createWireGuardWrapper(std::shared_ptr<WireGuardConfigManager> configManager,
                                                          std::shared_ptr<NetworkAddressManager> networkAddressManager);

}  // namespace WireGuard
