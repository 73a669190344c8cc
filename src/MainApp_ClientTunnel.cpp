/*
 * Starts and stops the application's tunnel and keeps the recorded state in step with it. Client
 * tunnels go through clientTunnelLifecycle, the server tunnel is deactivated directly through the
 * wrapper, and both finish in callbacks. A stop of the active tunnel is marked in stoppingTunnelId
 * before it is requested and unmarked on completion; stopTunnel and stopAllClientTunnels look at
 * that mark so as not to request it twice. A client configuration must be stored before
 * startClientTunnel accepts the server.
 */
#include "ClientTunnel/ClientTunnelLifecycle.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "Signalling/WebSocketManager.h"
#include "WireGuard/IWireGuardWrapper.h"
#include "WireGuard/WireGuardConfigManager.h"

using namespace MainAppLog;

// Only stores the configuration; nothing is started. The id is normalized here as in the start and
// stop methods, so that all of them use the same key.
bool MainApp::setupClientTunnel(const QString& serverId, const ConfigTypes::ClientConfig& config) {
    const QString id = ClientTunnelLifecycle::normalizeId(serverId);
    info(QStringLiteral("MainApp: Setting up client tunnel to server %1").arg(id));
    if (!configManager) {
        error("MainApp: Config manager not initialized");
        return false;
    }
    try {
        info(QStringLiteral("MainApp: Setting tunnel config for %1").arg(id));
        configManager->setTunnelConfig(id.toStdString(), config);
        // Read back because startClientTunnel relies on this same test; a record that was not kept
        // as a client configuration fails here already.
        if (!configManager->hasClientConfig(id.toStdString())) {
            error(QStringLiteral("MainApp: The client tunnel configuration for %1 was not stored").arg(id));
            return false;
        }
        clientTunnels[id] = id;
        info(QStringLiteral("MainApp: Successfully set up client tunnel configuration for %1").arg(id));
        return true;
    } catch (const std::exception& exception) {
        error(QStringLiteral("MainApp: Failed to set up client tunnel: %1").arg(exception.what()));
        return false;
    }
}

// True says only that the start was handed over, not that the tunnel is up; the outcome follows
// through done. After false, done has already been given the reason.
bool MainApp::startClientTunnel(const QString& serverId, std::function<void(bool, const QString&)> done) {
    const QString id = ClientTunnelLifecycle::normalizeId(serverId);
    info(QStringLiteral("MainApp: Starting client tunnel %1 (with callback)").arg(id));
    // A refused start answers its callback at once, before the false return.
    const auto refuse = [&done](const QString& logPrefix, const QString& reason) {
        error(logPrefix + reason);
        if (done) done(false, reason);
        return false;
    };
    const QString mainApp = QStringLiteral("MainApp: ");
    if (!wireGuardWrapper) return refuse(mainApp, QStringLiteral("WireGuard wrapper not initialized"));
    if (!configManager) return refuse(mainApp, QStringLiteral("Config manager not initialized"));
    if (!configManager->hasClientConfig(id.toStdString()))
        return refuse(mainApp, QStringLiteral("No client config found for %1").arg(id));
    info(QStringLiteral("MainApp: Client tunnel config already exists for %1, skipping creation").arg(id));
    // A completion that arrives before this start has returned true is not the caller's to see.
    auto started = std::make_shared<bool>(false);
    try {
        clientTunnels[id] = id;
        // Routing on success and the warning on failure happen whenever the completion arrives;
        // only the call to done depends on the started flag. The flag is shared because the
        // completion can outlive this call.
        clientTunnelLifecycle->startClientTunnel(id, [this, id, started, done](bool success, const QString& failure) {
            if (success)
                routeServerAfterStart(id);
            else
                warning(QStringLiteral("MainApp: Client tunnel %1 did not come up: %2").arg(id, failure));
            if (done && *started) done(success, failure);
        });
    } catch (const std::exception& exception) {
        const QString reason = QString::fromUtf8(exception.what());
        return refuse(QStringLiteral("MainApp: Failed to start client tunnel: "), reason);
    }
    *started = true;
    return true;
}

// The function passed on is never empty, so done has to be tested inside it; the test in
// stopClientTunnelCounted sees only the wrapper function.
bool MainApp::stopClientTunnel(const QString& serverId, std::function<void()> done) {
    return stopClientTunnelCounted(serverId, [done = std::move(done)](const auto&) {
        if (done) done();
    });
}

// A refused stop returns false without calling done, in contrast to startClientTunnel.
bool MainApp::stopClientTunnelCounted(const QString& serverId,
                                      std::function<void(std::optional<ISessionCounters::Traffic>)> done) {
    if (!wireGuardWrapper) {
        error("MainApp: WireGuard wrapper not initialized");
        return false;
    }
    const std::string id = ClientTunnelLifecycle::normalizeId(serverId).toStdString();
    // Kept so that a failed request can put it back: the mark may belong to another tunnel's stop
    // that is still running.
    const std::string stoppingBefore = stoppingTunnelId;
    // Set before the request, since the completion that clears it might already run inside the
    // call. Stopping a tunnel that is not the active one leaves the mark as it was.
    if (id == activeTunnelId) stoppingTunnelId = id;
    try {
        clientTunnelLifecycle->stopClientTunnelCounted(
            serverId, [this, id, done = std::move(done)](std::optional<IAsyncTunnelControl::Traffic> traffic) {
                // By now the mark may stand for a different tunnel, whose stop must stay visible.
                if (stoppingTunnelId == id) stoppingTunnelId.clear();
                // Stays empty when no figures came, so that unknown traffic is not mistaken for
                // zero bytes.
                std::optional<ISessionCounters::Traffic> counted;
                if (traffic) counted = ISessionCounters::Traffic{traffic->txBytes, traffic->rxBytes};
                if (done) done(counted);
            });
    } catch (const std::exception& exception) {
        // No stop is under way: the tunnel must not read as being stopped for good.
        stoppingTunnelId = stoppingBefore;
        error(QStringLiteral("MainApp: Failed to stop client tunnel: %1").arg(QString::fromUtf8(exception.what())));
        return false;
    }
    return true;
}

void MainApp::stopAllClientTunnels() {
    info("MainApp: Stopping all client tunnels");
    // Only the active server's tunnel is stopped, and not again if its stop is already under way;
    // the other entries are merely forgotten.
    if (!activeServerId.isEmpty() && !isTunnelBeingStopped()) stopClientTunnel(activeServerId);
    clientTunnels.clear();
}

// For the server tunnel, true means that a stop is under way, not that the tunnel is down yet;
// false means there was nothing to stop.
bool MainApp::stopTunnel() {
    if (operationMode != "server" && clientConnectionManager) {
        if (isTunnelBeingStopped()) {
            info("The tunnel is already being stopped.");
            return true;
        }
        // Also ends an attempt that has no tunnel up yet.
        return disconnectFromServer();
    }
    if (!tunnelActive) {
        info("Tunnel is not active.");
        return false;
    }
    if (isTunnelBeingStopped()) {
        info("The tunnel is already being stopped.");
        return true;
    }
    info("Stopping the tunnel...");
    stoppingTunnelId = activeTunnelId;
    // Becomes null when this object is destroyed, so a completion that arrives after that is
    // dropped.
    const QPointer<MainApp> self(this);
    wireGuardWrapper->deactivateTunnelAsync(stoppingTunnelId,
                                            [self, id = stoppingTunnelId](bool success, const std::string& failure) {
                                                if (self) self->onTunnelStopped(id, success, failure);
                                            });
    return true;
}

void MainApp::onTunnelStopped(const std::string& tunnelId, bool success, const std::string& failure) {
    if (stoppingTunnelId == tunnelId) stoppingTunnelId.clear();
    if (!success) {
        // A tunnel the wrapper does not know is already gone, so the cleanup goes on as after a
        // success. The match depends on the wrapper's exact wording. Any other failure keeps the
        // active state, and with the mark cleared the stop can be tried again.
        if (failure.find("Tunnel ID not found") == std::string::npos) {
            error(QStringLiteral("Failed to deactivate tunnel: %1").arg(text(failure)));
            return;
        }
        warning(QStringLiteral("Tunnel %1 was already inactive when deactivation was requested").arg(text(tunnelId)));
    }
    clearStoredTunnelId(operationMode == "server", "MainApp", "Failed to open settings file for clearing: %1");
    // A tunnel brought up again meanwhile (a sign-in, a mode switch) keeps its state.
    if (activeTunnelId == tunnelId) {
        activeTunnelId.clear();
        tunnelActive = false;
    }
    emit tunnelStatusChanged("Inactive");
    info("Tunnel stopped successfully.");
}

// Without the emptiness test, having no stop and no active tunnel would compare as equal and read
// as stopping. A mark for "a" while "b" is active gives false.
bool MainApp::isTunnelBeingStopped() const { return !stoppingTunnelId.empty() && stoppingTunnelId == activeTunnelId; }

// The lifecycle is the truth for the client tunnel; the application object's tunnel state follows it.
void MainApp::followClientTunnel(const QString& status) {
    if (operationMode == "server") {
        info(QStringLiteral("MainApp: Client tunnel reported %1 in server mode; the server tunnel's state stays")
                 .arg(status));
        return;
    }
    // Taken before the fields are overwritten, so the route change is passed on only when the
    // tunnel really went up or down.
    const bool wasActive = tunnelActive;
    activeServerId = clientTunnelLifecycle->activeTunnelId();
    activeTunnelId = activeServerId.toStdString();
    tunnelActive = clientTunnelLifecycle->isTunnelActive();
    // Emitted after the fields are set, so that a directly connected slot already reads the new
    // state.
    emit tunnelStatusChanged(status);
    // The tunnel took or gave back the default route: the link's connection still leaves by the old path, where
    // the service's messages (a server's removal of this device, the end of the session) would be lost.
    if (tunnelActive != wasActive && webSocketManager) webSocketManager->handleRouteChange();
}
