#include "ClientTunnel/ClientTunnelLifecycle.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "Signalling/ContactHandler.h"
#include "Signalling/WebSocketManager.h"
#include "WireGuard/PublicAddressFetcher.h"
#include "WireGuard/WireGuardConfigManager.h"

using namespace MainAppLog;

namespace {

QString serverKey(const Server& server) {
    return ClientTunnelLifecycle::normalizeId(server.id.toString(QUuid::WithoutBraces));
}

// Where the server said clients reach it; nothing while it has announced no public address.
std::optional<std::string> announcedEndpoint(const Server& server) {
    if (!server.endpoint.isEmpty() && !server.endpoint.startsWith(':')) return server.endpoint.toStdString();
    if (!server.publicIp.isEmpty() && server.listeningPort)
        return (server.publicIp + ':' + QString::number(*server.listeningPort)).toStdString();
    return std::nullopt;
}

}  // namespace

void MainApp::connectToServer(const QString& serverId) {
    const QString id = ClientTunnelLifecycle::normalizeId(serverId);
    if (operationMode == "server") {
        warning(QStringLiteral("MainApp: Not connecting to %1: this device is a server").arg(id));
        return;
    }
    if (!webSocketManager || !webSocketManager->isReadyForMessages()) {
        warning(QStringLiteral("MainApp: Not connecting to %1: the link to the web service is not up").arg(id));
        return;
    }
    if (!activeServerId.isEmpty() && activeServerId != id) stopClientTunnel(activeServerId);
    if (!requestedServers.contains(id)) requestedServers << id;
    info(QStringLiteral("MainApp: Asking server %1 for a connection").arg(id));
    contactHandler->sendConnectionRequest(id);
}

bool MainApp::disconnectFromServer() {
    requestedServers.clear();
    const QString id = clientTunnelLifecycle->activeTunnelId();
    if (id.isEmpty()) {
        info("MainApp: No client tunnel to disconnect");
        return false;
    }
    return stopClientTunnel(id);
}

void MainApp::onConnectionRequestResult(const QString& serverId, bool accepted, const QString& message) {
    const QString id = ClientTunnelLifecycle::normalizeId(serverId);
    const bool wanted = requestedServers.removeAll(id) > 0;
    if (!accepted) {
        warning(QStringLiteral("MainApp: Server %1 did not grant the connection: %2").arg(id, message));
        return;
    }
    if (!wanted) {
        info(QStringLiteral("MainApp: Server %1 granted a connection no one waits for now; not starting it").arg(id));
        return;
    }
    try {
        ConfigTypes::TunnelConfig config = configManager->getClientConfig(id.toStdString());
        if (!config.peers.empty() && !config.peers.front().endpoint) {
            const auto listed = std::find_if(knownServers.begin(), knownServers.end(),
                                             [&](const Server& server) { return serverKey(server) == id; });
            if (listed != knownServers.end()) {
                if (const auto endpoint = announcedEndpoint(*listed)) {
                    info(QStringLiteral("MainApp: Using the endpoint %1 that server %2 announced")
                             .arg(text(*endpoint), id));
                    config.peers.front().endpoint = endpoint;
                    configManager->setTunnelConfig(id.toStdString(), config);
                }
            }
        }
    } catch (const std::exception& exception) {
        error(QStringLiteral("MainApp: Client configuration for %1 unreadable: %2").arg(id, exception.what()));
        return;
    }
    startClientTunnel(id);
}

void MainApp::onServersUpdated(const std::vector<Server>& servers) {
    for (const Server& server : servers) {
        const QString id = serverKey(server);
        const auto before = std::find_if(knownServers.begin(), knownServers.end(),
                                         [&](const Server& known) { return serverKey(known) == id; });
        const bool dropped = before != knownServers.end() && before->isClientOf && !server.isClientOf;
        if (!dropped || requestedServers.contains(id)) continue;
        info(QStringLiteral("MainApp: Server %1 no longer has this device as its client; its tunnel goes").arg(id));
        clientTunnels.erase(id);
        clientTunnelLifecycle->stopClientTunnel(id, [this, id] {
            if (configManager) configManager->removeTunnelConfig(id.toStdString());
        });
    }
    knownServers = servers;
}

void MainApp::publishDeviceMode() {
    if (!webSocketManager || !webSocketManager->isReadyForMessages()) return;
    contactHandler->announcer().sendDeviceModeUpdate(operationMode);
    if (operationMode == "server" && currentPublicIp.isEmpty() && publicAddressFetcher)
        publicAddressFetcher->fetchPublicIP();
}

void MainApp::onPublicAddress(const QString& ip) {
    if (ip != currentPublicIp) {
        info(QStringLiteral("MainApp: Public address is now %1").arg(ip));
        currentPublicIp = ip;
        emit publicIPUpdated(ip);
    }
    if (operationMode == "server" && webSocketManager && webSocketManager->isReadyForMessages())
        contactHandler->announcer().sendDeviceModeUpdateIfChanged(QStringLiteral("server"));
}
