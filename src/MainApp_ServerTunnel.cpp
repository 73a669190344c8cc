/*
 * Creates, starts, replaces and removes the tunnel of a device in server mode. Each start goes
 * through activateServerTunnelAsync, whose callback checks the mode again, because the user may
 * have left server mode in the meantime. activeTunnelId, tunnelActive and
 * tunnelActivationInProgress are the shared state: they are set before a start and settled in its
 * callback. After a login an already known tunnel is preferred over a new one, and replacing the
 * identity first forgets the old one, then removes its tunnels in the background, then goes on.
 */
#include <QFile>
#include <QSettings>
#include <QTextStream>
#include <QUuid>
#include <memory>
#include <stdexcept>

#include "MainApp.h"
#include "MainAppLog.h"
#include "UI/UIController.h"
#include "Utils/SentryLogUploadManager.h"
#include "WireGuard/WireGuardConfigManager.h"
#include "WireGuard/WireGuardWrapperBase.h"

using namespace MainAppLog;

namespace {

QMap<QString, QString> tunnelReportContext(const std::string& tunnelId, const QString& mode, bool helperConnected) {
    return {
        {"tunnel_id", text(tunnelId)}, {"operation_mode", mode}, {"helper_connected", helperConnected ? "yes" : "no"}};
}

}  // namespace

// While the switch to client mode is under way operationMode still says "server", so the mode
// alone is not enough to allow a new tunnel.
bool MainApp::isServerModeActive() const { return operationMode == "server" && !switchingFromServerMode; }

// True means only that the tunnel was created and its activation has begun; whether it came up is
// settled in onCreatedTunnelActivated. False means nothing was started that a caller could wait
// for.
bool MainApp::createTunnel() {
    // A server tunnel brings forwarding and NAT with it: only server mode may make one.
    if (!isServerModeActive()) {
        error(QStringLiteral("createTunnel: refused while the device is in %1 mode").arg(operationMode));
        return false;
    }
    try {
        const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        info(QStringLiteral("Generated tunnelId: %1").arg(text(id)));
        if (!wireGuardWrapper || !wireGuardWrapper->createTunnel(id)) {
            // Without a wrapper there is no last error to ask for, so a fixed text stands in.
            const QString reason =
                wireGuardWrapper ? text(wireGuardWrapper->getLastError()) : "Failed to create tunnel";
            error(QStringLiteral("Failed to create tunnel: %1").arg(reason));
            SentryLogUploadManager::safeReportError(TUNNEL_CREATION_FAILED,
                                                    QStringLiteral("Server tunnel creation failed: %1").arg(reason),
                                                    tunnelReportContext(id, operationMode, helperConnected));
            handleServerModeActivationFailure(reason);
            return false;
        }
        // The state is set before the activation starts, so that a login arriving in between finds
        // the id and the progress flag and does not start a second tunnel.
        activeTunnelId = id;
        tunnelActive = false;
        tunnelActivationInProgress = true;
        activateServerTunnelAsync(id, [this, id](bool success, const std::string& failure) {
            onCreatedTunnelActivated(id, success, failure);
        });
        return true;
    } catch (const std::exception& exception) {
        error(QStringLiteral("Exception in createInterface: %1").arg(exception.what()));
        return false;
    }
}

// Settles the state after the activation that createTunnel began. Success in server mode stores
// the id and announces the tunnel; in both other cases the new tunnel is removed again, since
// nothing else uses its identity yet.
void MainApp::onCreatedTunnelActivated(const std::string& tunnelId, bool success, const std::string& failure) {
    tunnelActivationInProgress = false;
    if (success) {
        if (!isServerModeActive()) {
            // Nobody wants this new identity: it goes entirely, so no stray server configuration stays stored.
            info(QStringLiteral("Server tunnel %1 came up while the app is in %2 mode; removing it again.")
                     .arg(text(tunnelId), operationMode));
            // The id is cleared only if it is still this tunnel's, because another one may have
            // become active during the wait.
            if (activeTunnelId == tunnelId) activeTunnelId.clear();
            tunnelActive = false;
            removeTunnelsInBackground({tunnelId});
            return;
        }
        info(QStringLiteral("Successfully created and activated tunnel: %1").arg(text(tunnelId)));
        // The stored id lets ensureServerTunnelReadyAfterLogin start the same tunnel again later.
        // If writing fails, the running tunnel is kept and only the error is logged.
        if (!writeStoredTunnelId(operationMode == "server", tunnelId)) {
            error(QStringLiteral("Failed to open settings file for writing: %1")
                      .arg(text(getSettingsFilePath(operationMode == "server"))));
        }
        activeTunnelId = tunnelId;
        tunnelActive = true;
        emit tunnelStatusChanged("Active");
        checkServerNatAvailability(tunnelId, operationMode == "server");
        return;
    }
    // The callback's own text comes first; the wrapper's last error is used only when that text is
    // empty.
    const QString reason = failure.empty() && wireGuardWrapper ? text(wireGuardWrapper->getLastError()) : text(failure);
    error(QStringLiteral("Failed to activate tunnel after creation: %1").arg(reason));
    // Tests the mode alone, so a failure during the switch to client mode is still reported. The
    // failure handling at the end uses the stricter isServerModeActive and is skipped in that
    // case.
    if (operationMode == "server") {
        auto context = tunnelReportContext(tunnelId, operationMode, helperConnected);
        context.insert("async_activation", "true");
        SentryLogUploadManager::safeReportError(
            TUNNEL_ACTIVATION_FAILED, QStringLiteral("Tunnel activation failed after creation: %1").arg(reason),
            context);
    }
    if (activeTunnelId == tunnelId) activeTunnelId.clear();
    tunnelActive = false;
    removeTunnelsInBackground({tunnelId});
    if (isServerModeActive()) handleServerModeActivationFailure(reason);
}

// Removes the tunnels one after another off the calling thread and tells done whether all went.
// The wrapper may be null only when the list is empty, because then it is never used;
// regenerateServerConfig relies on this.
void MainApp::removeTunnelsInBackground(std::vector<std::string> tunnelIds, std::function<void(bool)> done) {
    WireGuard::IWireGuardWrapper* wrapper = wireGuardWrapper.get();
    auto allRemoved = std::make_shared<bool>(true);
    runInBackground(
        [wrapper, tunnelIds = std::move(tunnelIds), allRemoved] {
            for (const auto& id : tunnelIds) {
                // One failure does not stop the rest: if the second of three ids fails, the first
                // and third are still removed and done gets false. An empty list gives true.
                if (wrapper->removeTunnel(id)) continue;
                *allRemoved = false;
                warning(QStringLiteral("Failed to remove tunnel %1: %2").arg(text(id), text(wrapper->getLastError())));
            }
        },
        [done = std::move(done), allRemoved] {
            if (done) done(*allRemoved);
        });
}

// Returns true if the tunnel was not wanted and has been dealt with, so the caller must stop
// there. Unlike a newly created tunnel, this one has an earlier stored identity, so it is only
// deactivated and can be used again.
bool MainApp::discardUnwantedServerActivation(const std::string& tunnelId) {
    if (isServerModeActive()) return false;
    info(QStringLiteral("Server tunnel %1 came up while the app is %2; taking it down again.")
             .arg(text(tunnelId), switchingFromServerMode ? QStringLiteral("switching to client mode")
                                                          : QStringLiteral("in %1 mode").arg(operationMode)));
    if (wireGuardWrapper) {
        // The callback captures no object, only the id, and does nothing but log, so it does not
        // depend on MainApp still being there.
        wireGuardWrapper->deactivateTunnelAsync(tunnelId, [tunnelId](bool success, const std::string& failure) {
            if (!success) {
                warning(QStringLiteral("Failed to deactivate stray server tunnel %1: %2")
                            .arg(text(tunnelId), text(failure)));
            }
        });
    }
    if (activeTunnelId == tunnelId) {
        activeTunnelId.clear();
        tunnelActive = false;
        emit tunnelStatusChanged("Inactive");
    }
    return true;
}

// Looks for a tunnel to run in a fixed order: the id in memory, the id in the settings file, the
// first stored server configuration, and finally a new tunnel. The first hit ends the search,
// which keeps the server's identity, and with it the clients' configurations, for as long as
// possible.
void MainApp::ensureServerTunnelReadyAfterLogin() {
    if (operationMode != "server") return;
    if (switchingFromServerMode) {
        info("Server mode: Switching to client mode; not starting the server tunnel.");
        return;
    }
    if (!wireGuardWrapper) {
        warning("Server mode: WireGuard wrapper unavailable after login; cannot ensure tunnel.");
        return;
    }
    if (activeTunnelId.empty()) {
        const QString path = text(getSettingsFilePath(true));
        QFile file(path);
        if (!file.exists()) {
            info("Server mode: No stored active tunnel ID found after login.");
        } else if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            warning(QStringLiteral("Server mode: Unable to read stored active tunnel ID after login: %1")
                        .arg(file.errorString()));
        } else {
            // Only the first line is the id. An empty one, as forgetServerIdentity leaves behind,
            // moves the search on to the stored configurations.
            activeTunnelId = QTextStream(&file).readLine().toStdString();
            if (activeTunnelId.empty()) {
                info("Server mode: Active tunnel settings file empty after login.");
            } else {
                info(
                    QStringLiteral("Server mode: Restored active tunnel ID after login: %1").arg(text(activeTunnelId)));
            }
        }
    }
    if (!activeTunnelId.empty()) {
        // A repeated login must not activate the same tunnel twice. A running tunnel is announced
        // again if something changed; one still starting is left to its own callback.
        if (tunnelActive || tunnelActivationInProgress) {
            info(QStringLiteral("Server mode: Tunnel already %1 after login.")
                     .arg(tunnelActive ? "active" : "activating"));
            if (tunnelActive) announceServerIfChanged();
            return;
        }
        tunnelActivationInProgress = true;
        // The callback gets its own copy, as activeTunnelId may name another tunnel by the time it
        // runs.
        const std::string id = activeTunnelId;
        info(QStringLiteral("Server mode: Activating server tunnel after login: %1").arg(text(id)));
        activateServerTunnelAsync(id, [this, id](bool success, const std::string& failure) {
            onAfterLoginActivated(id, false, success, failure);
        });
        return;
    }
    if (configManager) {
        configManager->loadConfigs(true);
        const auto ids = configManager->getServerTunnelIds();
        if (!ids.empty()) {
            // If several server configurations are stored, the first is taken and the others are
            // left untouched.
            const std::string id = ids.front();
            info(QStringLiteral(
                     "Server mode: Reusing existing server config %1 instead of creating a new tunnel after login")
                     .arg(text(id)));
            activeTunnelId = id;
            tunnelActivationInProgress = true;
            activateServerTunnelAsync(id, [this, id](bool success, const std::string& failure) {
                onAfterLoginActivated(id, true, success, failure);
            });
            return;
        }
    }
    info("Server mode: No existing server config found after login; creating a new server tunnel.");
    if (!createTunnel()) error("Server mode: Failed to create server tunnel after login.");
}

// Ends both kinds of start after a login: reused is true if the id came from the stored
// configurations, false if it came from memory or the settings file.
void MainApp::onAfterLoginActivated(const std::string& tunnelId, bool reused, bool success,
                                    const std::string& failure) {
    tunnelActivationInProgress = false;
    if (success) {
        // Comes before the state is set, so that an unwanted tunnel is never shown as active.
        if (discardUnwantedServerActivation(tunnelId)) return;
        activeTunnelId = tunnelId;
        tunnelActive = true;
        checkServerNatAvailability(tunnelId, true);
        // A reused id was not in the settings file; writing it there lets the next login find it
        // directly.
        if (reused) writeStoredTunnelId(true, tunnelId);
        emit tunnelStatusChanged("Active");
        if (reused)
            info(QStringLiteral("Server mode: Successfully activated reused server tunnel %1 after login")
                     .arg(text(tunnelId)));
        return;
    }
    error(QString(reused ? "Server mode: Failed to activate reused server tunnel %1: %2"
                         : "Server mode: Failed to activate tunnel %1 after login: %2")
              .arg(text(tunnelId), text(failure)));
    // The failed id has to go before the fallback, so that no stale tunnel counts as active if a
    // new one cannot be made.
    if (activeTunnelId == tunnelId) activeTunnelId.clear();
    tunnelActive = false;
    if (!isServerModeActive()) return;
    info(reused ? "Server mode: Falling back to creating a new server tunnel."
                : "Server mode: Attempting to create a new tunnel after activation failure.");
    // The fallback is tried once: should the new tunnel fail as well, onCreatedTunnelActivated
    // cleans up and does not come back here.
    if (!createTunnel()) error("Server mode: Failed to create server tunnel after login.");
}

// Replaces the server's identity: the old tunnels are removed and a new one with a fresh id is
// created. The ids are gathered first, because forgetServerIdentity clears activeTunnelId.
void MainApp::regenerateServerConfig() {
    info("regenerateServerConfig: Regenerating server identity");
    std::vector<std::string> ids;
    if (!activeTunnelId.empty() && wireGuardWrapper) {
        info(QStringLiteral("regenerateServerConfig: Removing current tunnel %1").arg(text(activeTunnelId)));
        ids.push_back(activeTunnelId);
    }
    if (configManager && wireGuardWrapper) {
        for (const auto& id : configManager->getServerTunnelIds()) {
            // The active tunnel is already in the list; without this it would be removed twice and
            // the second attempt could count as a failure.
            if (id == activeTunnelId) continue;
            info(QStringLiteral("regenerateServerConfig: Removing leftover server config %1").arg(text(id)));
            ids.push_back(id);
        }
    }
    forgetServerIdentity(true);
    // The result is ignored on purpose of order: leftovers that could not be removed do not keep
    // the new tunnel from being created.
    removeServerTunnels("regenerateServerConfig", std::move(ids), [this](bool) {
        if (createTunnel()) {
            info("regenerateServerConfig: New server tunnel creation initiated");
        } else {
            error("regenerateServerConfig: Failed to create new server tunnel");
        }
    });
}

// Removes the stored server configurations and then calls next, even if some could not be removed.
// Without a manager or wrapper next runs at once; if the session changes during the removal, it
// does not run at all.
void MainApp::clearExistingServerConfigs(std::function<void()> next) {
    if (!configManager || !wireGuardWrapper) {
        next();
        return;
    }
    configManager->loadConfigs(true);
    std::vector<std::string> ids;
    for (const auto& id : configManager->getServerTunnelIds()) {
        info(QStringLiteral("clearExistingServerConfigs: Removing server config %1").arg(text(id)));
        ids.push_back(id);
    }
    // Outside server mode the active tunnel is not the server's, so only the stored id is
    // forgotten and the live state stays.
    forgetServerIdentity(operationMode == "server");
    removeServerTunnels("clearExistingServerConfigs", std::move(ids), [next = std::move(next)](bool removed) {
        if (removed) info("clearExistingServerConfigs: All server configs removed");
        next();
    });
}

// Empties the stored id in either case, so a later login does not restore a removed tunnel.
// serverRunsIt says whether the active tunnel is the server's and the live state has to be reset
// too.
void MainApp::forgetServerIdentity(bool serverRunsIt) {
    writeStoredTunnelId(true, {});
    if (!serverRunsIt) return;
    activeTunnelId.clear();
    tunnelActive = false;
    emit tunnelStatusChanged("Inactive");
}

void MainApp::removeServerTunnels(const char* caller, std::vector<std::string> tunnelIds,
                                  std::function<void(bool removed)> next) {
    // The session number is noted before the removal and compared after it. If it was 4 and is now
    // 5, the follow-up belongs to a session that has ended, and next is dropped.
    const std::uint64_t session = sessionCounter.load();
    removeTunnelsInBackground(std::move(tunnelIds), [this, caller, session, next = std::move(next)](bool removed) {
        if (!removed) error(QStringLiteral("%1: Not all old server tunnels could be removed").arg(caller));
        if (session != sessionCounter.load()) {
            info(QStringLiteral("%1: The session changed while the old server tunnels were removed; stopping there")
                     .arg(caller));
            return;
        }
        next(removed);
    });
}

// Reloads the configurations on each call, so the answer does not rest on an earlier load.
bool MainApp::hasServerConfig() {
    if (!configManager) return false;
    configManager->loadConfigs(true);
    return !configManager->getServerTunnelIds().empty();
}

// Records the port a tunnel has moved to, in the settings and in the saved configurations. The
// remembered running port changes only if the tunnel is the active one.
void MainApp::onListenPortChanged(QString tunnelId, int newListenPort) {
    warning(QStringLiteral("MainApp: Tunnel %1 moved to listen port %2; persisting and re-publishing endpoint")
                .arg(tunnelId)
                .arg(newListenPort));
    QSettings().setValue(kListenPortKey, newListenPort);
    if (text(activeTunnelId) == tunnelId) runningServerListenPort = {activeTunnelId, newListenPort};
    if (!configManager) return;
    bool server = operationMode == "server";
    try {
        // The tunnel's own kind decides which set of configurations is saved, since it may differ
        // from the current mode. If the tunnel cannot be looked up, the mode chosen above stands.
        server = configManager->copyTunnelConfig(tunnelId.toStdString()).isServer;
    } catch (const std::exception& exception) {
        warning(QStringLiteral("MainApp: Could not determine mode for tunnel %1 (%2); falling back to the current "
                               "operation mode")
                    .arg(tunnelId, exception.what()));
    }
    if (!configManager->saveConfigs(server)) {
        error(QStringLiteral(
                  "MainApp: Failed to persist listen port %1 for tunnel %2; publishing the new endpoint all the same")
                  .arg(newListenPort)
                  .arg(tunnelId));
    }
}

void MainApp::checkServerNatAvailability(const std::string& tunnelId, bool server) {
    if (!server) return;
    // The reason is read now, but the report is queued, so it runs after the caller has finished
    // its own state changes and signals.
    const QString reason = text(WireGuard::WireGuardWrapperBase::getNatUnavailableReason());
    QMetaObject::invokeMethod(
        this, [this, id = text(tunnelId), reason] { reportServerTunnelWithoutNat(id, reason); }, Qt::QueuedConnection);
}

// Reports each reason once in a row. With the reasons "A", "A", empty, "A", the first and the last
// are reported: the second is a repeat, and the empty one, which means NAT is available, clears
// the memory. The comparison ignores the tunnel id, so another tunnel with the same reason stays
// quiet too.
void MainApp::reportServerTunnelWithoutNat(const QString& tunnelId, const QString& reason) {
    if (reason.isEmpty()) {
        lastNoNatReason.clear();
        return;
    }
    if (reason == lastNoNatReason) return;
    lastNoNatReason = reason;
    warning(QStringLiteral("Server tunnel %1 activated without NAT: %2").arg(tunnelId, reason));
    SentryLogUploadManager::safeReportError(SERVER_NAT_UNAVAILABLE,
                                            QStringLiteral("Server tunnel activated without NAT: %1").arg(reason),
                                            {{"tunnel_id", tunnelId}, {"operation_mode", "server"}});
    if (uiController) {
        uiController->showLimitedServerMode(tr("This device is running in server mode, but cannot share its internet "
                                               "connection with connected devices.\n\nReason: %1")
                                                .arg(reason));
    }
}
