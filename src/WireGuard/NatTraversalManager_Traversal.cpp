/*
 * Takes the active tunnel down so that its port is free for a NAT traversal, and can bring it back
 * afterwards. prepareForNatTraversal opens a run and hands the stop to the host,
 * finishTunnelTakeDown judges the outcome, cleanupAfterNatTraversal ends the run and may start the
 * restore, and finishTunnelRestore settles that. Helper calls may finish late, so traversalRun
 * tells a stale answer from a current one, and restoreInFlight holds a new preparation back while
 * a tunnel is coming up. tunnelDeactivated records that a stopped tunnel may need restoring.
 */
#include <QPointer>
#include <memory>
#include <utility>

#include "Utils/Logger.h"
#include "WireGuard/INatTraversalHost.h"
#include "WireGuard/IWireGuardWrapper.h"
#include "WireGuard/NatTraversalManager.h"

namespace WireGuard {

// Calls done with true when the traversal may go on, either at once or after the helper call. From
// then on natTraversalActive stays set and further requests get false until
// cleanupAfterNatTraversal runs. One request can wait for a running restore, and its done waits
// with it. If the manager is destroyed during the helper call, done is not called.
void NatTraversalManager::prepareForNatTraversal(int localPort, std::function<void(bool)> done) {
    Logger::info(QStringLiteral("NAT Traversal: Preparing for NAT traversal, original port: %1").arg(localPort),
                 __FILE__, __LINE__);
    if (natTraversalActive) {
        Logger::warning(QStringLiteral("NAT Traversal: NAT traversal is already active, ignoring new request"),
                        __FILE__, __LINE__);
        done(false);
        return;
    }
    if (!host) {
        Logger::error(QStringLiteral("NAT Traversal: Cannot prepare for NAT traversal, parent is not MainApp"),
                      __FILE__, __LINE__);
        done(false);
        return;
    }
    if (restoreInFlight) {
        if (deferredPreparation) {
            Logger::warning(QStringLiteral("NAT Traversal: A NAT traversal already waits, ignoring new request"),
                            __FILE__, __LINE__);
            done(false);
            return;
        }
        // The port is free only once the tunnel that is coming back has come back and gone down again.
        deferredPreparation = [this, localPort, done = std::move(done)]() mutable {
            prepareForNatTraversal(localPort, std::move(done));
        };
        return;
    }
    natTraversalActive = true;
    tunnelDeactivated = false;
    // Preparations and clean-ups both raise this number. If this is run 5 and a clean-up comes
    // while the tunnel goes down, the counter is 6 and finishTunnelTakeDown sees that its run is
    // over.
    const quint64 run = ++traversalRun;
    if (!host->isTunnelActive()) {
        Logger::warning(
            QStringLiteral("NAT Traversal: Tunnel is not active, NAT traversal preparation may not be needed"),
            __FILE__, __LINE__);
        // tunnelDeactivated is still false here, so the clean-up will restore nothing.
        done(true);
        return;
    }
    // A client tunnel is stored under its server's id.
    const QString serverId = host->activeServerId();
    deactivatedClientTunnel = !serverId.isEmpty();
    deactivatedTunnelId = deactivatedClientTunnel ? serverId : host->activeTunnelId();
    const QString tunnelId = deactivatedTunnelId;
    if (tunnelId.isEmpty()) {
        Logger::info(QStringLiteral("NAT Traversal: No active tunnel to deactivate, continuing"), __FILE__, __LINE__);
        host->markTunnelInactiveForNatTraversal(QString(), deactivatedClientTunnel);
        done(true);
        return;
    }
    Logger::info(QStringLiteral("NAT Traversal: Using WireGuardWrapper to deactivate tunnel %1").arg(tunnelId),
                 __FILE__, __LINE__);
    struct Outcome {
        bool stopped = false;
        std::string error;
    };
    auto outcome = std::make_shared<Outcome>();
    // The local copy keeps the helper call from reading members of a manager that may be gone by
    // then; the wrapper itself must outlive the call. Both lambdas share outcome: the first writes
    // it, the second reads it. A null wrapper counts as a failed stop with an empty error.
    IWireGuardWrapper* stopper = wrapper;
    const QPointer<NatTraversalManager> self(this);
    host->runHelperCall(
        [stopper, outcome, id = tunnelId.toStdString()] {
            outcome->stopped = stopper && stopper->deactivateTunnel(id);
            if (!outcome->stopped && stopper) outcome->error = stopper->getLastError();
        },
        [self, outcome, tunnelId, clientTunnel = deactivatedClientTunnel, run, done = std::move(done)] {
            if (self)
                self->finishTunnelTakeDown({tunnelId, clientTunnel, run}, outcome->stopped,
                                           QString::fromStdString(outcome->error), done);
        });
}

void NatTraversalManager::finishTunnelTakeDown(const TakeDown& takeDown, bool stopped, const QString& error,
                                               const std::function<void(bool)>& done) {
    const QString& tunnelId = takeDown.tunnelId;
    // An unknown id means the tunnel is down already, so the traversal can go on. Only a real stop
    // sets tunnelDeactivated below; a tunnel that was already gone is not brought back by the
    // clean-up.
    const bool gone = stopped || error.contains(QLatin1String("Tunnel ID not found"));
    if (takeDown.run != traversalRun) {
        // Ended while the tunnel went down: what is down is marked so, and nothing comes back by itself.
        Logger::warning(
            QStringLiteral("NAT Traversal: The traversal ended while tunnel %1 was being stopped").arg(tunnelId),
            __FILE__, __LINE__);
        // The client flag comes from takeDown, as a later preparation may have changed
        // deactivatedClientTunnel meanwhile.
        if (gone && host) host->markTunnelInactiveForNatTraversal(tunnelId, takeDown.clientTunnel);
        done(false);
        return;
    }
    if (stopped) {
        tunnelDeactivated = true;
        host->markTunnelInactiveForNatTraversal(tunnelId, deactivatedClientTunnel);
        Logger::info(QStringLiteral("NAT Traversal: Successfully prepared for NAT traversal"), __FILE__, __LINE__);
        done(true);
        return;
    }
    if (gone) {
        Logger::warning(
            QStringLiteral("NAT Traversal: Tunnel %1 already inactive when preparing for NAT traversal").arg(tunnelId),
            __FILE__, __LINE__);
        host->markTunnelInactiveForNatTraversal(tunnelId, deactivatedClientTunnel);
        done(true);
        return;
    }
    Logger::error(QStringLiteral("NAT Traversal: Failed to stop tunnel for NAT traversal: %1").arg(error), __FILE__,
                  __LINE__);
    // Released here, without a clean-up, so that a later request is not refused as a second one.
    natTraversalActive = false;
    done(false);
}

// Stops the keep-alive and ends the run; if this run stopped a tunnel and restoreTunnel is set, it
// also starts that tunnel again through a helper call. success does not decide whether to restore:
// it picks the log texts, allows the active tunnel's id when none is stored, and decides whether a
// failed restore is reported.
void NatTraversalManager::cleanupAfterNatTraversal(bool success, bool restoreTunnel) {
    Logger::info(QStringLiteral("NAT Traversal: Cleaning up after NAT traversal, success: %1").arg(success ? 1 : 0),
                 __FILE__, __LINE__);
    stopUdpKeepAlive();
    natTraversalActive = false;
    // Makes a take-down still under way stale, so that it ends with done(false).
    ++traversalRun;
    if (!tunnelDeactivated) {
        Logger::info(QStringLiteral("NAT Traversal: No tunnel deactivation occurred, no restoration needed"), __FILE__,
                     __LINE__);
        return;
    }
    // Cleared before the restore starts, so a second clean-up does not start another.
    // finishTunnelRestore sets it again on failure, which lets a later clean-up retry.
    tunnelDeactivated = false;
    // Without restore the caller brings up the tunnel it wants; the stopped one stays down.
    if (!restoreTunnel) return;
    if (!host) {
        Logger::error(QStringLiteral("NAT Traversal: Cannot restore tunnel %1 without the application core")
                          .arg(deactivatedTunnelId),
                      __FILE__, __LINE__);
        return;
    }
    QString tunnelId = deactivatedTunnelId;
    if (success) {
        if (tunnelId.isEmpty()) tunnelId = host->activeTunnelId();
        Logger::info(QStringLiteral("NAT Traversal: Using WireGuardWrapper to activate tunnel %1").arg(tunnelId),
                     __FILE__, __LINE__);
    } else {
        Logger::warning(QStringLiteral("NAT Traversal: NAT traversal failed, attempting to restore tunnel"), __FILE__,
                        __LINE__);
        if (tunnelId.isEmpty()) {
            Logger::error(QStringLiteral("NAT Traversal: No stored tunnel ID to restore after failure"), __FILE__,
                          __LINE__);
            return;
        }
        Logger::info(QStringLiteral("NAT Traversal: Attempting to restore tunnel: %1").arg(tunnelId), __FILE__,
                     __LINE__);
    }
    restoreInFlight = true;
    auto restored = std::make_shared<bool>(false);
    IWireGuardWrapper* starter = wrapper;
    const QPointer<NatTraversalManager> self(this);
    host->runHelperCall(
        [starter, restored, id = tunnelId.toStdString()] { *restored = starter && starter->activateTunnel(id); },
        [self, restored, tunnelId, success] {
            if (self) self->finishTunnelRestore(tunnelId, success, *restored);
        });
}

void NatTraversalManager::finishTunnelRestore(const QString& tunnelId, bool afterSuccess, bool restored) {
    // Must be false before the deferred preparation runs at the end, or that would defer itself
    // again. The deferred call also has to come after tunnelBackAfterNatTraversal, which clears
    // the stored id that a new preparation sets. std::exchange empties the slot before calling
    // what was in it.
    restoreInFlight = false;
    if (restored) {
        Logger::info(afterSuccess
                         ? QStringLiteral("NAT Traversal: Successfully restarted tunnel")
                         : QStringLiteral("NAT Traversal: Successfully restored tunnel after NAT traversal failure"),
                     __FILE__, __LINE__);
        tunnelBackAfterNatTraversal(tunnelId);
    } else if (afterSuccess) {
        Logger::error(QStringLiteral("NAT Traversal: Failed to re-activate tunnel"), __FILE__, __LINE__);
        tunnelDeactivated = true;
    } else {
        Logger::error(QStringLiteral("NAT Traversal: Failed to restore tunnel after NAT traversal failure"), __FILE__,
                      __LINE__);
        tunnelDeactivated = true;
        reportFailedRestore(tunnelId);
    }
    // A traversal asked for while the tunnel came back takes it down again now.
    if (deferredPreparation) std::exchange(deferredPreparation, nullptr)();
}

void NatTraversalManager::reportFailedRestore(const QString& tunnelId) {
    // Reporting is optional: without a handler the failed restore is only logged.
    if (!reportError) return;
    QMap<QString, QString> context{{QStringLiteral("tunnel_id"), tunnelId},
                                   {QStringLiteral("nat_traversal_failed"), QStringLiteral("true")},
                                   {QStringLiteral("restoration_failed"), QStringLiteral("true")},
                                   {QStringLiteral("had_pending_endpoint_update"), QStringLiteral("no")}};
    if (host) context.insert(QStringLiteral("operation_mode"), host->operationMode());
    reportError(NAT_TRAVERSAL_FAILED, QStringLiteral("NAT traversal failed and tunnel restoration also failed"),
                context);
}

// tunnelId must not refer to deactivatedTunnelId itself, which is cleared before the host gets the
// id. The client flag is copied first for the same reason.
void NatTraversalManager::tunnelBackAfterNatTraversal(const QString& tunnelId) {
    const bool clientTunnel = deactivatedClientTunnel;
    tunnelDeactivated = false;
    deactivatedTunnelId.clear();
    deactivatedClientTunnel = false;
    if (host) host->markTunnelActiveAfterNatTraversal(tunnelId, clientTunnel);
}

}  // namespace WireGuard
