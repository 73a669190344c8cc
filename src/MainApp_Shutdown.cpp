/*
 * Runs slow work on a thread pool and takes the application down in a fixed order when it quits.
 * Background futures are kept in one list under a mutex, so that the quit handler can wait for
 * them before it touches the tunnels they may be using. The shuttingDown flag links the two
 * halves: once it is set, work that has not begun is skipped and finished work no longer reports
 * back.
 */
#include <QMetaObject>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <set>

#include "ISession.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "Signalling/LinkClock.h"
#include "UI/UIController.h"
#include "Utils/BlockingWork.h"
#include "WireGuard/NatTypeCheckManager.h"
#include "WireGuard/NetworkChangeMonitor.h"
#include "WireGuard/WireGuardWrapperBase.h"

using namespace MainAppLog;

void MainApp::trackBackgroundTask(QFuture<void> task) {
    const std::lock_guard lock(backgroundTasksMutex);
    std::erase_if(backgroundTasks, [](const QFuture<void>& each) { return each.isFinished() || each.isCanceled(); });
    backgroundTasks.push_back(std::move(task));
}

// The work runs on a pool thread and done is posted to this object's thread. When shutdown has
// begun, done is dropped without notice, so a caller can't count on it for cleanup.
void MainApp::runInBackground(std::function<void()> work, std::function<void()> done) {
    const QPointer<MainApp> self(this);
    trackBackgroundTask(QtConcurrent::run(BlockingWork::pool(), [self, work, done] {
        if (!self || self->shuttingDown) return;
        work();
        if (!done) return;
        // With this object as context, Qt discards the posted call if the object is destroyed
        // before delivery.
        QMetaObject::invokeMethod(
            self.data(),
            [self, done] {
                if (self && !self->shuttingDown) done();
            },
            Qt::QueuedConnection);
    }));
}

void MainApp::waitForBackgroundTasks() {
    std::vector<QFuture<void>> tasks;
    {
        // Copied so that the wait below runs without the mutex; holding it would block a thread
        // that calls trackBackgroundTask meanwhile.
        const std::lock_guard lock(backgroundTasksMutex);
        tasks = backgroundTasks;
    }
    for (auto& task : tasks) {
        // Cancelling keeps a queued task from starting; one that already runs goes on to its end,
        // hence the second loop.
        if (!task.isFinished()) task.cancel();
    }
    for (auto& task : tasks) {
        if (!task.isFinished()) task.waitForFinished();
    }
    const std::lock_guard lock(backgroundTasksMutex);
    std::erase_if(backgroundTasks, [](const QFuture<void>& each) { return each.isFinished() || each.isCanceled(); });
}

void MainApp::handleAppAboutToQuit() {
    if (shuttingDown.exchange(true)) return;
    addressAnnouncementTimer.reset();
    publicIpRefreshTimer.reset();
    upnpRefreshTimer.reset();
    info("MainApp: Application quitting - beginning tunnel teardown");
    info("MainApp: Waiting for background tasks before tearing down helper state");
    waitForBackgroundTasks();
    if (networkChangeMonitor) networkChangeMonitor->stop();
    if (natTypeCheck) {
        if (natTypeCheck->isCheckRunning()) info("MainApp: Waiting for NAT type background task before shutdown");
        natTypeCheck->waitForCheck();
    }
    abandonWinNatWorkflow();

    if (dynamic_cast<WireGuard::WireGuardWrapperBase*>(wireGuardWrapper.get())) {
        // A set, because the same id can come from several sources: active tunnel "a", active
        // server "a" and client tunnel "b" give two deactivations.
        std::set<std::string> ids;
        if (!activeTunnelId.empty()) ids.insert(activeTunnelId);
        if (!activeServerId.isEmpty()) ids.insert(activeServerId.toStdString());
        for (const auto& [server, tunnel] : clientTunnels) {
            if (!tunnel.isEmpty()) ids.insert(tunnel.toStdString());
        }
        for (const auto& id : ids) {
            info(QStringLiteral("MainApp: Deactivating tunnel %1 during shutdown").arg(text(id)));
            if (!wireGuardWrapper->deactivateTunnel(id)) {
                warning(QStringLiteral("MainApp: Failed to deactivate tunnel %1 while quitting: %2")
                            .arg(text(id), text(wireGuardWrapper->getLastError())));
            }
        }
    }
    if (wireGuardWrapper) {
        if (wireGuardWrapper->resetHelper()) {
            info("MainApp: Helper reset completed during shutdown");
        } else {
            warning(QStringLiteral("MainApp: Helper reset failed during shutdown: %1")
                        .arg(text(wireGuardWrapper->getLastError())));
        }
    }
    helperConnected = false;
    emit helperConnectionStatusChanged("Disconnected");
    // In server mode the stored server id survives the quit; the client id is cleared in both
    // cases.
    if (operationMode != "server") clearStoredTunnelId(true);
    clearStoredTunnelId(false);
    stopSignalling();
    activeTunnelId.clear();
    activeServerId.clear();
    clientTunnels.clear();
    tunnelActive = false;
    emit tunnelStatusChanged("Inactive");
}
