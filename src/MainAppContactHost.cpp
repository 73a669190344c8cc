/*
 * Answers the contact handlers and the device mode announcement from MainApp's current state, its
 * configuration store and the server peers. Most answers are read afresh at the call and not
 * cached here. The one multi-step change is updateClientConfigPublicKey, which reads a client
 * configuration, edits a copy, puts it back and saves it. For an announcement, hasAddressManager
 * has to be checked before readNetwork, while serverTunnel and serverSide describe the tunnel this
 * device runs as a server.
 */
#include "MainAppContactHost.h"

#include <QSettings>
#include <stdexcept>

#include "ClientTunnel/ClientTunnelLifecycle.h"
#include "ISession.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "MainAppServerPeers.h"
#include "Signalling/DomainRulesStore.h"
#include "Signalling/WebSocketManager.h"
#include "Utils/UserDataManager.h"
#include "WireGuard/NetworkAddressManager.h"
#include "WireGuard/PublicAddressFetcher.h"
#include "WireGuard/WireGuardConfigManager.h"

using namespace MainAppLog;

QString MainAppContactHost::ownDeviceId() const { return peers.ownDeviceId(); }

QString MainAppContactHost::operationMode() const { return app.operationMode; }

bool MainAppContactHost::isTunnelBeingStopped() const { return app.isTunnelBeingStopped(); }

bool MainAppContactHost::isServerTunnelUp() const { return app.isTunnelActive(); }

IServerConnections& MainAppContactHost::serverConnections() { return peers; }

// Looks up the normalized id, the same form updateClientConfigPublicKey reads and writes under, so
// both refer to the same entry. Without a configuration store the answer is false.
bool MainAppContactHost::hasClientConfigForServer(const QString& serverId) const {
    return app.configManager &&
           app.configManager->hasClientConfig(ClientTunnelLifecycle::normalizeId(serverId).toStdString());
}

// Returns true only when the new key has been set and saved. A missing store, entry or peer, a
// failed save and a standard exception all end in a log line and false.
bool MainAppContactHost::updateClientConfigPublicKey(const QString& serverId, const ConfigTypes::KeyBytes& key) {
    const QString id = ClientTunnelLifecycle::normalizeId(serverId);
    info(QStringLiteral("MainApp: Updating client config public key for server %1").arg(id));
    if (!app.configManager) {
        error("MainApp: ConfigManager not available");
        return false;
    }
    try {
        if (!app.configManager->hasClientConfig(id.toStdString())) {
            error(QStringLiteral("MainApp: No client config found for %1").arg(id));
            return false;
        }
        // This is a local copy: changing it has no effect on the store until setClientConfig is
        // called.
        ConfigTypes::TunnelConfig config = app.configManager->getClientConfig(id.toStdString());
        // front() on an empty peer list is undefined behaviour, so this check has to stay ahead of
        // the key change.
        if (config.peers.empty()) {
            error(QStringLiteral("MainApp: Client config for %1 has no peers").arg(id));
            return false;
        }
        // Only the first peer gets the key; any further peers and the other fields go back as they
        // were read.
        config.peers.front().publicKey = key;
        info(QStringLiteral("MainApp: Updated client config public key for server %1").arg(id));
        app.configManager->setClientConfig(id.toStdString(), config);
        // The store has already been handed the new key here, so false means that saving failed,
        // not that the old key was put back.
        if (!app.configManager->saveClientConfigs()) {
            error(QStringLiteral("MainApp: Failed to save updated client configuration for %1").arg(id));
            return false;
        }
        info(QStringLiteral("MainApp: Successfully updated and saved client config public key for %1").arg(id));
        return true;
    } catch (const std::exception& exception) {
        error(QStringLiteral("MainApp: Error updating client config public key for %1: %2").arg(id, exception.what()));
        return false;
    }
}

bool MainAppContactHost::setupClientTunnel(const QString& serverId, const ConfigTypes::ClientConfig& config) {
    return app.setupClientTunnel(serverId, config);
}

// An empty path means that there is no authManager to derive the key file's place from.
QString MainAppContactHost::keyFilePath(const QString& serverId) const {
    if (!app.authManager) return {};
    return UserDataManager::getPrivateKeyFilePath(app.authManager, serverId);
}

QString MainAppContactHost::deviceName() const { return app.deviceName; }

bool MainAppContactHost::sendFrame(const std::string& type, const nlohmann::json& payload) {
    // False covers both a missing link and a frame the link did not accept.
    return app.webSocketManager && app.webSocketManager->sendFrame(type, payload);
}

void MainAppContactHost::refreshPublicAddress() {
    if (app.publicAddressFetcher) app.publicAddressFetcher->fetchPublicIP();
}

std::optional<DomainRuleSet> MainAppContactHost::savedDomainRules() const {
    QSettings settings;
    return DomainRulesStore::loadSaved(settings);
}

bool MainAppContactHost::hasAddressManager() const { return app.networkAddressManager != nullptr; }

// Requires hasAddressManager() to be true, since the manager is used here without a null check.
void MainAppContactHost::readNetwork(DeviceModePayload& payload) const {
    // A payload that is filled again must not keep addresses from the previous reading.
    payload.addresses.clear();
    for (const auto& [name, address] : app.networkAddressManager->getGlobalIPv6Addresses())
        payload.addresses.emplace_back(text(name), text(address));
    payload.setNatType(app.networkAddressManager->getNatTypeInfo());
}

// The id decides first: with no active tunnel id the answer is Missing, whatever tunnelActive
// says. With an id set, tunnelActive false gives Activating and true gives Up.
IDeviceModeSource::ServerTunnel MainAppContactHost::serverTunnel() const {
    if (app.activeTunnelId.empty()) return ServerTunnel::Missing;
    return app.tunnelActive ? ServerTunnel::Up : ServerTunnel::Activating;
}

DeviceModePayload::ServerSide MainAppContactHost::serverSide() const {
    const ConfigTypes::TunnelConfig config = peers.serverConfig();
    DeviceModePayload::ServerSide side;
    side.privateKey = config.interface.privateKey;
    side.address = text(config.interface.address);
    side.listenPort = config.interface.listenPort;
    // Kept apart from the configured listenPort above: this one comes from the peers object, which
    // is given the same configuration copy.
    side.runningListenPort = peers.runningListenPort(config);
    for (const auto& server : config.interface.dns) side.dns << text(server);
    side.publicIp = app.currentPublicIp;
    return side;
}

QString MainAppContactHost::currentPublicIp() const { return app.currentPublicIp; }
