/*
 * Passes the calls of the connection ladder on to the one NatTraversalManager and keeps no
 * traversal state of its own: whether a traversal runs and which tunnel is down are the manager's
 * answers. The manager is held by reference and has to outlive this object.
 */
#include "Connection/NatTraversalEngine.h"

#include "WireGuard/NatTraversalManager.h"

NatTraversalEngine::NatTraversalEngine(WireGuard::NatTraversalManager& manager, QString keepAliveHost,
                                       int keepAlivePort)
    : manager(manager), keepAliveHost(std::move(keepAliveHost)), keepAlivePort(keepAlivePort) {}

void NatTraversalEngine::prepareForNatTraversal(int localPort, std::function<void(bool)> done) {
    manager.prepareForNatTraversal(localPort, std::move(done));
}

bool NatTraversalEngine::startUdpKeepAlive(int localPort) {
    // The target was fixed at construction, so a caller chooses only the local port.
    return manager.startUdpKeepAlive(localPort, keepAliveHost, keepAlivePort, {});
}

void NatTraversalEngine::stopUdpKeepAlive() { manager.stopUdpKeepAlive(); }

void NatTraversalEngine::cleanupAfterNatTraversal(bool success, bool restoreTunnel) {
    manager.cleanupAfterNatTraversal(success, restoreTunnel);
}

bool NatTraversalEngine::natTraversalActive() const { return manager.isNatTraversalActive(); }

QString NatTraversalEngine::deactivatedTunnelId() const { return manager.getDeactivatedTunnelId(); }
