// The client's connection ladder inside the application object: its engine and hosts, the endpoint updates
// it asks for and the tunnel state a NAT traversal takes down and brings back.
#include <QSettings>

#include "Analytics/QuillmereAnalyticsManager.h"
#include "ClientTunnel/ClientTunnelLifecycle.h"
#include "Connection/ClientConnectionManager.h"
#include "Connection/NatTraversalEngine.h"
#include "Connection/RendezvousConnectionSignalling.h"
#include "ISession.h"
#include "MainApp.h"
#include "MainAppConnectionHost.h"
#include "MainAppLog.h"
#include "MainAppNatTraversalHost.h"
#include "MainAppRendezvousHost.h"
#include "MainAppServerPeers.h"
#include "Signalling/ContactHandler.h"
#include "Signalling/LinkClock.h"
#include "Signalling/NatTraversalRendezvous.h"
#include "Signalling/RelayRequests.h"
#include "Signalling/WebSocketManager.h"
#include "Utils/DeploymentSettings.h"
#include "WireGuard/IWireGuardWrapper.h"
#include "WireGuard/NatTraversalManager.h"
#include "WireGuard/WireGuardConfigManager.h"

using namespace MainAppLog;

namespace {

// The NAT keep-alive only has to leave through the NAT, towards a destination that exists and ignores it.
std::pair<QString, int> keepAliveTarget() {
    // The split is at the last colon, so a host that itself contains colons stays whole: "host:9"
    // gives {"host", 9}. Without a colon lastIndexOf returns -1, and both left(-1) and mid(0) then
    // yield the whole text. A port that is not a number becomes 0, as toInt reports failure that
    // way.
    const QString target = DeploymentSettings::instance().natKeepAliveTarget();
    const qsizetype colon = target.lastIndexOf(':');
    return {target.left(colon), target.mid(colon + 1).toInt()};
}

}  // namespace

// Builds the ladder from the bottom up, because each object takes references or raw pointers to
// the ones made before it. Moving a construction above something it dereferences would bind a
// reference through a null pointer. tearDownConnectionLadder takes the same objects down from the
// top.
void MainApp::setUpConnectionLadder() {
    // A clock supplied by the environment wins over the system clock. The member keeps it alive,
    // as the connection manager is given only a reference to it.
    ladderClock = environment.timerClock ? environment.timerClock : std::make_shared<SystemLinkClock>();
    natTraversalHost = std::make_unique<MainAppNatTraversalHost>(*this);
    // Without a traversal manager there is no engine and natTraversalEngine stays null, while the
    // rest of the ladder is still built.
    if (natTraversalManager) {
        natTraversalManager->setHost(natTraversalHost.get());
        const auto [host, port] = keepAliveTarget();
        natTraversalEngine = std::make_unique<NatTraversalEngine>(*natTraversalManager, host, port);
    }
    rendezvousHost = std::make_unique<MainAppRendezvousHost>(*this);
    natRendezvous = std::make_unique<NatTraversalRendezvous>(*rendezvousHost);
    relayRequests = std::make_unique<RelayRequests>(*rendezvousHost);
    // The contact handler receives plain pointers and owns neither object, which is why the
    // teardown clears them before destroying the two.
    contactHandler->attachTraversal(natRendezvous.get(), relayRequests.get());
    // Readiness is passed as a function that looks at webSocketManager on each call, so a link
    // that comes up later, or is not there at all, is judged as it stands at that moment.
    connectionSignalling = std::make_unique<RendezvousConnectionSignalling>(
        *natRendezvous, *relayRequests, [this] { return webSocketManager && webSocketManager->isReadyForMessages(); });
    connectionHost = std::make_unique<MainAppConnectionHost>(*this);
    clientConnectionManager = std::make_unique<ClientConnectionManager>(*connectionHost, *ladderClock);
    sessionAnalytics = std::make_unique<Quillmere::Analytics::SessionAnalytics>(
        Quillmere::Analytics::QuillmereAnalyticsManager::instance(), authManager);
    clientConnectionManager->setSessionServices(connectionHost.get(), sessionAnalytics.get());
    // The connection manager is the receiver here, so Qt drops this connection when the manager is
    // destroyed and the teardown needs no disconnect.
    connect(this, &MainApp::tunnelRxBytesReady, clientConnectionManager.get(),
            &ClientConnectionManager::onTunnelRxBytesReady);
    connect(relayRequests.get(), &RelayRequests::proxyEndpointReceived, clientConnectionManager.get(),
            &ClientConnectionManager::onProxyEndpointReceived);
    // This is the server's side of the ladder: a client that got through is recorded with the
    // endpoint it uses and the method that opened the path. The traversal handler below does the
    // same with the other method.
    connect(relayRequests.get(), &RelayRequests::clientRelayEstablished, this,
            [this](const QString& clientId, const QString& endpoint) {
                info(QStringLiteral("MainApp: Client %1 now reaches this server through the relay").arg(clientId));
                serverPeers->recordOpenedPath(clientId, endpoint, ConfigTypes::OpenedPath::Method::Relay);
            });
    connect(natRendezvous.get(), &NatTraversalRendezvous::clientTraversalAnswered, this,
            [this](const QString& clientId, const QString& endpoint) {
                serverPeers->recordOpenedPath(clientId, endpoint, ConfigTypes::OpenedPath::Method::NatTraversal);
            });
    connect(clientConnectionManager.get(), &ClientConnectionManager::connectionCompleted, this,
            [](const QString& serverId, bool success, const QString& message, ConnectionPhase phase) {
                info(QStringLiteral("MainApp: Connection to %1 %2 (%3): %4")
                         .arg(serverId, success ? "completed" : "ended", ClientConnectionManager::phaseToString(phase),
                              message));
            });
    // A mode switch is an expected end and is logged as information. Other causes, such as being
    // dropped by the server, are logged as warnings.
    connect(
        clientConnectionManager.get(), &ClientConnectionManager::connectionLost, this,
        [](const QString& serverId, const Server&, const QString& reason, ClientConnectionManager::LossCause cause) {
            if (cause == ClientConnectionManager::LossCause::ModeSwitch)
                info(QStringLiteral("MainApp: Connection to %1 ended: %2").arg(serverId, reason));
            else
                warning(QStringLiteral("MainApp: Connection to %1 lost: %2").arg(serverId, reason));
        });
    // This is a second handler on connectionCompleted. Qt runs handlers in the order they were
    // connected, so the result is logged before the service is released. Health checks start only
    // on success; a failed attempt stops any that still run for that server.
    connect(clientConnectionManager.get(), &ClientConnectionManager::connectionCompleted, this,
            [this](const QString& serverId, bool success) {
                releaseServiceAfterAttempt(serverId, success);
                if (success) return startClientHealthChecks(serverId);
                clientHealthChecks.stopFor(serverId);
            });
    connect(clientConnectionManager.get(), &ClientConnectionManager::connectionLost, &clientHealthChecks,
            &ClientHealthChecks::stopFor);
}

// Needs the connection manager, so a call before setUpConnectionLadder or after the teardown does
// nothing. When the environment gives no service endpoints, the resolver is still passed on, with
// an empty host.
void MainApp::armDnsCheck() {
    if (!clientConnectionManager) return;
    const auto endpoints = environment.serviceEndpoints ? environment.serviceEndpoints() : std::nullopt;
    clientConnectionManager->setDnsCheck(environment.dnsCheckResolver,
                                         endpoints ? endpoints->base().host() : QString());
}

void MainApp::tearDownConnectionLadder() {
    // The engine goes first: everything else is what it calls.
    clientHealthChecks.stop();
    // The manager holds references to the connection host and the clock, and a pointer to the host
    // for session services. It has to go before the host is destroyed in the next step.
    clientConnectionManager.reset();
    connectionHost.reset();
    connectionSignalling.reset();
    // The handler would otherwise keep pointers to the two objects destroyed right after this.
    if (contactHandler) contactHandler->attachTraversal(nullptr, nullptr);
    relayRequests.reset();
    natRendezvous.reset();
    rendezvousHost.reset();
    natTraversalEngine.reset();
    // The traversal manager is not destroyed here and goes on without a host, so its pointer is
    // cleared while the host still exists.
    if (natTraversalManager) natTraversalManager->setHost(nullptr);
    natTraversalHost.reset();
}

ClientConnectionManager* MainApp::getClientConnectionManager() const { return clientConnectionManager.get(); }

// Wider than isNatTraversalUnderWay: a connection attempt that is still connecting counts as well,
// even when no traversal runs. Either manager may be null and then counts as inactive.
bool MainApp::isConnectionOrTraversalActive() const {
    return (natTraversalManager && natTraversalManager->isNatTraversalActive()) ||
           (clientConnectionManager && clientConnectionManager->hasConnectingAttempt());
}

// Changes the stored tunnel configuration only: the wrapper is not called, so nothing here touches
// a running tunnel. True means the changed configuration was handed back to the config manager; a
// missing configuration, an empty peer list or an exception gives false.
bool MainApp::updateServerEndpoint(const QString& serverId, const QString& endpoint) {
    const QString id = ClientTunnelLifecycle::normalizeId(serverId);
    info(QStringLiteral("MainApp: Updating server endpoint for tunnel %1 to %2").arg(id, endpoint));
    info(QStringLiteral("MainApp: Updating peer endpoint for tunnel %1, peer index 0 to %2").arg(id, endpoint));
    if (!configManager) {
        error("MainApp: Config manager not available");
        return false;
    }
    try {
        if (!configManager->hasTunnelConfig(id.toStdString())) {
            warning(QStringLiteral("MainApp: Cannot update peer endpoint - no tunnel config exists for %1").arg(id));
            return false;
        }
        // The edit is made on a copy and handed back whole, so a failure before setTunnelConfig
        // leaves the stored configuration as it was.
        ConfigTypes::TunnelConfig config = configManager->copyTunnelConfig(id.toStdString());
        if (config.peers.empty()) {
            error(QStringLiteral("MainApp: Invalid peer index 0 for tunnel %1 (has 0 peers)").arg(id));
            return false;
        }
        config.peers.front().endpoint = endpoint.toStdString();
        configManager->setTunnelConfig(id.toStdString(), config);
        info(QStringLiteral("MainApp: Successfully updated peer endpoint for tunnel %1").arg(id));
        return true;
    } catch (const std::exception& exception) {
        error(QStringLiteral("MainApp: Failed to update peer endpoint: %1").arg(exception.what()));
        return false;
    }
}

// The return value and done divide the answer between them. False means a check or the save failed
// and done is not called. True means only that the live update was queued; whether it worked
// arrives later through done.
bool MainApp::updateTunnelEndpointForConnection(const Server& server, const QString& endpoint, int keepaliveSeconds,
                                                int listenPort, std::function<void(bool, const QString&)> done) {
    info(QStringLiteral("MainApp: Updating tunnel endpoint for connection to %1: %2 (keepalive: %3)")
             .arg(server.name, endpoint)
             .arg(keepaliveSeconds));
    const QString id = ClientTunnelLifecycle::normalizeId(server.id.toString(QUuid::WithoutBraces));
    // Two ids are in play from here on: the normalized server id is the key of the stored
    // configurations, while the tunnel id found under it names the live tunnel to the wrapper.
    const auto tunnel = clientTunnels.find(id);
    if (tunnel == clientTunnels.end()) {
        error(QStringLiteral("MainApp: No client tunnel found for server %1").arg(id));
        return false;
    }
    const QString tunnelId = tunnel->second;
    info(QStringLiteral("MainApp: Found client tunnel %1 for server %2").arg(tunnelId, id));
    if (!configManager) {
        error("MainApp: ConfigManager not available");
        return false;
    }
    if (!configManager->hasClientConfig(id.toStdString())) {
        error(QStringLiteral("MainApp: No client config found for %1").arg(id));
        return false;
    }
    ConfigTypes::TunnelConfig config = configManager->getClientConfig(id.toStdString());
    if (!config.peers.empty()) {
        config.peers.front().endpoint = endpoint.toStdString();
        config.peers.front().persistentKeepalive = keepaliveSeconds;
        info(QStringLiteral("MainApp: Updated client config endpoint to %1 with keepalive %2")
                 .arg(endpoint)
                 .arg(keepaliveSeconds));
    }
    // Only the host part is routed, so the port is cut off at the last colon: "host:51820" gives
    // "host". An endpoint without a colon is passed as it is.
    routeServerAtEndpoint(tunnelId, endpoint.contains(':') ? endpoint.left(endpoint.lastIndexOf(':')) : endpoint);
    // Zero or a negative number means no port was asked for, and the one already in the
    // configuration stays.
    if (listenPort > 0) {
        config.interface.listenPort = listenPort;
        info(QStringLiteral("MainApp: Forcing client listen port to %1 for NAT traversal").arg(listenPort));
    }
    if (!wireGuardWrapper) {
        error("MainApp: WireGuard wrapper not available");
        return false;
    }
    // The configuration is stored and saved before the live update is tried. If that update is
    // refused, startTunnelWithNewEndpoint gets nothing but the id, so the new endpoint must
    // already be in place by then.
    configManager->setClientConfig(id.toStdString(), config);
    configManager->setTunnelConfig(id.toStdString(), config);
    if (!configManager->saveClientConfigs()) {
        error(QStringLiteral("MainApp: Failed to save updated tunnel configuration for %1").arg(id));
        return false;
    }
    // The live update is a helper round trip: it runs off the GUI thread, and its answer, or the fresh start
    // that replaces a refused update, is reported through done.
    struct Outcome {
        bool updated = false;
        std::string error;
    };
    // The worker writes the outcome and the completion reads it. Shared ownership keeps it alive
    // for whichever of the two is released last, after this method has returned.
    auto outcome = std::make_shared<Outcome>();
    WireGuard::IWireGuardWrapper* wrapper = wireGuardWrapper.get();
    runInBackground(
        [wrapper, outcome, tunnel = tunnelId.toStdString(), peerEndpoint = endpoint.toStdString(), keepaliveSeconds] {
            // Peer 0 is the same peer as config.peers.front() above, so the live tunnel and the
            // stored configuration change together.
            outcome->updated = wrapper->updatePeerEndpoint(tunnel, 0, peerEndpoint, keepaliveSeconds);
            // The error is read on the same worker directly after the failed call, and carried
            // back as text for the completion to log.
            if (!outcome->updated) outcome->error = wrapper->getLastError();
        },
        [this, outcome, tunnelId, id, done = std::move(done)]() mutable {
            if (outcome->updated) {
                info(QStringLiteral("MainApp: Successfully updated tunnel endpoint for %1").arg(tunnelId));
                if (done) done(true, {});
                return;
            }
            error(QStringLiteral("MainApp: Failed to update tunnel endpoint for %1: %2")
                      .arg(tunnelId, text(outcome->error)));
            info(QStringLiteral(
                     "MainApp: Tunnel endpoint update failed, attempting to start tunnel with new configuration for %1")
                     .arg(id));
            // done moves on to the fresh start and is not called here, so a refused update is not
            // reported as a failure while the start may still succeed. The move is why the lambda
            // is mutable.
            startTunnelWithNewEndpoint(id, std::move(done));
        });
    return true;
}

// Passes done to startClientTunnel and never calls it itself, so the caller is not answered twice.
void MainApp::startTunnelWithNewEndpoint(const QString& id, std::function<void(bool, const QString&)> done) {
    if (startClientTunnel(id, done)) {
        info(QStringLiteral("MainApp: Started tunnel with new configuration for %1; it comes up asynchronously")
                 .arg(id));
        return;
    }
    // The refused start has answered done already.
    error(QStringLiteral("MainApp: Failed to start tunnel with new configuration for %1").arg(id));
}

// Counterpart of markTunnelInactiveForNatTraversal. Client tunnels are left to the lifecycle
// object; for a server tunnel the id, the flag and the status signal are handled here. An empty id
// is refused for both kinds, since there would be no tunnel to name as active.
void MainApp::markTunnelActiveAfterNatTraversal(const QString& tunnelId, bool clientTunnel) {
    const QString id = ClientTunnelLifecycle::normalizeId(tunnelId);
    info(QStringLiteral("MainApp: Marking tunnel %1 active after NAT traversal (client=%2)")
             .arg(id.isEmpty() ? QStringLiteral("<unknown>") : id, clientTunnel ? "true" : "false"));
    if (id.isEmpty()) {
        warning("MainApp: markTunnelActiveAfterNatTraversal called with empty tunnelId");
        return;
    }
    if (clientTunnel) {
        clientTunnelLifecycle->markActiveAfterNatTraversal(id);
        return;
    }
    // The id and the flag are set before the signal, so a directly connected handler already sees
    // the new state.
    activeTunnelId = id.toStdString();
    tunnelActive = true;
    emit tunnelStatusChanged("Active");
}

void MainApp::markTunnelInactiveForNatTraversal(const QString& tunnelId, bool clientTunnel) {
    const QString id = ClientTunnelLifecycle::normalizeId(tunnelId);
    info(QStringLiteral("MainApp: Marking tunnel %1 inactive for NAT traversal (client=%2)")
             .arg(id.isEmpty() ? QStringLiteral("<unknown>") : id, clientTunnel ? "true" : "false"));
    if (clientTunnel) {
        clientTunnelLifecycle->markInactiveForNatTraversal(id);
        return;
    }
    // The active id is cleared only if it is the tunnel being taken down. The flag and the status
    // change in either case, so an empty id still ends in "Disconnected".
    if (!id.isEmpty() && id.toStdString() == activeTunnelId) activeTunnelId.clear();
    tunnelActive = false;
    emit tunnelStatusChanged("Disconnected");
}
