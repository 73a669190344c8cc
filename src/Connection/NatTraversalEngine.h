#pragma once

#include <QString>

#include "Connection/INatTraversalControl.h"

namespace WireGuard {
class NatTraversalManager;
}

// The ladder's NAT-traversal engine: the program's one NatTraversalManager, which holds the client tunnel down
// while a traversal runs and brings it back. The keep-alive goes to the deployment's keep-alive target.
class NatTraversalEngine : public INatTraversalControl {
public:
    NatTraversalEngine(WireGuard::NatTraversalManager& manager, QString keepAliveHost, int keepAlivePort);

    void prepareForNatTraversal(int localPort, std::function<void(bool)> done) override;
    // The manager's safety timer ends a traversal nobody ended and restores the tunnel it took down.
    bool startUdpKeepAlive(int localPort) override;
    void stopUdpKeepAlive() override;
    void cleanupAfterNatTraversal(bool success, bool restoreTunnel) override;
    bool natTraversalActive() const override;
    QString deactivatedTunnelId() const override;

private:
    WireGuard::NatTraversalManager& manager;
    QString keepAliveHost;
    int keepAlivePort;
};
