/*
 * Forwards what the connection ladder asks for to MainApp, or to a part MainApp holds: the server
 * peers, the client tunnel lifecycle, the NAT-traversal engine and the signalling link. It keeps
 * no state of its own between calls. Requests that end later take a callback, which is moved on to
 * MainApp; only startClientTunnel wraps it, so that a refused start is reported as well. While
 * serverPeers or clientTunnelLifecycle is missing, the methods that need them do nothing or answer
 * false or an empty id. Settings and local networks are read without MainApp.
 */
#include "MainAppConnectionHost.h"

#include <QSettings>

#include "ClientTunnel/ClientTunnelLifecycle.h"
#include "Connection/NatTraversalEngine.h"
#include "Connection/RendezvousConnectionSignalling.h"
#include "MainApp.h"
#include "MainAppServerPeers.h"
#include "Utils/NetworkUtils.h"

bool MainAppConnectionHost::hasClientConfigForServer(const QString& serverId) const {
    return app.hasClientConfigForServer(serverId);
}

bool MainAppConnectionHost::setupClientTunnel(const QString& serverId, const ConfigTypes::ClientConfig& config) {
    return app.setupClientTunnel(serverId, config);
}

// Note the swapped argument order: serverPeers takes the peer index first. Without serverPeers the
// association is dropped silently, as there is no result to report it in.
void MainAppConnectionHost::associateDeviceWithPeer(const QString& serverId, std::uint64_t peerIndex) {
    if (app.serverPeers) app.serverPeers->associateDeviceWithPeer(peerIndex, serverId);
}

bool MainAppConnectionHost::updateServerEndpoint(const QString& serverId, const QString& endpoint) {
    return app.updateServerEndpoint(serverId, endpoint);
}

// A start can fail in two ways, by a false return or through the callback, and the caller should
// see just one report. The flag is shared on the heap because the callback may run after this
// method has returned.
void MainAppConnectionHost::startClientTunnel(const QString& serverId, TunnelResult done) {
    // A start that was refused at once reports like one that failed later.
    auto answered = std::make_shared<bool>(false);
    // The lambda copies done instead of moving it, because the check after the call may still need
    // it.
    const bool started = app.startClientTunnel(serverId, [answered, done](bool ok, const QString& error) {
        *answered = true;
        done(ok, error);
    });
    // If the start returned false but the callback already ran with its own error, that error
    // stands. If it returned false and nobody called back, this line sends the generic message.
    if (!started && !*answered) done(false, QStringLiteral("The client tunnel could not be started"));
}

bool MainAppConnectionHost::stopClientTunnel(const QString& serverId, std::function<void()> done) {
    return app.stopClientTunnel(serverId, std::move(done));
}

bool MainAppConnectionHost::stopClientTunnelCounted(const QString& serverId,
                                                    std::function<void(std::optional<Traffic>)> done) {
    return app.stopClientTunnelCounted(serverId, std::move(done));
}

bool MainAppConnectionHost::isTunnelActive() const {
    return app.clientTunnelLifecycle && app.clientTunnelLifecycle->isTunnelActive();
}

// Empty while no lifecycle object exists, so callers need no separate null check.
QString MainAppConnectionHost::activeServerId() const {
    return app.clientTunnelLifecycle ? app.clientTunnelLifecycle->activeTunnelId() : QString();
}

void MainAppConnectionHost::activeTunnelListenPort(const QString& requester,
                                                   std::function<void(std::optional<int>)> done) {
    app.activeTunnelListenPort(requester, std::move(done));
}

void MainAppConnectionHost::getTunnelRxBytesAsync(const QString& serverId) { app.getTunnelRxBytesAsync(serverId); }

void MainAppConnectionHost::performStunRequestAsync(int localPort, StunResult done) {
    app.performStunRequestAsync(localPort, std::move(done));
}

bool MainAppConnectionHost::updateTunnelEndpointForConnection(const Server& server, const QString& endpoint,
                                                              int keepaliveSeconds, int listenPort, TunnelResult done) {
    return app.updateTunnelEndpointForConnection(server, endpoint, keepaliveSeconds, listenPort, std::move(done));
}

// A borrowed pointer that MainApp goes on owning. Callers must not delete it and have to expect
// null.
INatTraversalControl* MainAppConnectionHost::natTraversal() { return app.natTraversalEngine.get(); }

IConnectionSignalling* MainAppConnectionHost::signalling() { return app.connectionSignalling.get(); }

// A fresh QSettings is opened for each lookup, so it uses the application's default store. An
// unknown key gives an invalid QVariant, which the caller has to replace with its own default.
QVariant MainAppConnectionHost::setting(const QString& key) const { return QSettings().value(key); }

QList<IConnectionHost::LocalNetwork> MainAppConnectionHost::localNetworks() const {
    return NetworkUtils::getLocalNetworkInterfaces();
}

void MainAppConnectionHost::readClientTunnelLastHandshake(const QString& serverId, HandshakeRead done) {
    app.readClientTunnelLastHandshake(serverId, std::move(done));
}

ISessionCounters::Traffic MainAppConnectionHost::lastReadTraffic(const QString& serverId) {
    return app.lastReadTraffic(serverId);
}
