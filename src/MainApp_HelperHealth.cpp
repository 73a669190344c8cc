/*
 * Keeps the helper usable by probing its health, initializing it again after failures and running
 * the repair a person asks for. checkHelperHealth probes an initialized helper on a worker, and
 * the answer returns to applyHelperHealth as a queued call; for one that is not initialized it
 * waits out a growing delay before the next attempt. Each route to a new initialization first asks
 * tryBeginHelperInitialization and goes on only if that agrees. helperHealthCheckRunning keeps
 * probes from overlapping, and sessionCounter exposes answers from an earlier session.
 */
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

#include "ISession.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "UI/HelperInitializationScreen.h"
#include "Utils/BlockingWork.h"
#include "Utils/OwnThread.h"
#include "Utils/SentryLogUploadManager.h"
#include "WireGuard/IWireGuardWrapper.h"
#include "WireGuard/NatTraversalManager.h"

using namespace MainAppLog;

namespace {

constexpr auto kHealthCheckGrace = std::chrono::seconds(5);
constexpr int kFirstRetryDelaySeconds = 15;
// Bounds the shift, so a large failure count cannot overflow the delay. Five doublings give 15 *
// 32 = 480 seconds, which the maximum below then cuts to 300.
constexpr int kMaxRetryDoublings = 5;
constexpr int kMaxRetryDelaySeconds = 300;
constexpr const char* kInitializingStatus = "Initializing Quillmere helper";

// The two results are kept apart because a repair that failed may still have restarted the
// service, and then a new connection is worth trying.
struct RepairOutcome {
    bool repaired = false;
    bool serviceRestarted = false;
};

}  // namespace

// Failures 1 to 5 give 15, 30, 60, 120 and 240 seconds, and from the sixth on it stays at 300.
// Zero or a negative count is treated like the first failure.
int MainApp::helperReinitializationDelaySeconds(int failureCount) {
    const int doublings = std::min(std::max(failureCount - 1, 0), kMaxRetryDoublings);
    return std::min(kFirstRetryDelaySeconds << doublings, kMaxRetryDelaySeconds);
}

// Call this only after tryBeginHelperInitialization has returned true. The snapshot is taken on
// the calling thread before the worker starts. The screen may be null, as it is for the health
// checks.
void MainApp::startHelperInitialization(QPointer<HelperInitializationScreen> screen, const QString& reason) {
    runHelperInitializationWorker(buildHelperInitializationSnapshot(), screen, reason);
}

void MainApp::checkHelperHealth() {
    if (helperInitializationInProgress || helperHealthCheckRunning) return;
    if (!authManager || !authManager->isLoggedIn()) return;
    const auto current = now();
    if (helperInitialized) {
        if (current - lastHelperHealthCheck < kHealthCheckGrace) return;
        // A traversal takes the tunnel down and brings it back; a missing tunnel then is no lost helper.
        if (isNatTraversalUnderWay()) return;
        if (!wireGuardWrapper) return;
        // Set before the task starts and cleared first thing in applyHelperHealth, so even an
        // answer that is then discarded makes room for the next probe.
        helperHealthCheckRunning = true;
        const QPointer<MainApp> self(this);
        const std::uint64_t session = sessionCounter.load();
        // The wrapper outlives every tracked task and locks for itself.
        WireGuard::IWireGuardWrapper* wrapper = wireGuardWrapper.get();
        trackBackgroundTask(QtConcurrent::run(BlockingWork::pool(), [self, wrapper, session] {
            // The object may be gone or quitting by the time the pool gets to this task, in which
            // case the helper is not asked and no answer is posted.
            if (!self || self->shuttingDown) return;
            const bool connected = wrapper->isHelperConnected();
            const bool healthy = wrapper->checkHelperHealth();
            QMetaObject::invokeMethod(
                self,
                [self, session, healthy, connected] {
                    if (self) self->applyHelperHealth(session, healthy, connected);
                },
                Qt::QueuedConnection);
        }));
        return;
    }
    const int failures = helperHealthFailureCount;
    // Without a counted failure there is nothing to retry, and the first initialization is not
    // started from here.
    if (failures < 1) return;
    const int delay = helperReinitializationDelaySeconds(failures);
    // The cast drops fractions, so 14.9 seconds count as 14 and the first retry waits the full 15.
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(current - lastHelperReinitializationAttempt);
    if (waited.count() < delay) return;
    if (!tryBeginHelperInitialization(kHealthCheckReason)) return;
    warning(
        QStringLiteral("Retrying helper reinitialization after health-check backoff (%1 seconds, failure count: %2).")
            .arg(delay)
            .arg(failures));
    startHelperInitialization(nullptr, kHealthCheckReason);
}

bool MainApp::isNatTraversalUnderWay() const {
    return natTraversalManager && natTraversalManager->isNatTraversalActive();
}

void MainApp::applyHelperHealth(std::uint64_t session, bool healthy, bool connected) {
    helperHealthCheckRunning = false;
    // A sign-out or an initialisation begun since makes the answer stale.
    if (shuttingDown || session != sessionCounter.load() || helperInitializationInProgress || !helperInitialized ||
        isNatTraversalUnderWay())
        return;
    if (healthy) {
        // Health and connection are separate answers: a healthy helper can still report that it is
        // not connected. Only a change is announced, so steady probes emit nothing.
        if (connected == helperConnected) return;
        helperConnected = connected;
        emit helperConnectionStatusChanged(connected ? "Connected" : "Disconnected");
        // A lost connection also marks the tunnel as down. A regained one does not mark it up
        // again here.
        if (!connected) {
            tunnelActive = false;
            emit tunnelStatusChanged("Inactive");
        }
        return;
    }
    if (!tryBeginHelperInitialization(kHealthCheckReason)) return;
    warning("Helper health check failed, attempting to reinitialize on a worker thread.");
    startHelperInitialization(nullptr, kHealthCheckReason);
}

void MainApp::retryHelperInitialization(QPointer<HelperInitializationScreen> screen) {
    info("User selected 'Retry' from initialization screen.");
    if (screen) screen->updateStatus(kInitializingStatus, "Connecting...");
    // The screen may have closed meanwhile; the initialization then starts with a null screen.
    if (tryBeginHelperInitialization("user retry")) startHelperInitialization(screen, "user retry");
}

void MainApp::repairHelper(QPointer<HelperInitializationScreen> screen) {
    info("User selected 'Repair Helper' from initialization screen.");
    if (screen) screen->updateStatus(kInitializingStatus, "Updating...");
    // The elevation waits for the person's answer in the password dialog, and its time limit starts only once it
    // runs as root: no task that a quit waits for.
    auto* watcher = new QFutureWatcher<RepairOutcome>(this);
    // Connected before the work starts, so its end cannot be missed. By the time this handler runs
    // the result is ready and result() does not block.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, screen] {
        // Deleted later and not at once, because the watcher is still emitting the signal that
        // called this handler.
        watcher->deleteLater();
        const RepairOutcome outcome = watcher->result();
        handleRepairResult(screen, outcome.repaired, outcome.serviceRestarted);
    });
    // The installed service must be the helper shipped beside this program, as the install command does it.
    OwnThread::start<RepairOutcome>(watcher,
                                    [helperPath = environment.helperPath, reinstall = environment.reinstallService] {
                                        // The path and the reinstall function were copied into the
                                        // lambda, so this thread does not read the application
                                        // object's environment.
                                        RepairOutcome outcome;
                                        outcome.repaired = reinstall(helperPath, &outcome.serviceRestarted);
                                        return outcome;
                                    });
}

void MainApp::handleRepairResult(QPointer<HelperInitializationScreen> screen, bool repaired, bool serviceRestarted) {
    if (shuttingDown) {
        info(QStringLiteral("Helper repair ended after the quit began (%1); nothing follows it")
                 .arg(repaired ? "repaired" : "not repaired"));
        return;
    }
    // Without a screen no one is waiting for the outcome, so neither a report nor a retry follows.
    if (!screen) return;
    if (!repaired) {
        error("Helper repair failed.");
        SentryLogUploadManager::safeReportError(
            HELPER_REPAIR_FAILED, "Helper repair/reinstall failed",
            {{"repair_method", "WindowsServiceManager::ReinstallService"}, {"user_initiated", "true"}});
        // Only a repair that failed without restarting the service ends here with an error on the
        // screen. A success, or a failure with a restart, goes on to the retry below.
        if (!serviceRestarted) {
            screen->showError("Helper repair failed. Please check logs or contact support.");
            return;
        }
        info("Repair did not complete, but the helper service was restarted; retrying the connection");
    } else {
        info("Helper repair completed successfully, retrying connection");
    }
    screen->updateStatus(kInitializingStatus, "Connecting...");
    if (tryBeginHelperInitialization("repair retry")) startHelperInitialization(screen, "repair retry");
}
