/*
 * Gives the NAT-traversal engine its view of MainApp: the tunnel's state and ids are read
 * directly, while marking the tunnel, background helper work and the mapping probe are passed on.
 * Callbacks are moved through unchanged, so when and where they run is decided by MainApp.
 */
#include "MainAppNatTraversalHost.h"

#include "MainApp.h"

QString MainAppNatTraversalHost::operationMode() const { return app.operationMode; }

// The bare flag, which does not take a stop in progress into account; isTunnelBeingStopped() has
// to be asked for that.
bool MainAppNatTraversalHost::isTunnelActive() const { return app.tunnelActive; }

bool MainAppNatTraversalHost::isTunnelBeingStopped() const { return app.isTunnelBeingStopped(); }

// Converted because MainApp keeps this id as a std::string, unlike activeServerId.
QString MainAppNatTraversalHost::activeTunnelId() const { return QString::fromStdString(app.activeTunnelId); }

QString MainAppNatTraversalHost::activeServerId() const { return app.activeServerId; }

void MainAppNatTraversalHost::activeTunnelListenPort(const QString& requester,
                                                     std::function<void(std::optional<int>)> done) {
    app.activeTunnelListenPort(requester, std::move(done));
}

void MainAppNatTraversalHost::markTunnelInactiveForNatTraversal(const QString& tunnelId, bool clientTunnel) {
    app.markTunnelInactiveForNatTraversal(tunnelId, clientTunnel);
}

void MainAppNatTraversalHost::markTunnelActiveAfterNatTraversal(const QString& tunnelId, bool clientTunnel) {
    app.markTunnelActiveAfterNatTraversal(tunnelId, clientTunnel);
}

void MainAppNatTraversalHost::runHelperCall(std::function<void()> work, std::function<void()> done) {
    app.runInBackground(std::move(work), std::move(done));
}

void MainAppNatTraversalHost::probeServerMappingAsync(int port, bool askAllServers,
                                                      std::function<void(std::vector<std::string>)> done) {
    app.probeServerMappingAsync(port, askAllServers, std::move(done));
}
