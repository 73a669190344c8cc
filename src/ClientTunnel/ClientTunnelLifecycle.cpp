/*
 * Numbers the starts and stops of client tunnels and uses the numbers to sort out completions that
 * arrive late. A request notes its generation in activations, hands the work to the tunnel control
 * and returns; onStarted or onStopped later compares its own generation with the latest one before
 * touching the active tunnel fields. Repeated stops share one deactivation through joinableStops
 * and stopWaiters. Starts and stops normalize the id themselves, while the helpers that take an id
 * compare it as given, so their callers must pass it normalized.
 */
#include "ClientTunnel/ClientTunnelLifecycle.h"

#include "ClientTunnel/IAsyncTunnelControl.h"
#include "Utils/SourceLog.h"

// Trimming comes before the braces go, so " {AB-1}\n" becomes "ab-1", but spaces just inside the
// braces would stay.
QString ClientTunnelLifecycle::normalizeId(const QString& id) {
    const QString trimmed = id.trimmed();
    QString normalized = trimmed;
    for (const char* unwanted : {"{", "}", "\r", "\n"}) normalized.remove(QLatin1String(unwanted));
    normalized = normalized.toLower();
    if (trimmed.startsWith(QLatin1Char('{')) || normalized != trimmed)
        Logger::debug(QStringLiteral("UuidUtils::normalize converted '%1' -> '%2'").arg(id, normalized),
                      QStringLiteral("UuidUtils"), 0);
    return normalized;
}

// One counter serves all ids, so a generation identifies a single request across tunnels;
// stopWaiters relies on this when it uses the generation alone as its key. The first value handed
// out is 1.
std::uint64_t ClientTunnelLifecycle::beginClientTunnelActivation(const QString& id, bool stop) {
    activations[id] = Activation{++activationCounter, stop};
    return activationCounter;
}

// An id without any request yields generation 0, which matches no real request.
ClientTunnelLifecycle::Activation ClientTunnelLifecycle::latestClientActivation(const QString& id) const {
    const auto it = activations.find(id);
    return it == activations.end() ? Activation{} : it->second;
}

// Besides answering, this takes a late tunnel down again. With start 1 and stop 2, the completion
// of start 1 finds 1 ≠ 2 and stopRequested set, so a new stop goes out. After a newer start the
// tunnel is left alone.
bool ClientTunnelLifecycle::isTunnelStartStillWanted(const QString& id, std::uint64_t generation) {
    const Activation latest = latestClientActivation(id);
    if (latest.generation == generation) return true;
    if (latest.stopRequested) {
        logInfo(QStringLiteral("MainApp: Client tunnel %1 came up after it was stopped; stopping it again").arg(id));
        stopClientTunnel(id);
    } else {
        logInfo(
            QStringLiteral("MainApp: Client tunnel %1 came up after a later activation started; leaving it to that one")
                .arg(id));
    }
    return false;
}

bool ClientTunnelLifecycle::clearActiveTunnelIfMatches(const QString& id) {
    bool cleared = false;
    if (activeServer == id) {
        activeServer.clear();
        cleared = true;
    }
    if (activeTunnel == id) {
        activeTunnel.clear();
        tunnelActive = false;
        hooks.saveActiveTunnelId({});
        cleared = true;
    }
    return cleared;
}

void ClientTunnelLifecycle::markInactiveForNatTraversal(const QString& id) {
    if (!id.isEmpty() && activeServer == id) activeServer.clear();
    if (!id.isEmpty() && activeTunnel == id) activeTunnel.clear();
    tunnelActive = false;
    hooks.statusChanged(QStringLiteral("Disconnected"));
}

// The new start generation keeps an older stop that completes later from clearing the state set
// here.
void ClientTunnelLifecycle::markActiveAfterNatTraversal(const QString& id) {
    beginClientTunnelActivation(id, false);
    activeServer = id;
    activeTunnel = id;
    tunnelActive = true;
    hooks.statusChanged(QStringLiteral("Connected to ") + id);
}

void ClientTunnelLifecycle::startClientTunnel(const QString& serverId, StartCallback callback) {
    const QString id = normalizeId(serverId);
    const std::uint64_t generation = beginClientTunnelActivation(id, false);
    control.activateAsync(id.toStdString(), [this, id, generation, callback](bool success, std::string error) {
        onStarted(id, generation, success, QString::fromStdString(error), callback);
    });
}

void ClientTunnelLifecycle::onStarted(const QString& id, std::uint64_t generation, bool success, const QString& error,
                                      const StartCallback& callback) {
    if (!success) {
        // Without the generation check below, a failed older start would wipe the state of a newer
        // one.
        logError(QStringLiteral("MainApp: Failed to activate client tunnel: %1").arg(error));
        // A failed activation takes its interface down again.
        if (latestClientActivation(id).generation == generation && clearActiveTunnelIfMatches(id))
            hooks.statusChanged(QStringLiteral("Disconnected"));
        if (callback) callback(false, error);
        return;
    }
    // A stop asked while this start was under way may have found no tunnel yet: the next stop asks again.
    joinableStops.erase(id);
    if (!isTunnelStartStillWanted(id, generation)) {
        if (callback) callback(false, QStringLiteral("The tunnel was stopped or restarted while it came up"));
        return;
    }
    activeServer = id;
    activeTunnel = id;
    tunnelActive = true;
    hooks.saveActiveTunnelId(id);
    logInfo(QStringLiteral("MainApp: Successfully started client tunnel %1").arg(id));
    hooks.statusChanged(QStringLiteral("Connected to ") + id);
    if (callback) callback(true, {});
}

void ClientTunnelLifecycle::stopClientTunnel(const QString& serverId, StopCallback callback) {
    CountedStopCallback counted;
    // An empty callback must stay empty: wrapped, it would pass the later null checks and throw
    // when called.
    if (callback) counted = [callback = std::move(callback)](const auto&) { callback(); };
    stopClientTunnelCounted(serverId, std::move(counted));
}

void ClientTunnelLifecycle::stopClientTunnelCounted(const QString& serverId, CountedStopCallback callback) {
    const QString id = normalizeId(serverId);
    logInfo(QStringLiteral("MainApp: Stopping client tunnel %1").arg(id));
    // A second deactivation of the same tunnel would race the first in the tunnel layer and find it half gone.
    const auto underWay = joinableStops.find(id);
    // With start 1 and stop 2 under way, another stop finds 2 == 2 and waits under generation 2.
    // If start 3 came in between, 3 ≠ 2 and the stop goes out as generation 4.
    if (underWay != joinableStops.end() && latestClientActivation(id).generation == underWay->second) {
        logInfo(QStringLiteral("MainApp: Client tunnel %1 is already being stopped; waiting for that stop").arg(id));
        if (callback) stopWaiters[underWay->second].push_back(std::move(callback));
        return;
    }
    const std::uint64_t generation = beginClientTunnelActivation(id, true);
    joinableStops[id] = generation;
    try {
        control.deactivateAsync(
            id.toStdString(), [this, id, generation, callback](bool success, std::string error,
                                                               std::optional<IAsyncTunnelControl::Traffic> traffic) {
                onStopped(id, generation, success, QString::fromStdString(error), traffic, callback);
            });
    } catch (...) {
        // A stop that was never asked for would hold every later stop waiting for it.
        joinableStops.erase(id);
        throw;
    }
}

void ClientTunnelLifecycle::onStopped(const QString& id, std::uint64_t generation, bool success, const QString& error,
                                      const std::optional<IAsyncTunnelControl::Traffic>& finalTraffic,
                                      const CountedStopCallback& ownCallback) {
    // A later stop may have replaced the entry, which then belongs to that stop and has to stay.
    if (const auto joinable = joinableStops.find(id); joinable != joinableStops.end() && joinable->second == generation)
        joinableStops.erase(joinable);
    std::vector<CountedStopCallback> waiting;
    if (const auto waiters = stopWaiters.find(generation); waiters != stopWaiters.end()) {
        // Taken out of the map before any callback runs, so a callback that asks for another stop
        // can't disturb the list being walked.
        waiting = std::move(waiters->second);
        stopWaiters.erase(waiters);
    }
    const std::function<void()> callback = [ownCallback, waiting, finalTraffic] {
        if (ownCallback) ownCallback(finalTraffic);
        for (const CountedStopCallback& each : waiting) each(finalTraffic);
    };
    const bool alreadyGone = !success && error.contains(QLatin1String("Tunnel ID not found"));
    if (alreadyGone)
        logWarning(QStringLiteral("MainApp: Tunnel %1 was already inactive when deactivation was requested").arg(id));
    if (success || alreadyGone) return finishStop(id, generation, callback);
    logError(QStringLiteral("MainApp: Failed to deactivate client tunnel: %1").arg(error));
    // The active state stays as it was after a failed stop, but the callers waiting for it still
    // have to hear that it ended.
    callback();
}

void ClientTunnelLifecycle::finishStop(const QString& id, std::uint64_t generation, const StopCallback& callback) {
    const Activation latest = latestClientActivation(id);
    // A newer stop also wants the tunnel down, so this one may clear the state. With stop 2
    // finishing after start 3, stopRequested is false and 3 <= 2 fails, so the state is left to
    // start 3.
    if (latest.stopRequested || latest.generation <= generation) {
        logInfo(QStringLiteral("MainApp: Successfully stopped client tunnel %1").arg(id));
        clearActiveTunnelIfMatches(id);
        hooks.statusChanged(QStringLiteral("Disconnected"));
    } else {
        logInfo(QStringLiteral("MainApp: Stopped client tunnel %1 after it was activated again; leaving its state to "
                               "that activation")
                    .arg(id));
    }
    if (callback) callback();
}
