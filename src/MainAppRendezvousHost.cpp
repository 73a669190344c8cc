/*
 * Connects the rendezvous and relay handling to the parts of MainApp it needs: server peers, the
 * NAT-traversal manager, the contact host and the client's connection manager. Since these parts
 * may be absent, most methods check for theirs and answer with an empty, false or default value.
 * The exception is refreshServerMapping, which relies on a prior hasNatTraversalManager check.
 */
#include "MainAppRendezvousHost.h"

#include "Connection/ClientConnectionManager.h"
#include "MainApp.h"
#include "MainAppContactHost.h"
#include "MainAppServerPeers.h"
#include "WireGuard/NatTraversalManager.h"

QString MainAppRendezvousHost::ownDeviceId() const {
    return app.serverPeers ? app.serverPeers->ownDeviceId() : QString();
}

QString MainAppRendezvousHost::operationMode() const { return app.operationMode; }

// A tunnel that is going down no longer counts: tunnelActive true with a stop in progress gives
// false.
bool MainAppRendezvousHost::isActiveTunnelUp() const { return app.tunnelActive && !app.isTunnelBeingStopped(); }

void MainAppRendezvousHost::activeTunnelListenPort(const QString& requester,
                                                   std::function<void(std::optional<int>)> done) {
    app.activeTunnelListenPort(requester, std::move(done));
}

bool MainAppRendezvousHost::hasNatTraversalManager() const { return app.natTraversalManager != nullptr; }

// Requires hasNatTraversalManager() to be true; the manager is used without a check, and done
// would have no one to call it.
void MainAppRendezvousHost::refreshServerMapping(int listenPort, bool askAllServers, std::function<void()> done) {
    app.natTraversalManager->refreshServerMapping(listenPort, askAllServers, std::move(done));
}

bool MainAppRendezvousHost::hasFreshServerMapping(int listenPort) const {
    return app.natTraversalManager && app.natTraversalManager->hasFreshServerMapping(listenPort);
}

WireGuard::ServerMapping MainAppRendezvousHost::serverMapping() const {
    return app.natTraversalManager ? app.natTraversalManager->serverMapping : WireGuard::ServerMapping{};
}

bool MainAppRendezvousHost::isOwnClient(const QString& deviceId) const {
    // Tests whether an index exists, not its value, so a device at index 0 counts as a client too.
    return app.serverPeers && app.serverPeers->getPeerIndexForDevice(deviceId).has_value();
}

void MainAppRendezvousHost::updatePeerEndpoint(const QString& deviceId, const QString& endpoint, int keepaliveSeconds,
                                               std::function<void(bool)> done) {
    // Calls done at once, before returning, so a caller waiting for the answer is not left
    // hanging.
    if (!app.serverPeers) return done(false);
    app.serverPeers->updatePeerEndpoint(deviceId, endpoint, keepaliveSeconds, std::move(done));
}

bool MainAppRendezvousHost::sendFrame(const std::string& type, const nlohmann::json& payload) {
    return app.contactHost && app.contactHost->sendFrame(type, payload);
}

bool MainAppRendezvousHost::forwardNatTraversalResponse(const QString& serverId, bool success,
                                                        const QString& externalIp, int externalPort) {
    // The result tells only whether there was a connection manager to take the response. A failed
    // traversal, with success false, is still forwarded and returns true.
    if (!app.clientConnectionManager) return false;
    app.clientConnectionManager->onNatTraversalResponse(serverId, success, externalIp, externalPort);
    return true;
}
