#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Signalling/IServerConnections.h"
#include "Signalling/PeerDeviceMapping.h"

class MainApp;
namespace WireGuard {
class IWireGuardWrapper;
}

// The server tunnel's peers as the devices-in-contact handlers change them: the active server tunnel
// through the tunnel wrapper, its stored configuration and the user's device-to-peer mapping.
class MainAppServerPeers : public IServerConnections {
public:
    explicit MainAppServerPeers(MainApp& app) : app(app) {}

    // The signed-in user's mapping file; after sign-in and at start.
    void loadPeerDeviceMapping();
    const PeerDeviceMapping& mapping() const { return peerDeviceMapping; }

    std::vector<ConfigTypes::PeerConfig> getServerPeers() const override;
    std::optional<std::uint64_t> getPeerIndexForDevice(const QString& deviceId) const override;
    bool updatePeerPublicKey(std::uint64_t index, const ConfigTypes::KeyBytes& key) override;
    bool updatePeerAllowedIPs(std::uint64_t index, const std::vector<std::string>& allowedIps) override;
    void updatePeerAssociations(const std::map<QString, std::uint64_t>& associations) override;
    // Through the helper on a pool thread; done gets the outcome on the GUI thread (never once the application
    // is quitting).
    void addClientPeer(const ConfigTypes::KeyBytes& key,
                       std::function<void(const std::optional<std::string>&)> done) override;
    void removePeer(std::uint64_t index, std::function<void(bool)> done) override;
    void updatePeerEndpoint(const QString& deviceId, const QString& endpoint, int keepaliveSeconds,
                            std::function<void(bool)> done) override;

    QString ownDeviceId() const override;
    void removePeerForDevice(const QString& deviceId, std::function<void(bool)> done) override;
    void clearPeerMappingForDevice(const QString& deviceId) override;
    void associateDeviceWithPeer(std::uint64_t index, const QString& deviceId) override;
    ServerAnswer serverAnswer() const override;
    void notify(const QString& title, const QString& text) override;

    // Keeps with the device's peer in the stored server record that this server opened its path at endpoint, so
    // that the overview names the method after a sign-in or a restart; logged when it cannot.
    void recordOpenedPath(const QString& deviceId, const QString& endpoint, ConfigTypes::OpenedPath::Method method);

    // The active server tunnel's stored configuration; throws std::runtime_error when there is none.
    ConfigTypes::TunnelConfig serverConfig() const;
    // The port the server tunnel was read listening on as it came up (or moved to since), else the stored one.
    int runningListenPort(const ConfigTypes::TunnelConfig& stored) const;

private:
    std::optional<std::uint64_t> indexIgnoringCase(const QString& deviceId) const;
    // A client peer added to or removed from the active server tunnel, checked on the GUI thread and applied
    // anywhere.
    struct PeerChange {
        WireGuard::IWireGuardWrapper* wrapper;
        std::string tunnelId;
        bool add(const ConfigTypes::ClientConfig& client) const;
        bool remove(std::uint64_t index) const;
    };
    // Empty (and logged with failure) without a wrapper.
    std::optional<PeerChange> peerChange(const char* failure) const;
    // Throws std::runtime_error when there is no active server configuration.
    ConfigTypes::ClientConfig newClient(const ConfigTypes::KeyBytes& key) const;
    std::optional<std::string> addressOf(const ConfigTypes::KeyBytes& key) const;
    // One peer's endpoint change, checked on the GUI thread and applied anywhere.
    struct EndpointUpdate {
        WireGuard::IWireGuardWrapper* wrapper;
        std::string tunnelId;
        std::uint64_t peerIndex;
        std::string endpoint;
        std::optional<int> keepalive;
        // Empty when the peer took the endpoint; else why not.
        std::optional<std::string> apply() const;
        void reportFailure(const std::string& failure, const QString& operationMode) const;
    };
    // Empty (and logged) when the device has no peer whose endpoint can be changed now. A mapped index beyond
    // the server's peers rebuilds the mapping before the device is looked up again.
    std::optional<EndpointUpdate> endpointUpdateFor(const QString& deviceId, const QString& endpoint,
                                                    int keepaliveSeconds);
    // Drops the entries that name no peer of a server tunnel with peerCount peers.
    void rebuildPeerDeviceMapping(std::size_t peerCount);

    MainApp& app;
    PeerDeviceMapping peerDeviceMapping;
};
