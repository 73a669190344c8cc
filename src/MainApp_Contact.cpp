/*
 * Carries a client connection from the request to its end, and announces this device's mode and
 * public address. A server with a stored configuration goes straight to the ladder; otherwise its
 * id waits in requestedServers until onConnectionRequestResult gets the grant. knownServers,
 * replaced at the end of onServersUpdated, is the list in which servers are looked up. Addresses
 * pass through onPublicAddress to announceServerIfChanged, and deviceModeUpdateDeferred marks an
 * announcement that must wait for a link that is connected but not ready.
 */
#include "ClientTunnel/ClientTunnelLifecycle.h"
#include "Connection/ClientConnectionManager.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "Signalling/ContactHandler.h"
#include "Signalling/WebSocketManager.h"
#include "WireGuard/GatewayAnswer.h"
#include "WireGuard/PublicAddressFetcher.h"
#include "WireGuard/WireGuardConfigManager.h"

using namespace MainAppLog;

namespace {

// Brings a listed server's UUID into the same form as the ids that arrive as text. Lookups compare
// these strings directly, so an id that skipped normalizeId could miss its server.
QString serverKey(const Server& server) {
    return ClientTunnelLifecycle::normalizeId(server.id.toString(QUuid::WithoutBraces));
}

}  // namespace

// Expects an id that is already normalized. The result is a copy, so it stays valid when
// onServersUpdated replaces the list.
std::optional<Server> MainApp::listedServer(const QString& serverId) const {
    const auto listed = std::find_if(knownServers.begin(), knownServers.end(),
                                     [&](const Server& server) { return serverKey(server) == serverId; });
    if (listed == knownServers.end()) return std::nullopt;
    return *listed;
}

// A server that has not granted this device a client configuration yet is asked first; the ladder starts on
// the grant. With a configuration the ladder starts at once.
MainApp::ConnectRefusal MainApp::connectToServer(const QString& serverId) {
    const QString id = ClientTunnelLifecycle::normalizeId(serverId);
    if (operationMode == "server") {
        warning(QStringLiteral("MainApp: Not connecting to %1: this device is a server").arg(id));
        return ConnectRefusal::ServerMode;
    }
    const auto server = listedServer(id);
    if (!server) {
        warning(QStringLiteral("MainApp: Not connecting to %1: it is not one of the listed servers").arg(id));
        return ConnectRefusal::NotListed;
    }
    const bool hasConfig = hasClientConfigForServer(id);
    // Checked before anything is stopped: a request that cannot be sent leaves the running tunnel alone.
    if (!hasConfig && (!webSocketManager || !webSocketManager->isReadyForMessages())) {
        warning(QStringLiteral("MainApp: Not connecting to %1: the link to the web service is not up").arg(id));
        return ConnectRefusal::ServiceLinkDown;
    }
    // Only a different server is disconnected first; asking again for the active one leaves its
    // connection to the manager.
    if (!activeServerId.isEmpty() && activeServerId != id)
        clientConnectionManager->disconnectFromServer(activeServerId);
    if (hasConfig) {
        // None says the attempt was handed over, not that it succeeded. The result comes later
        // through the manager's signals.
        clientConnectionManager->connectToServer(*server);
        return ConnectRefusal::None;
    }
    // The id is noted before the request goes out, because onConnectionRequestResult starts the
    // ladder only for ids it finds here.
    if (!requestedServers.contains(id)) requestedServers << id;
    info(QStringLiteral("MainApp: Asking server %1 for a connection").arg(id));
    contactHandler->sendConnectionRequest(id);
    return ConnectRefusal::None;
}

bool MainApp::disconnectFromServer() {
    // Forgetting the pending requests makes a grant that arrives later count as unwanted, so it
    // cannot start a connection after the person has disconnected.
    requestedServers.clear();
    // The active tunnel is the first choice for the disconnect below. Only when there is none does
    // the first connecting server take its place, while the loop cancels every listed attempt that
    // is still connecting.
    QString id = clientTunnelLifecycle->activeTunnelId();
    for (const Server& server : knownServers) {
        const QString key = serverKey(server);
        if (clientConnectionManager->getConnectionState(key) == ConnectionState::Connecting) {
            clientConnectionManager->cancelConnection(key);
            if (id.isEmpty()) id = key;
        }
    }
    if (id.isEmpty()) {
        info("MainApp: No client tunnel to disconnect");
        return false;
    }
    clientConnectionManager->disconnectFromServer(id);
    return true;
}

// Narrower than disconnectFromServer: established connections and pending requests are left as
// they are.
void MainApp::cancelClientAttempts() {
    if (!clientConnectionManager) return;
    for (const Server& server : knownServers)
        if (clientConnectionManager->getConnectionState(serverKey(server)) == ConnectionState::Connecting)
            clientConnectionManager->cancelConnection(serverKey(server));
}

// Makes sure stopped is passed on or called whichever way the connection ends. If the manager does
// not take the loss over, the attempt is cancelled and the tunnel stopped directly; if that finds
// nothing to stop either, stopped is called here, so the caller's cleanup still happens.
void MainApp::endClientConnection(const QString& serverId, const QString& reason,
                                  ClientConnectionManager::LossCause cause, std::function<void()> stopped) {
    if (clientConnectionManager &&
        clientConnectionManager->handleConnectionLostAndStop(serverId, reason, cause, stopped))
        return;
    if (clientConnectionManager) clientConnectionManager->cancelConnection(serverId);
    if (!stopClientTunnel(serverId, stopped) && stopped) stopped();
}

void MainApp::onConnectionRequestResult(const QString& serverId, bool accepted, const QString& message) {
    const QString id = ClientTunnelLifecycle::normalizeId(serverId);
    // The id is removed before the answer is examined, so a refusal ends the wait too and a
    // repeated grant finds nothing to start.
    const bool wanted = requestedServers.removeAll(id) > 0;
    if (!accepted) {
        warning(QStringLiteral("MainApp: Server %1 did not grant the connection: %2").arg(id, message));
        return;
    }
    if (!wanted) {
        info(QStringLiteral("MainApp: Server %1 granted a connection no one waits for now; not starting it").arg(id));
        return;
    }
    // Looked up again, since the server list may have been replaced while the request was under
    // way.
    const auto server = listedServer(id);
    if (!server) {
        warning(QStringLiteral("MainApp: Server %1 granted a connection but is no longer listed").arg(id));
        return;
    }
    clientConnectionManager->connectToServer(*server);
}

void MainApp::onServersUpdated(const std::vector<Server>& servers) {
    for (const Server& server : servers) {
        const QString id = serverKey(server);
        const auto before = std::find_if(knownServers.begin(), knownServers.end(),
                                         [&](const Server& known) { return serverKey(known) == id; });
        // Only the change from client to non-client counts as dropped. A server seen for the first
        // time, or one that was not serving this device before, does not match. One with a pending
        // request is skipped below, as its grant is still awaited.
        const bool dropped = before != knownServers.end() && before->isClientOf && !server.isClientOf;
        if (!dropped || requestedServers.contains(id)) continue;
        info(QStringLiteral("MainApp: Server %1 no longer has this device as its client; its tunnel goes").arg(id));
        clientTunnels.erase(id);
        // The tunnel configuration is removed in the callback and not here, so it remains
        // available until the stop is done.
        endClientConnection(id, QStringLiteral("the server no longer has this device as its client"),
                            ClientConnectionManager::LossCause::DroppedByServer, [this, id] {
                                if (configManager) configManager->removeTunnelConfig(id.toStdString());
                            });
    }
    // The old list is replaced last because the loop compares each server with its former entry.
    knownServers = servers;
}

void MainApp::publishDeviceMode() {
    if (!webSocketManager || !webSocketManager->isReadyForMessages()) {
        // A link that is checking its path after a network change is still the same link: the update waits for it.
        deviceModeUpdateDeferred =
            webSocketManager && webSocketManager->connectionState() == WebSocketManager::Connected;
        // A link that is down announces the mode itself once it is up again.
        if (!deviceModeUpdateDeferred)
            error("WebSocket: Cannot send VPN_DEVICE_MODE_UPDATE, WebSocket is not connected");
        return;
    }
    deviceModeUpdateDeferred = false;
    contactHandler->announcer().sendDeviceModeUpdate(operationMode);
    // Asked for only while no address is known, so repeated announcements do not fetch it again.
    if (operationMode == "server" && currentPublicIp.isEmpty() && publicAddressFetcher)
        publicAddressFetcher->fetchPublicIP();
}

// The echo and the gateway write the one address, whichever answers last; but a gateway behind a second NAT names
// an address no client can reach, which must not replace a reachable one.
void MainApp::onGatewayAddress(const QString& ip) {
    const auto unreachable = [](const QString& address) {
        return WireGuard::GatewayAnswer::isPrivateIPv4(address.toStdString());
    };
    // A private address is turned away only when a public one is already held. With no address
    // yet, or with another private one, it is accepted as the best known so far.
    if (unreachable(ip) && !currentPublicIp.isEmpty() && !unreachable(currentPublicIp)) {
        info(QStringLiteral("MainApp: The gateway's external address %1 is a private one (a second NAT); the public "
                            "address stays %2")
                 .arg(ip, currentPublicIp));
        return;
    }
    onPublicAddress(ip);
}

void MainApp::onPublicAddress(const QString& ip) {
    if (ip != currentPublicIp) {
        info(QStringLiteral("MainApp: Public address is now %1").arg(ip));
        currentPublicIp = ip;
        setKnownPublicIp(ip.toStdString());
        emit publicIPUpdated(ip);
    }
    // Runs for an unchanged address too; sendDeviceModeUpdateIfChanged is the call that decides
    // whether there is news to send.
    announceServerIfChanged();
}

// Clients have no address to announce. When the link is not ready, the flag is set only if it is
// still connected, by the same rule as in publishDeviceMode.
void MainApp::announceServerIfChanged() {
    if (operationMode != "server" || !webSocketManager) return;
    if (webSocketManager->isReadyForMessages())
        contactHandler->announcer().sendDeviceModeUpdateIfChanged(QStringLiteral("server"));
    else
        deviceModeUpdateDeferred = webSocketManager->connectionState() == WebSocketManager::Connected;
}
