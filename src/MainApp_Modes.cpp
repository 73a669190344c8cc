/*
 * Switches the device between client and server mode without blocking while tunnels stop and
 * start. A request first ends what the old mode had running; its callback then sets the new mode,
 * loads that mode's configs and looks for a tunnel to bring up. modeSwitchTarget is set until the
 * new mode takes effect, and a different mode asked for meanwhile is kept in modeAfterSwitch and
 * started afterwards. Listeners learn of the start and the end through separate signals, and a
 * server tunnel that fails to start still completes the switch with the tunnel marked inactive.
 */
#include <QFile>
#include <QSettings>
#include <QTextStream>
#include <QTimer>
#include <optional>
#include <utility>

#include "Analytics/QuillmereAnalyticsManager.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "MainAppServerPeers.h"
#include "UI/UIController.h"
#include "Utils/SleepPreventionManager.h"
#include "WireGuard/IWireGuardWrapper.h"
#include "WireGuard/WireGuardConfigManager.h"

using namespace MainAppLog;

void MainApp::setOperationMode(const QString& mode) {
    // Saved before the early returns, so the setting holds the latest request even when that
    // request has to wait or changes nothing.
    QSettings().setValue(kDeviceModeKey, mode);
    if (modeSwitchTarget) {
        if (mode == *modeSwitchTarget) {
            // Asking again for the mode already on its way cancels a waiting request: during a
            // switch to server, "client" followed by "server" leaves nothing pending.
            modeAfterSwitch.reset();
        } else {
            info(QStringLiteral("Operation mode change to %1 waits for the change to %2").arg(mode, *modeSwitchTarget));
            // There is one waiting slot, so a later request replaces an earlier one.
            modeAfterSwitch = mode;
        }
        return;
    }
    // Has to follow the check for a running switch, because operationMode keeps the old mode until
    // the switch takes effect. On the way from client to server, a request for "client" would
    // match here and be lost instead of waiting.
    if (operationMode == mode) return;
    // Set before the signal below, so a slot that asks for another mode is queued rather than
    // starting a second switch inside this one.
    modeSwitchTarget = mode;
    // Makes helper runs begun in the old mode stale, so their results are not applied to the new
    // one.
    ++sessionCounter;
    const QString oldMode = operationMode;
    info(QStringLiteral("Operation mode changing from %1 to %2").arg(oldMode, mode));
    emit operationModeChangeStarted(mode);
    switchingFromServerMode = oldMode == "server";
    // An attempt still under way would bring its client tunnel up in the new mode.
    if (oldMode != "server") cancelClientAttempts();
    const QPointer<MainApp> self(this);
    if (oldMode != "server" && !activeServerId.isEmpty()) {
        const QString serverId = activeServerId;
        info(QStringLiteral("Ending the connection to %1 before mode switch").arg(serverId));
        // The rest of the switch runs in the callback, so the mode does not change until the
        // client connection has been ended.
        endClientConnection(serverId, QStringLiteral("this device switched to %1 mode").arg(mode),
                            ClientConnectionManager::LossCause::ModeSwitch, [self, oldMode, mode] {
                                if (self) self->continueModeSwitch(oldMode, mode);
                            });
        return;
    }
    // Nothing has to be stopped, so the switch continues within this call.
    if (activeTunnelId.empty() || !wireGuardWrapper) {
        continueModeSwitch(oldMode, mode);
        return;
    }
    info(QStringLiteral("Deactivating current tunnel %1 before mode switch (async)").arg(text(activeTunnelId)));
    // Copied because the member is cleared before the asynchronous call. Clearing first means the
    // tunnel no longer counts as active while it is going down.
    const std::string tunnelId = activeTunnelId;
    activeTunnelId.clear();
    activeServerId.clear();
    tunnelActive = false;
    wireGuardWrapper->deactivateTunnelAsync(tunnelId, [self, oldMode, mode](bool success, const std::string& failure) {
        if (!self) return;
        if (success) {
            info("Successfully deactivated current tunnel");
        } else {
            // A failed stop is logged and the switch goes on. Ending here would leave
            // modeSwitchTarget set, and later requests would wait without end.
            warning(QStringLiteral("Failed to deactivate tunnel: %1").arg(text(failure)));
        }
        self->continueModeSwitch(oldMode, mode);
    });
}

// Second half of the switch, entered once the old connection or tunnel has been dealt with. It
// makes the new mode current and then chooses between the saved tunnel and completeModeSwitch.
void MainApp::continueModeSwitch(const QString& oldMode, const QString& newMode) {
    if (oldMode == "client" && newMode == "server") {
        info("Clearing client-specific state during mode switch");
        // A server looks its clients' peers up in this mapping from its first request on.
        if (serverPeers) serverPeers->loadPeerDeviceMapping();
    } else if (oldMode == "server" && newMode == "client") {
        info("Clearing server-specific state during mode switch");
    }
    operationMode = newMode;
    switchingFromServerMode = false;
    Quillmere::Analytics::QuillmereAnalyticsManager::instance().trackModeSwitched(
        Quillmere::Analytics::operationModeOfDevice(oldMode), Quillmere::Analytics::operationModeOfDevice(newMode));
    // Cleared before the waiting request is taken up; otherwise setOperationMode would put that
    // request back in the queue.
    modeSwitchTarget.reset();
    // The exchange empties the slot as it reads it, so the request runs once. The zero timer lets
    // the current call finish before the next switch begins.
    if (const std::optional<QString> next = std::exchange(modeAfterSwitch, std::nullopt))
        QTimer::singleShot(0, this, [this, next] { setOperationMode(*next); });
    const bool server = newMode == "server";
    SleepPreventionManager::instance()->applyModeDefault(server);
    info(QStringLiteral("Sleep prevention automatically set for %1 mode").arg(newMode));
    // Must come before completeModeSwitch, which asks the config manager for server tunnels.
    if (configManager) configManager->loadConfigs(server);

    QFile file(QString::fromStdString(getSettingsFilePath(server)));
    // A missing file is normal for a mode that has no saved tunnel, so the switch carries on
    // without an ID.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        info(QStringLiteral("No active tunnel ID file found for mode %1").arg(newMode));
        completeModeSwitch(oldMode, newMode);
        return;
    }
    const std::string savedId = QTextStream(&file).readLine().toStdString();
    if (savedId.empty()) info(QStringLiteral("Active tunnel settings file is empty for mode %1").arg(newMode));
    if (savedId.empty() || !wireGuardWrapper) {
        completeModeSwitch(oldMode, newMode);
        return;
    }
    // In client mode a saved ID does not bring a tunnel up, so the switch ends here with the
    // tunnel inactive.
    if (!server) {
        info(QStringLiteral("Client mode detected saved tunnel %1; deferring activation until connection is requested.")
                 .arg(text(savedId)));
        activeTunnelId.clear();
        tunnelActive = false;
        emit tunnelStatusChanged("Inactive");
        emit operationModeChanged(newMode);
        info(QStringLiteral("Operation mode change complete: %1 -> %2 (tunnel active: no)").arg(oldMode, newMode));
        return;
    }
    activeTunnelId = savedId;
    tunnelActive = false;
    info(QStringLiteral("Activating tunnel for new mode %1: %2").arg(newMode, text(savedId)));
    // Set before the call, because the callback clears it. While it is set, a stale helper run
    // holds off its restart.
    tunnelActivationInProgress = true;
    activateServerTunnelAsync(savedId, [this, savedId, oldMode, newMode](bool success, const std::string& failure) {
        onSavedTunnelActivated(savedId, oldMode, newMode, success, failure);
    });
}

// Listeners get the tunnel status from the tunnelActive member, so callers set that first. The
// tunnelState text goes to the log alone.
void MainApp::finishModeSwitch(const QString& oldMode, const QString& newMode, const char* tunnelState) {
    emit tunnelStatusChanged(tunnelActive ? "Active" : "Inactive");
    emit operationModeChanged(newMode);
    info(QStringLiteral("Operation mode change complete: %1 -> %2 (%3)").arg(oldMode, newMode, tunnelState));
}

// Finishes a switch that activated the tunnel named in the settings file. If
// discardUnwantedServerActivation returns true, nothing is recorded and no completion signal is
// sent from here.
void MainApp::onSavedTunnelActivated(const std::string& tunnelId, const QString& oldMode, const QString& newMode,
                                     bool success, const std::string& failure) {
    tunnelActivationInProgress = false;
    if (success) {
        if (discardUnwantedServerActivation(tunnelId)) return;
        activeTunnelId = tunnelId;
        tunnelActive = true;
        info(QStringLiteral("Successfully activated tunnel for %1 mode").arg(newMode));
        checkServerNatAvailability(tunnelId, newMode == "server");
        finishModeSwitch(oldMode, newMode, "tunnel active: yes");
        return;
    }
    error(QStringLiteral("Failed to activate tunnel for %1 mode: %2").arg(newMode, text(failure)));
    // Compared first, because another tunnel may have become the active one while this activation
    // was running.
    if (activeTunnelId == tunnelId) activeTunnelId.clear();
    tunnelActive = false;
    finishModeSwitch(oldMode, newMode, "tunnel active: no");
}

// Used when there is no saved ID or no wrapper. In server mode the first known config is reused,
// or a tunnel is created if there is none; client mode goes straight to the final signals.
void MainApp::completeModeSwitch(const QString& oldMode, const QString& newMode) {
    tunnelActive = false;
    if (newMode == "server") {
        // A missing config manager is treated like an empty list, which leads to the attempt to
        // create a tunnel.
        const std::vector<std::string> ids =
            configManager ? configManager->getServerTunnelIds() : std::vector<std::string>{};
        if (ids.empty()) {
            info("Server mode: No existing server config found, creating new server tunnel");
            if (createTunnel()) {
                info("Server tunnel created; activation in progress");
                tunnelActive = false;
                // The mode change is announced now, with the tunnel still inactive, because
                // activation continues after createTunnel has returned.
                finishModeSwitch(oldMode, newMode, "tunnel activation pending");
                return;
            }
            error("Failed to create server tunnel for server mode");
            tunnelActive = false;
        } else {
            const std::string id = ids.front();
            info(QStringLiteral("Server mode: Found existing server config %1, using it instead of creating new tunnel")
                     .arg(text(id)));
            // Without a wrapper the existing config cannot be activated, and the switch falls
            // through to finish with the tunnel inactive.
            if (wireGuardWrapper) {
                activeTunnelId = id;
                tunnelActivationInProgress = true;
                activateServerTunnelAsync(id, [this, id, oldMode, newMode](bool success, const std::string& failure) {
                    onReusedServerTunnelActivated(id, oldMode, newMode, success, failure);
                });
                return;
            }
        }
    }
    finishModeSwitch(oldMode, newMode, tunnelActive ? "tunnel active: yes" : "tunnel active: no");
}

void MainApp::onReusedServerTunnelActivated(const std::string& tunnelId, const QString& oldMode, const QString& newMode,
                                            bool success, const std::string& failure) {
    tunnelActivationInProgress = false;
    if (success && discardUnwantedServerActivation(tunnelId)) return;
    if (success) {
        activeTunnelId = tunnelId;
        tunnelActive = true;
        // The ID was found in the config list rather than in the settings file. Storing it lets
        // the next switch to server mode read it from there.
        writeStoredTunnelId(true, tunnelId);
        info(QStringLiteral("Successfully activated existing server tunnel: %1").arg(text(tunnelId)));
        checkServerNatAvailability(tunnelId, true);
        finishModeSwitch(oldMode, newMode, "tunnel active: yes");
        return;
    }
    error(QStringLiteral("Failed to activate existing server tunnel: %1").arg(text(failure)));
    if (activeTunnelId == tunnelId) activeTunnelId.clear();
    tunnelActive = false;
    finishModeSwitch(oldMode, newMode, "tunnel active: no");
}

// Tells the user and returns the device to client mode. Outside server mode there is nothing to
// undo, so a late failure is ignored.
void MainApp::handleServerModeActivationFailure(const QString& reason) {
    if (operationMode != "server") return;
    QString message = "Server mode could not be activated. The application has switched back to client mode.";
    // The reason is trimmed, so one made of blanks adds no line, and " port busy " appears as
    // "Reason: port busy".
    if (!reason.trimmed().isEmpty()) message += "\nReason: " + reason.trimmed();
    warning(QStringLiteral("MainApp: %1").arg(message));
    if (uiController) {
        // Queued to the UI object's thread; the pointer is tested again when the call runs, since
        // the object may be gone by then.
        QMetaObject::invokeMethod(
            uiController,
            [ui = QPointer<UIController>(uiController), message] {
                if (ui) ui->showServerModeDisabled(message);
            },
            Qt::QueuedConnection);
    }
    // Delayed until control returns to the event loop, so the caller finishes before the switch
    // begins. The mode is tested again because it may have changed in between. Going through
    // setOperationMode also saves "client" as the device's mode.
    QTimer::singleShot(0, this, [this] {
        if (operationMode == "server") setOperationMode("client");
    });
}
