/*
 * Brings the privileged helper into a known state on a pool thread and posts the outcome back to
 * MainApp's own thread. An atomic flag admits one run at a time; its holder copies the state the
 * run needs into a snapshot, stops the NAT keep-alive, and then starts the task. The task
 * connects, resets the helper, reserves the port and, in server mode, picks or creates a tunnel
 * and activates it. The session counter in the snapshot is compared with the live one between
 * steps, so a run overtaken by a session change gives up and can be repeated with fresh data.
 */
#include <QSettings>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include "ClientTunnel/ClientTunnelLifecycle.h"
#include "ISession.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "UI/HelperInitializationScreen.h"
#include "Utils/BlockingWork.h"
#include "WireGuard/IWireGuardWrapper.h"
#include "WireGuard/NatTraversalManager.h"
#include "WireGuard/WireGuardConfigManager.h"

using namespace MainAppLog;

namespace {

// The worker waits this long between a failed reset and its single retry.
constexpr std::chrono::milliseconds kResetRetryPause{1000};
constexpr std::chrono::milliseconds kNetworkSettlePause{1500};

// Takes the result by value, so whatever the run had already filled in, such as the session
// counter and helperConnected, travels with the failure. The result handler needs those fields to
// judge staleness and to choose the message.
HelperInitializationResult failure(HelperInitializationResult result, const QString& reason) {
    result.success = false;
    result.errorText = reason;
    return result;
}

// The text is for logs and reports. Whether a result is stale is decided later by comparing
// session counters, not by this string. The stage "resetting helper" gives "Session changed before
// resetting helper".
HelperInitializationResult stale(HelperInitializationResult result, const char* stage) {
    return failure(std::move(result), QStringLiteral("Session changed before %1").arg(stage));
}

}  // namespace

// A true return hands the caller the guard, which then has to be passed on to
// runHelperInitializationWorker. It is released where the worker refuses to start, where the task
// sees a shutdown, or at the top of handleHelperInitializationResult. If it stayed set, later runs
// would be refused.
bool MainApp::tryBeginHelperInitialization(const QString& reason) {
    if (shuttingDown) {
        info(QStringLiteral("Helper initialization skipped during shutdown: %1").arg(reason));
        return false;
    }
    // A failed exchange overwrites this variable, so it is set up anew for each call. The strong
    // form does not fail spuriously, so failure really means that another run holds the guard.
    bool expected = false;
    if (helperInitializationInProgress.compare_exchange_strong(expected, true)) {
        info(QStringLiteral("Helper initialization guard acquired: %1").arg(reason));
        return true;
    }
    info(QStringLiteral("Helper initialization already in progress; skipping %1").arg(reason));
    return false;
}

// The generation tells two activations of the same server apart. Without a lifecycle object it is
// 0 both here and when the result is applied, so the comparison still works.
std::uint64_t MainApp::latestClientActivation(const QString& serverId) const {
    return clientTunnelLifecycle ? clientTunnelLifecycle->latestClientActivation(serverId).generation : 0;
}

// Copies what initializeHelper decides on, so the pool thread does not read the mode, login state
// or tunnel IDs while they may be changing. Config lookups also happen here and reach the worker
// as plain values.
HelperInitializationSnapshot MainApp::buildHelperInitializationSnapshot() const {
    HelperInitializationSnapshot snapshot;
    // Read ahead of the other fields: a counter that moves later makes the whole snapshot count as
    // outdated.
    snapshot.sessionCounter = sessionCounter.load();
    snapshot.operationMode = operationMode;
    snapshot.activeTunnelId = activeTunnelId;
    snapshot.loggedIn = authManager && authManager->isLoggedIn();
    if (!activeServerId.isEmpty()) {
        snapshot.activeServerId = activeServerId;
        snapshot.clientActivationGeneration = latestClientActivation(activeServerId);
    }
    // Stored configs are looked up for a logged-in user with a config manager; otherwise the
    // fields below keep their initial values.
    if (!snapshot.loggedIn || !configManager) return snapshot;
    if (!activeTunnelId.empty()) {
        try {
            if (configManager->hasTunnelConfig(activeTunnelId)) {
                const auto record = configManager->getTunnelConfig(activeTunnelId);
                snapshot.hasStoredTunnelConfig = true;
                // A record counts as a server if it is flagged so or has more than one peer. An
                // unflagged record with two peers is a server, one with a single peer a client.
                snapshot.storedConfigIsServer = record.isServer || record.peers.size() > 1;
            }
        } catch (const std::exception& exception) {
            // The error is carried as data, so the run can still go ahead and the worker can drop
            // the unreadable ID.
            snapshot.configReadFailed = true;
            snapshot.configReadError = exception.what();
        }
    }
    snapshot.serverTunnelIds = configManager->getServerTunnelIds();
    return snapshot;
}

// Expects the guard to be held. Shutdown and the session are checked once more because time may
// have passed since the snapshot was taken, and each refusal gives the guard back.
void MainApp::runHelperInitializationWorker(const HelperInitializationSnapshot& snapshot,
                                            QPointer<HelperInitializationScreen> screen, const QString& reason) {
    if (shuttingDown) {
        info(QStringLiteral("Helper initialization worker not started during shutdown: %1").arg(reason));
        helperInitializationInProgress = false;
        return;
    }
    if (sessionCounter.load() != snapshot.sessionCounter) {
        info(QStringLiteral("Helper initialization worker not started because session changed: %1").arg(reason));
        helperInitializationInProgress = false;
        return;
    }
    const QPointer<MainApp> self(this);
    // The snapshot and reason are captured by value, because this may run after the caller's
    // references have gone.
    auto startTask = [self, screen, snapshot, reason] {
        if (self) self->startHelperInitializationTask(screen, snapshot, reason);
    };
    // The NAT keep-alive socket holds the tunnel's port, which the helper is about to take: it closes first, on
    // the manager's own thread.
    const QPointer<WireGuard::NatTraversalManager> keepAlive(natTraversalManager);
    if (!keepAlive) return startTask();
    // Stop and start share one functor to keep their order. The call is queued when the manager
    // lives on another thread, so starting the task after invokeMethod returned could overtake the
    // stop.
    if (!QMetaObject::invokeMethod(keepAlive, [keepAlive, startTask] {
            if (keepAlive) keepAlive->stopUdpKeepAlive();
            startTask();
        })) {
        warning("Helper initialization worker not started because NAT keep-alive stop could not be queued");
        helperInitializationInProgress = false;
    }
}

// The work goes to the blocking pool because initializeHelper waits on the helper and sleeps,
// which would freeze the calling thread. The guard stays held until the posted result is handled.
void MainApp::startHelperInitializationTask(QPointer<HelperInitializationScreen> screen,
                                            const HelperInitializationSnapshot& snapshot, const QString& reason) {
    const QPointer<MainApp> self(this);
    trackBackgroundTask(QtConcurrent::run(BlockingWork::pool(), [self, screen, snapshot, reason] {
        // MainApp waits for this task before it goes, so the pointer cannot dangle while the task runs.
        MainApp* app = self.data();
        if (!app) return;
        // Shutdown may have begun while the task was waiting in the pool. No result is posted on
        // this path, so the guard is cleared here.
        if (app->shuttingDown) {
            app->helperInitializationInProgress = false;
            return;
        }
        info(QStringLiteral("%1: Starting initializeHelper() in background").arg(reason));
        HelperInitializationResult result;
        // An exception becomes a failed result, so the posting below still takes place and the
        // handler can release the guard.
        try {
            result = app->initializeHelper(snapshot);
        } catch (const std::exception& exception) {
            result = failure(result, QString::fromUtf8(exception.what()));
        }
        info(
            QStringLiteral("%1: initializeHelper() completed with result: %2").arg(reason).arg(result.success ? 1 : 0));
        // The handler changes members and emits signals, so it is queued onto MainApp's thread
        // rather than called from the pool. Qt drops the queued call if the object is destroyed
        // first.
        QMetaObject::invokeMethod(
            app,
            [app, self, screen, result, reason] {
                app->handleHelperInitializationResult(self, screen, result, reason);
            },
            Qt::QueuedConnection);
    }));
}

// Works in a fixed order: connect, reset, reserve the port, let the network settle, check the
// stored tunnel ID, then activate. Shutdown and session changes are tested around the slow or
// destructive steps. Changes to the remembered tunnel ID are noted in the result, and
// applyInitializeResult carries them out.
HelperInitializationResult MainApp::initializeHelper(const HelperInitializationSnapshot& snapshot) {
    HelperInitializationResult result;
    // Set before the first exit, so failed results also carry the values that
    // applyInitializeResult compares with the current state.
    result.sessionCounter = snapshot.sessionCounter;
    result.activeServerId = snapshot.activeServerId;
    result.clientActivationGeneration = snapshot.clientActivationGeneration;
    // Reads the live counter on each call, so a change made during a sleep or a helper call is
    // seen at the next check.
    const auto sessionChanged = [&] { return sessionCounter.load() != snapshot.sessionCounter; };
    const auto lastError = [&] { return wireGuardWrapper ? text(wireGuardWrapper->getLastError()) : QString(); };

    if (shuttingDown) {
        info("initializeHelper: Shutdown already initiated; skipping helper initialization");
        return failure(result, "Shutdown already initiated");
    }
    info("initializeHelper: Function called");
    info("initializeHelper: Connecting to the helper...");
    if (shuttingDown) {
        info("initializeHelper: Shutdown initiated before helper connection; aborting");
        return failure(result, "Shutdown initiated before helper connection");
    }
    info("initializeHelper: Calling wg->initialize()");
    // A missing wrapper and a failed connection end the same way; the reason text below tells them
    // apart.
    if (!wireGuardWrapper || !wireGuardWrapper->initialize()) {
        const QString reason = wireGuardWrapper ? lastError() : QStringLiteral("Failed to create WireGuardWrapper");
        error("initializeHelper: Initialization failed: " + reason);
        // This hook is optional. The cause it gives is added to the message shown to the user, and
        // the group flag can keep the failure from being reported.
        if (environment.helperUnreachableCause) {
            const HelperUnreachable unreachable = environment.helperUnreachableCause();
            result.unreachableCause = unreachable.cause;
            result.userOutsideHelperGroup = unreachable.userOutsideGroup;
        }
        if (!result.unreachableCause.isEmpty())
            error("initializeHelper: The helper cannot be reached: " + result.unreachableCause);
        return failure(result, reason);
    }
    info("initializeHelper: wg->initialize() completed successfully");
    // Failures from here on say that the helper was reached, which moves the failure handler from
    // its connection messages to its tunnel messages.
    result.helperConnected = true;
    if (shuttingDown) {
        info("initializeHelper: Shutdown initiated after helper connection; aborting before reset");
        return failure(result, "Shutdown initiated after helper connection");
    }
    info("initializeHelper: Resetting the helper by terminating all child processes...");
    // The reset ends every tunnel, including one a newer session may have started, so the session
    // is checked right before it.
    if (sessionChanged()) {
        info("initializeHelper: Session changed before resetting helper; aborting");
        return stale(result, "resetting helper");
    }
    if (!wireGuardWrapper->resetHelper()) {
        warning(QStringLiteral("initializeHelper: Helper reset failed (%1); retrying once on a new connection")
                    .arg(lastError()));
        // Shutdown or a session change can happen during this second, so both are tested again
        // before the retry.
        environment.sleep(kResetRetryPause);
        if (shuttingDown) return failure(result, "Shutdown initiated before retrying the helper reset");
        if (sessionChanged()) return stale(result, "retrying the helper reset");
        if (!wireGuardWrapper->resetHelper()) {
            error("initializeHelper: Failed to reset the helper.");
            return failure(result, lastError());
        }
    }
    info("initializeHelper: Helper reset completed successfully");
    // The default applies when the key is missing; a stored value that is not a number becomes 0
    // through toInt.
    const int listenPort = QSettings().value(kListenPortKey, kDefaultListenPort).toInt();
    if (!wireGuardWrapper->reserveListenPort(listenPort)) {
        info(QStringLiteral("initializeHelper: Listen port %1 could not be reserved; continuing (the tunnel will move "
                            "to another port if the bind fails)")
                 .arg(listenPort));
    }
    info(
        "initializeHelper: Waiting briefly on helper worker thread for network adapter teardown to settle after "
        "helper reset");
    // Tunnel work has to wait until the old adapters are gone. A run asks for 1500 ms of pauses in
    // all, or 2500 ms when the reset had to be retried.
    environment.sleep(kNetworkSettlePause);
    if (shuttingDown) {
        info("initializeHelper: Shutdown initiated during network adapter settle delay; aborting");
        return failure(result, "Shutdown initiated during network adapter settle delay");
    }

    // The mode comes from the snapshot. A later mode switch raises the session counter, so it
    // shows up in the session checks instead.
    result.serverMode = snapshot.operationMode == "server";
    std::string id = snapshot.activeTunnelId;
    // The ID is checked against the configs for a logged-in user. Without a login it passes
    // through as it is, and server mode will still try to activate it.
    if (snapshot.loggedIn && !id.empty()) {
        if (snapshot.configReadFailed) {
            warning(
                QStringLiteral("Could not determine tunnel mode for active tunnel ID: %1; clearing persisted value. "
                               "Error: %2")
                    .arg(text(id), snapshot.configReadError));
            result.persistedTunnelIdCleared = true;
            result.clearedIdIsServer = result.serverMode;
            id.clear();
        } else if (snapshot.hasStoredTunnelConfig) {
            info(QStringLiteral("Active tunnel %1 detected as %2 mode")
                     .arg(text(id), snapshot.storedConfigIsServer ? "server" : "client"));
            if (snapshot.storedConfigIsServer && !result.serverMode) {
                warning(
                    "Active tunnel configuration is server mode but application is running in client mode. "
                    "Dropping stale active tunnel ID.");
                // Dropped for this run without asking for the stored value to be cleared, unlike
                // the other mismatches.
                id.clear();
            } else if (!snapshot.storedConfigIsServer && result.serverMode) {
                warning(
                    "Active tunnel configuration is client mode but application is running in server mode. "
                    "Clearing stale active tunnel ID.");
                // With the ID emptied, the server branch below goes on to reuse another config or
                // create one.
                result.persistedTunnelIdCleared = true;
                result.clearedIdIsServer = true;
                id.clear();
            }
        } else {
            warning("Active tunnel ID not found in configuration manager. Clearing persisted value.");
            result.persistedTunnelIdCleared = true;
            result.clearedIdIsServer = result.serverMode;
            id.clear();
        }
    }

    // An ID that survived the checks is activated directly. Otherwise creation waits for a login,
    // the first known server config is reused, or a new tunnel is made, in that order.
    if (result.serverMode) {
        if (id.empty()) {
            if (!snapshot.loggedIn) {
                info("Server mode: Authenticated user not available, deferring tunnel creation until login.");
                result.tunnelCreationDeferred = true;
            } else if (!snapshot.serverTunnelIds.empty()) {
                // With the IDs "a" and "b" this picks "a"; the list order decides.
                id = snapshot.serverTunnelIds.front();
                result.reusedServerConfig = true;
                info(QStringLiteral("Server mode: Reusing existing server config %1 instead of creating a new tunnel")
                         .arg(text(id)));
            } else {
                info("Server mode: No existing server config found, creating a new server tunnel.");
                id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
                info(QStringLiteral("Generated tunnelId: %1").arg(text(id)));
                if (sessionChanged()) {
                    info("initializeHelper: Session changed before creating server tunnel; aborting");
                    return stale(result, "creating server tunnel");
                }
                if (!wireGuardWrapper->createTunnel(id)) {
                    const QString reason = lastError();
                    error(QStringLiteral("Failed to create a new server tunnel: %1").arg(reason));
                    return failure(result, reason);
                }
                // Marks the tunnel as this run's own. The rollbacks below remove a tunnel only
                // when this is set, so a reused config is kept.
                result.createdServerTunnel = true;
                info("Created a new server tunnel successfully.");
                // Creation takes time, so the session is checked again and the new tunnel is
                // removed if it now belongs to an outdated session.
                if (sessionChanged()) {
                    info("initializeHelper: Session changed after creating server tunnel; rolling back");
                    wireGuardWrapper->removeTunnel(id);
                    return stale(result, "creating server tunnel");
                }
            }
        }
        if (!id.empty()) {
            info("Server mode: Restoring active server tunnel with ID: " + text(id));
            if (sessionChanged()) {
                info("initializeHelper: Session changed before activating server tunnel; aborting");
                return stale(result, "activating server tunnel");
            }
            if (!wireGuardWrapper->activateTunnel(id)) {
                // Read before removeTunnel, so the reported error is that of the activation.
                const QString reason = lastError();
                error("Failed to activate server tunnel: " + reason);
                if (result.createdServerTunnel) {
                    if (sessionChanged()) {
                        info("initializeHelper: Session changed before removing failed server tunnel; aborting");
                        return stale(result, "removing failed server tunnel");
                    }
                    wireGuardWrapper->removeTunnel(id);
                }
                return failure(result, reason);
            }
            result.serverTunnelActive = true;
            // The port travels in the result and is recorded on MainApp's thread when the result
            // is applied.
            result.serverListenPort = readServerListenPort(id);
            info("Server tunnel restored and activated successfully.");
            checkServerNatAvailability(id, true);
            if (sessionChanged()) {
                info("initializeHelper: Session changed after activating server tunnel; rolling back");
                if (result.createdServerTunnel) wireGuardWrapper->removeTunnel(id);
                return stale(result, "activating server tunnel");
            }
        }
    } else {
        info("Client mode: Not auto-restoring tunnels. Tunnels will be activated when user connects to a server.");
        result.serverTunnelActive = false;
        // Emptied even if the stored client config was valid, so a successful client run leaves no
        // active tunnel ID.
        id.clear();
    }
    // Asked again because the connection may have dropped since the first step. The run still
    // counts as a success if it has.
    result.helperConnected = wireGuardWrapper->isHelperConnected();
    result.tunnelId = id;
    result.success = true;
    info("initializeHelper: Helper connected and configurations applied successfully.");
    info("initializeHelper: Returning successful worker result");
    return result;
}
