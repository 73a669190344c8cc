/*
 * Takes the outcome of a helper run back into MainApp: it frees the run guard, updates tunnel and
 * connection state, and then announces success, reports the failure or starts over. The state is
 * applied first, because the failure report reads the helperConnected member that this step sets.
 * A result from an earlier session changes no tunnel state; it leads to a new run, held back while
 * a tunnel activation is under way. Failures are sorted into a report type, a context map and, for
 * those the user should see, a message on the helper screen.
 */
#include <QFile>
#include <QMap>
#include <QSettings>
#include <QTimer>

#include "ClientTunnel/ClientTunnelLifecycle.h"
#include "Connection/ClientConnectionManager.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/HelperInstallNotice.h"
#include "UI/UIController.h"
#include "Utils/SentryLogUploadManager.h"
#include "WireGuard/NatTypeCheckManager.h"

using namespace MainAppLog;

namespace {

// Together these allow 120 waits of 500 ms, so a stale run waits up to about a minute for a tunnel
// activation to end.
constexpr int kStaleRetryIntervalMs = 500;
constexpr int kStaleRetryAttempts = 120;

QString yesNo(bool value) { return value ? "yes" : "no"; }

// What failed, then why, when that is known.
QString withCause(const QString& failure, const QString& cause) {
    return cause.isEmpty() ? failure : failure + ' ' + cause;
}

}  // namespace

// Handles the posted result on MainApp's thread. A shutdown or a stale result ends it without the
// finished signal; a stale one leaves that to the run that replaces it.
void MainApp::handleHelperInitializationResult(QPointer<MainApp> self, QPointer<HelperInitializationScreen> screen,
                                               const HelperInitializationResult& result, const QString& reason) {
    if (!self) return;
    // Cleared before anything else, since the stale path below takes the guard again through
    // tryBeginHelperInitialization and would be refused while it is still set.
    helperInitializationInProgress = false;
    if (shuttingDown) return;
    // Called ahead of the stale check because it makes the same test itself and ignores an
    // outdated result. The check below then also notices a session change caused by a slot that
    // ran during the call.
    applyInitializeResult(result);
    if (sessionCounter.load() != result.sessionCounter) {
        info(QStringLiteral("%1: Helper initialization result became stale after session change; restarting with "
                            "fresh snapshot")
                 .arg(reason));
        retryStaleHelperInitialization(screen, reason, 0);
        return;
    }
    // Both objects may be missing. The state is still updated then, and the finished signal still
    // goes out.
    const bool haveUi = screen && uiController;
    if (result.success) {
        if (reason == "initial startup") {
            info("Helper initialization successful on first try");
        } else if (reason == "user retry") {
            info("Helper initialization successful after retry");
        } else if (reason == "repair retry") {
            info("Helper initialization successful after repair");
        }
        // Clearing the failure count and the time of the last attempt makes the retry delay start
        // from the beginning at the next health problem.
        helperInitialized = true;
        helperHealthFailureCount = 0;
        lastHelperReinitializationAttempt = {};
        // A check that came due while the helper was being initialised was skipped, not put off.
        if (natTypeCheck) natTypeCheck->scheduleCheck();
        if (haveUi) {
            uiController->handleHelperInitialized();
            startAppServices();
        }
    } else {
        reportHelperInitializationFailure(result, reason, haveUi);
    }
    emit helperInitializationFinished(result.success);
}

// The first matching branch wins, so the order matters: health check, busy port, reachable helper,
// then the connection failures by reason. A "user retry" whose error contains PORT_IN_USE is thus
// reported as a port problem. The last three branches keep the initial type, HELPER_INIT_TIMEOUT.
void MainApp::reportHelperInitializationFailure(const HelperInitializationResult& result, const QString& reason,
                                                bool haveUi) {
    QMap<QString, QString> context;
    QString message;
    QString userMessage;
    CriticalErrorType type = HELPER_INIT_TIMEOUT;
    // This branch sets no user message, so a failed background check does not put an error on the
    // screen.
    if (reason == kHealthCheckReason) {
        error("Reinitialization of the helper failed.");
        helperInitialized = false;
        // Raised before the context is built, so the first failure is reported with a count of 1
        // and the delay that belongs to 1.
        ++helperHealthFailureCount;
        lastHelperReinitializationAttempt = now();
        type = HELPER_HEALTH_CHECK_FAILED;
        message = "Helper health check failed and reinitialization failed";
        context = {
            {"health_check_failed", "true"},
            {"reinit_failed", "true"},
            {"helper_connected", yesNo(result.helperConnected)},
            {"tunnel_active", yesNo(result.serverTunnelActive)},
            {"last_error", result.errorText},
            {"failure_count", QString::number(helperHealthFailureCount)},
            {"next_retry_seconds", QString::number(helperReinitializationDelaySeconds(helperHealthFailureCount))}};
    } else if (result.errorText.contains("PORT_IN_USE")) {
        // Found by searching the error text, and tested before the general tunnel failure below,
        // which would otherwise take it and hide the port as the cause.
        error(QStringLiteral("Helper is reachable but the WireGuard listen port could not be bound: %1")
                  .arg(result.errorText));
        type = TUNNEL_ACTIVATION_FAILED;
        message = "Listen port could not be bound (in use or reserved by the system)";
        context = {
            {"helper_connected", yesNo(helperConnected)},
            {"port_in_use", "true"},
            {"last_error", result.errorText},
            {"configured_listen_port", QString::number(QSettings().value(kListenPortKey, kDefaultListenPort).toInt())}};
        userMessage =
            tr("Quillmere could not open its network port. Another program or a system reservation is "
               "holding it. Restarting the computer usually frees it.");
    } else if (helperConnected) {
        // The condition reads the member that applyInitializeResult has just copied from this
        // result. A helper that connected but could not be reset also ends up here.
        error(QStringLiteral("Helper is reachable but the tunnel could not be started: %1")
                  .arg(result.errorText.isEmpty() ? "(no reason reported)" : result.errorText));
        type = TUNNEL_ACTIVATION_FAILED;
        message = "Helper connected but tunnel activation failed";
        context = {{"helper_connected", "yes"},
                   {"tunnel_active", yesNo(result.serverTunnelActive)},
                   {"tunnel_activation_failed", "true"},
                   {"last_error", result.errorText},
                   {"attempt", reason}};
        userMessage =
            tr("Quillmere reached its helper service, but could not start the network tunnel. Retry and "
               "Repair only re-check the helper connection, so neither will change this. Restarting the "
               "computer usually clears it.");
    } else if (reason == "user retry") {
        warning("Helper initialization failed after retry");
        message = "Helper initialization failed after user retry";
        context = {{"helper_connected", "no"},
                   {"helper_initialized", "no"},
                   {"last_error", result.errorText},
                   {"retry_attempt", "true"}};
        // The cause is empty when none was found, and the sentence then stands alone.
        userMessage = withCause(tr("Failed to connect to the helper service."), result.unreachableCause);
    } else if (reason == "repair retry") {
        message = "Helper initialization failed after successful repair";
        context = {{"helper_connected", "no"},
                   {"helper_initialized", "no"},
                   {"last_error", result.errorText},
                   {"repair_completed", "true"}};
        userMessage = withCause(tr("Failed to connect after repair."), result.unreachableCause);
    } else {
        // Takes every reason not matched above, not just the first start.
        info("Helper initialization failed, showing error screen (user can retry)");
        message = "Initial helper initialization failed";
        context = {{"helper_connected", "no"},
                   {"helper_initialized", "no"},
                   {"last_error", result.errorText},
                   {"initial_attempt", "true"}};
        // A user outside the helper's group is kept out by any helper, so that is what the person has to change;
        // otherwise a helper this start could not install is the likely reason, and what to do about it differs.
        if (!result.userOutsideHelperGroup) userMessage = HelperInstallNotice::forUnreachableHelper(helperInstall);
        // Reached with an empty message when the user is outside the helper's group or there is no
        // install notice to give.
        if (userMessage.isEmpty())
            userMessage = withCause(tr("Failed to connect to the helper service."), result.unreachableCause);
    }
    // A user the helper's group leaves out is told what to do; nothing failed that a report could help with, and
    // the report would send the person's logs away for it.
    if (type == HELPER_INIT_TIMEOUT && result.userOutsideHelperGroup) {
        // The type test keeps this exemption narrow: a health-check or tunnel failure is reported
        // even when the group flag is set.
        info("Helper initialization failed because the user is not in the helper's group; not reported as a failure");
    } else {
        SentryLogUploadManager::safeReportError(type, message, context);
    }
    if (haveUi && !userMessage.isEmpty()) uiController->showHelperError(userMessage);
}

// Moves the worker's findings into the members, for failed runs as well as successful ones. The
// lost client tunnel is worked out first, while activeServerId still holds its old value, and
// announced last, once the members and signals describe the new state.
void MainApp::applyInitializeResult(const HelperInitializationResult& result) {
    if (shuttingDown) {
        info("applyInitializeResult: Shutdown already initiated; ignoring helper initialization result");
        return;
    }
    if (sessionCounter.load() != result.sessionCounter) {
        info("applyInitializeResult: Session changed during helper initialization; dropping stale result");
        return;
    }
    lastHelperHealthCheck = now();
    // The worker's reset stopped every tunnel: a client tunnel that was up when the run began is gone, unless the
    // user started it again since.
    QString lostServerId;
    // The same server must have been active at the start and now, with an unchanged generation. If
    // the run began at generation 4 and the user reconnected, making it 5, the tunnel is newer
    // than the reset and is kept.
    if (!result.activeServerId.isEmpty() && result.activeServerId == activeServerId &&
        latestClientActivation(activeServerId) == result.clientActivationGeneration) {
        // Copied because activeServerId is cleared below, while the loss notice at the end still
        // needs the ID.
        lostServerId = activeServerId;
        warning(QStringLiteral("applyInitializeResult: Client tunnel %1 did not survive the helper initialization")
                    .arg(lostServerId));
        if (clientTunnelLifecycle) clientTunnelLifecycle->clearActiveTunnelIfMatches(lostServerId);
        activeServerId.clear();
    }
    if (result.persistedTunnelIdCleared) {
        const QString path = QString::fromStdString(getSettingsFilePath(result.clearedIdIsServer));
        // Without a file there is no stored ID to clear, so this is a debug note rather than an
        // error.
        if (!QFile::exists(path)) {
            debug(QStringLiteral("No persisted %1 tunnel ID file to clear at %2")
                      .arg(result.clearedIdIsServer ? "server" : "client", path));
        } else {
            clearStoredTunnelId(result.clearedIdIsServer);
        }
    }
    if (result.success) {
        activeTunnelId = result.tunnelId;
        // The write is the last operand, so it is attempted for an active server tunnel with an ID
        // and skipped otherwise. If it fails, the tunnel stays active in memory and the failure is
        // logged.
        if (result.serverMode && result.serverTunnelActive && !result.tunnelId.empty() &&
            !writeStoredTunnelId(true, result.tunnelId)) {
            error(QStringLiteral("Failed to open settings file for writing: %1")
                      .arg(QString::fromStdString(getSettingsFilePath(true))));
        }
    } else {
        activeTunnelId.clear();
        activeServerId.clear();
    }
    helperConnected = result.helperConnected;
    emit helperConnectionStatusChanged(helperConnected ? "Connected" : "Disconnected");
    // Recorded before the tunnel status signal, so the port is already known when a slot reacts to
    // "Active".
    if (result.success && result.serverTunnelActive) learnServerListenPort(result.tunnelId, result.serverListenPort);
    tunnelActive = result.success && result.serverTunnelActive;
    emit tunnelStatusChanged(tunnelActive ? "Active" : "Inactive");
    if (!lostServerId.isEmpty() && clientConnectionManager) {
        clientConnectionManager->handleConnectionLost(
            lostServerId,
            "the tunnel was gone when Quillmere's helper was reinitialized (the helper restarted, or the tunnel's "
            "WireGuard process exited)",
            ClientConnectionManager::LossCause::TunnelStopped);
    }
}

// Starts the replacement run, or waits if a tunnel is being activated, because the reset in a new
// run would end that tunnel halfway.
void MainApp::retryStaleHelperInitialization(QPointer<HelperInitializationScreen> screen, const QString& reason,
                                             int attempt) {
    if (shuttingDown) return;
    if (!tunnelActivationInProgress) {
        // A refusal needs no further retry here: it means that the app is shutting down or another
        // run is already in progress.
        if (tryBeginHelperInitialization("stale helper initialization result")) {
            runHelperInitializationWorker(buildHelperInitializationSnapshot(), screen, reason);
        }
        return;
    }
    if (attempt < kStaleRetryAttempts) {
        // With this object as context, the timer call is dropped if MainApp is destroyed. Attempts
        // 0 to 119 each schedule another wait, and attempt 120 gives up.
        QTimer::singleShot(kStaleRetryIntervalMs, this, [this, screen, reason, attempt] {
            retryStaleHelperInitialization(screen, reason, attempt + 1);
        });
        return;
    }
    warning(QStringLiteral("Stale helper initialization retry abandoned after %1 ms: a tunnel activation is still in "
                           "progress (original reason: %2)")
                .arg(kStaleRetryIntervalMs * kStaleRetryAttempts)
                .arg(reason));
    if (screen) screen->showError(tr("Quillmere is still starting a connection. Please try again."));
}
