/*
 * Keeps the record of each connected session and ends it when its tunnel is lost or its server
 * falls silent. Silence is judged from the last handshake, read through the counters service, and
 * needs two silent readings some time apart; health checks are judged separately and only raise a
 * signal. Ending a session has a fixed order: finalizeSessionStats copies what the report needs,
 * endSession removes the attempt, and the report is sent from that copy. Answers that come later
 * find the attempt again by server id, and handshake reads also carry a token that makes an
 * outdated answer harmless.
 */
#include <QPointer>
#include <algorithm>

#include "Connection/ClientConnectionManager.h"
#include "Connection/IConnectionHost.h"
#include "Connection/ILatencyProbe.h"
#include "Connection/ISessionServices.h"
#include "Utils/SourceLog.h"

void ClientConnectionManager::setSessionServices(ISessionCounters* sessionCounters, ISessionAnalytics* sink) {
    counters = sessionCounters;
    analytics = sink;
}

void ClientConnectionManager::startSessionStats(ConnectionAttempt& attempt) {
    SessionStats stats;
    // The counters of the reading that proved the connection a moment ago.
    if (counters) {
        const ISessionCounters::Traffic traffic = counters->lastReadTraffic(attempt.serverId);
        stats.initialTxBytes = traffic.txBytes;
        stats.initialRxBytes = traffic.rxBytes;
    }
    // Stored even without a counters service, because recordOnSession drops samples and
    // degradations of an attempt that has no stats.
    attempt.sessionStats = stats;
    logDebug(QStringLiteral("ClientConnectionManager: Session stats initialized - initialTx: %1, initialRx: %2")
                 .arg(stats.initialTxBytes)
                 .arg(stats.initialRxBytes));
    scheduleDnsCheck(attempt);
}

// Each connected session old enough to judge gets one helper read at a time; its answer is judged when it comes.
void ClientConnectionManager::checkServersResponding() {
    if (!counters) return;
    const qint64 now = timers.nowMs();
    // Numbers this pass. Its reads carry the number along, so onLastHandshakeRead can tell whether
    // a session was already ended by the same pass.
    const quint64 check = ++responsivenessCheckCounter;
    QStringList due;
    for (const auto& owned : attempts) {
        const ConnectionAttempt& attempt = *owned;
        if (attempt.state != ConnectionState::Connected || attempt.sessionStartedAtMs < 0) continue;
        // Whole seconds, rounded down: with a silence limit of 180, a session of 179900 ms counts
        // as 179 s and is left for a later pass. A younger session could not have been silent for
        // that long.
        if ((now - attempt.sessionStartedAtMs) / 1000 < responsiveness.silenceSecs) continue;
        // A token other than 0 means a read is still out. It blocks a second one until
        // kHandshakeReadLimitMs has passed; then the new read gets a new token, and the old answer
        // no longer matches if it does arrive.
        if (attempt.handshakeReadToken != 0) {
            if (now - attempt.handshakeReadAskedAtMs < kHandshakeReadLimitMs) continue;
            logInfo(QStringLiteral("ClientConnectionManager: The helper did not answer the handshake read of %1 "
                                   "within %2 ms; asking again")
                        .arg(attempt.serverId)
                        .arg(kHandshakeReadLimitMs));
        }
        due << attempt.serverId;
    }
    // A read may be answered at once and end its session: each is asked of the attempts as they are then.
    for (const QString& serverId : due) {
        ConnectionAttempt* attempt = findAttempt(serverId);
        if (attempt && attempt->state == ConnectionState::Connected) readLastHandshake(*attempt, check);
    }
}

void ClientConnectionManager::readLastHandshake(ConnectionAttempt& attempt, quint64 check) {
    const quint64 token = ++handshakeReadTokenCounter;
    // Set before the read is asked for, since an answer given at once would otherwise find no
    // matching token and be dropped. That answer may also end the session, so attempt is not
    // touched after the call.
    attempt.handshakeReadToken = token;
    attempt.handshakeReadAskedAtMs = timers.nowMs();
    const QString serverId = attempt.serverId;
    QPointer<ClientConnectionManager> self(this);
    counters->readClientTunnelLastHandshake(serverId, [self, serverId, token, check](std::optional<qint64> handshake) {
        if (self) self->onLastHandshakeRead(serverId, token, check, handshake);
    });
}

void ClientConnectionManager::onLastHandshakeRead(const QString& serverId, quint64 token, quint64 check,
                                                  std::optional<qint64> handshake) {
    ConnectionAttempt* attempt = findAttempt(serverId);
    // The session ended or was replaced while the helper answered, or the read was given up.
    if (!attempt || attempt->state != ConnectionState::Connected || attempt->handshakeReadToken != token) return;
    // Cleared for an unreadable tunnel too, so that the next pass may ask again without waiting
    // for the read limit.
    attempt->handshakeReadToken = 0;
    // A tunnel that could not be read says nothing about its server.
    if (!handshake) {
        logDebug(QStringLiteral("ClientConnectionManager: The tunnel of %1 could not be read; its handshake is "
                                "judged at a later check")
                     .arg(serverId));
        return;
    }
    const qint64 now = timers.nowMs();
    const qint64 ageSecs = (now - attempt->sessionStartedAtMs) / 1000;
    // The clock is in milliseconds and the handshake in seconds: at 1000200000 ms a handshake of
    // 1000000 is 1000200 - 1000000 = 200 s old. A value of 0 means there has been no handshake,
    // and the session's own age stands in for the silence.
    const qint64 silence = *handshake > 0 ? now / 1000 - *handshake : ageSecs;
    // One recent handshake withdraws the suspicion, so the two silent readings that end a session
    // have no good one between them. A handshake of 0 can never withdraw it.
    if (*handshake > 0 && silence < responsiveness.silenceSecs) {
        attempt->handshakeSuspectSinceMs = -1;
    } else if (attempt->handshakeSuspectSinceMs < 0) {
        attempt->handshakeSuspectSinceMs = now;
        logInfo(QStringLiteral("ClientConnectionManager: No WireGuard handshake with %1 for %2 s; checking again")
                    .arg(attempt->serverId)
                    .arg(silence));
    } else if (now - attempt->handshakeSuspectSinceMs >= responsiveness.confirmMs && check != checkThatEndedASession) {
        // Reached by a silent reading at least confirmMs after the one that raised the suspicion.
        // One pass ends at most one session; the others keep their handshakeSuspectSinceMs and are
        // judged again by the reading of a later pass.
        checkThatEndedASession = check;
        endUnresponsiveSession(*attempt, silence);
    }
}

void ClientConnectionManager::endUnresponsiveSession(ConnectionAttempt& attempt, qint64 silenceSecs) {
    const QString serverId = attempt.serverId;
    const QString reason =
        QStringLiteral("the server stopped responding (no WireGuard handshake for %1 s)").arg(silenceSecs);
    logWarning(QStringLiteral("ClientConnectionManager: Connection to %1 lost: %2").arg(serverId, reason));
    // Must come before endSession, which removes the attempt these figures are read from.
    std::optional<SessionReport> report = finalizeSessionStats(attempt, false);
    const Server server = endSession(attempt);
    QPointer<ClientConnectionManager> self(this);
    // With a tunnel to stop, connectionLost waits until the stop has finished and the report has
    // gone out. Without one, stopTunnelThenReport has already sent the report and the signal
    // follows directly below.
    const bool stopping = stopTunnelThenReport(serverId, std::move(report), [self, serverId, server, reason] {
        if (self) emit self->connectionLost(serverId, server, reason, LossCause::ServerUnresponsive);
    });
    if (!stopping) emit connectionLost(serverId, server, reason, LossCause::ServerUnresponsive);
}

// Shared start of both loss handlers. It changes nothing: it returns the attempt to end, or null
// when no session is connected, and the callers then return false without a signal or a report.
ConnectionAttempt* ClientConnectionManager::connectedAttemptLost(const QString& serverId, const QString& reason,
                                                                 LossCause cause) const {
    ConnectionAttempt* attempt = findAttempt(serverId);
    if (attempt && attempt->state == ConnectionState::Connected) {
        // A switch of mode is the person's own end of the session, no loss.
        if (cause == LossCause::ModeSwitch)
            logInfo(
                QStringLiteral("ClientConnectionManager: Connection to %1 ended: %2").arg(attempt->serverId, reason));
        else
            logWarning(
                QStringLiteral("ClientConnectionManager: Connection to %1 lost: %2").arg(attempt->serverId, reason));
        return attempt;
    }
    logInfo(QStringLiteral("ClientConnectionManager: Tunnel %1 was lost (%2); no connected session to end")
                .arg(serverId, reason));
    return nullptr;
}

bool ClientConnectionManager::handleConnectionLost(const QString& serverId, const QString& reason, LossCause cause) {
    ConnectionAttempt* attempt = connectedAttemptLost(serverId, reason, cause);
    if (!attempt) return false;
    // Copied before endSession removes the attempt, because the signal still needs it.
    const QString key = attempt->serverId;
    const std::optional<SessionReport> report = finalizeSessionStats(*attempt, cause == LossCause::ModeSwitch);
    const Server server = endSession(*attempt);
    // The tunnel is gone: no reading of it is left to wait for.
    if (report) sendSessionReport(*report, std::nullopt);
    emit connectionLost(key, server, reason, cause);
    return true;
}

// For a loss whose tunnel still has to be stopped. When there is no connected session it returns
// false and stopped is not called, so the caller has to go on by itself.
bool ClientConnectionManager::handleConnectionLostAndStop(const QString& serverId, const QString& reason,
                                                          LossCause cause, std::function<void()> stopped) {
    ConnectionAttempt* attempt = connectedAttemptLost(serverId, reason, cause);
    if (!attempt) return false;
    const QString key = attempt->serverId;
    std::optional<SessionReport> report = finalizeSessionStats(*attempt, cause == LossCause::ModeSwitch);
    const Server server = endSession(*attempt);
    // Unlike endUnresponsiveSession, this one signals the loss before it asks for the stop, so
    // listeners must not assume that the tunnel is already down.
    emit connectionLost(key, server, reason, cause);
    // A started stop calls stopped from its own callback. Only when none was started is it called
    // here, so the caller's next step is not left waiting.
    if (!stopTunnelThenReport(key, std::move(report), stopped) && stopped) stopped();
    return true;
}

// The attempt is gone when this returns. The server and the id are copied first, and callers must
// not use their reference or pointer afterwards.
Server ClientConnectionManager::endSession(ConnectionAttempt& attempt) {
    const Server server = attempt.server;
    const QString serverId = attempt.serverId;
    releaseAttemptResources(attempt, false);
    setState(attempt, ConnectionState::Idle);
    removeAttempts(serverId);
    return server;
}

void ClientConnectionManager::removeAttempts(const QString& serverId) {
    attempts.erase(std::remove_if(attempts.begin(), attempts.end(),
                                  [&serverId](const auto& owned) { return owned->serverId == serverId; }),
                   attempts.end());
}

std::optional<ClientConnectionManager::SessionReport> ClientConnectionManager::finalizeSessionStats(
    const ConnectionAttempt& attempt, bool userInitiated) {
    // A negative start time means that no session ever began, so there is nothing to report.
    if (attempt.sessionStartedAtMs < 0) return std::nullopt;
    SessionReport report;
    report.serverId = attempt.serverId;
    report.serverName = attempt.server.name;
    report.durationMs = timers.nowMs() - attempt.sessionStartedAtMs;
    report.userInitiated = userInitiated;
    report.isProxy = attempt.sessionIsProxy;
    // The last reading is taken now as a reserve, for the case that the tunnel can't be read when
    // it stops. Without counters the report carries no stats, but it still has its duration and
    // names.
    if (attempt.sessionStats && counters) {
        report.stats = attempt.sessionStats;
        report.lastRead = counters->lastReadTraffic(attempt.serverId);
    }
    return report;
}

void ClientConnectionManager::sendSessionReport(const SessionReport& report,
                                                std::optional<ISessionCounters::Traffic> finalTraffic) {
    // Stays an empty object when the report has no stats; the end of the session is tracked all
    // the same.
    QJsonObject stats;
    if (report.stats) {
        const SessionStats& session = *report.stats;
        if (!finalTraffic)
            logDebug(QStringLiteral("ClientConnectionManager: The tunnel of %1 could not be read at the session's end; "
                                    "its report has the counters of the last reading")
                         .arg(report.serverId));
        const ISessionCounters::Traffic traffic = finalTraffic.value_or(report.lastRead);
        stats = session.toJson(traffic.txBytes, traffic.rxBytes);
        logDebug(QStringLiteral("ClientConnectionManager: Session stats finalized - samples: %1, degradations: %2, "
                                "recoveries: %3")
                     .arg(session.latencySamples.size())
                     .arg(session.degradationCount)
                     .arg(session.recoveryCount));
    }
    if (analytics)
        analytics->trackVpnSessionEnded(report.serverId, report.serverName, report.durationMs, report.userInitiated,
                                        report.isProxy, report.userInitiated, QString(), stats);
}

// Returns whether a stop was started. If so, its callback sends the report with the final counters
// and then calls stopped. If not, the report goes out at once with the last reading, and stopped
// is left to the caller.
bool ClientConnectionManager::stopTunnelThenReport(const QString& serverId, std::optional<SessionReport> report,
                                                   std::function<void()> stopped) {
    QPointer<ClientConnectionManager> self(this);
    const bool stopping = host.stopClientTunnelCounted(
        serverId, [self, report, stopped](std::optional<ISessionCounters::Traffic> finalTraffic) {
            if (self && report) self->sendSessionReport(*report, finalTraffic);
            // Called even when the manager is gone by then; only the report depends on it.
            if (stopped) stopped();
        });
    if (!stopping && report) sendSessionReport(*report, std::nullopt);
    return stopping;
}

// Runs record on the stats of the attempt, and silently drops it when there is no attempt or
// startSessionStats has not run. That lets late probe results arrive after a session has ended.
template <typename Record>
void ClientConnectionManager::recordOnSession(const QString& serverId, Record record) {
    ConnectionAttempt* attempt = findAttempt(serverId);
    if (attempt && attempt->sessionStats) record(*attempt->sessionStats);
}

void ClientConnectionManager::recordLatencySample(const QString& serverId, double latencyMs) {
    recordOnSession(serverId, [latencyMs](SessionStats& stats) { stats.addLatencySample(latencyMs); });
}

void ClientConnectionManager::recordConnectionDegradation(const QString& serverId) {
    recordOnSession(serverId, [](SessionStats& stats) { stats.recordDegradation(); });
}

void ClientConnectionManager::recordConnectionRecovery(const QString& serverId) {
    recordOnSession(serverId, [](SessionStats& stats) { stats.recordRecovery(); });
}

void ClientConnectionManager::attachLatencyProbe(ILatencyProbe& probe, const QString& serverId) {
    // The probe keeps this handler and may outlive the manager, so the handler holds a guarded
    // pointer and the server id instead of an attempt.
    QPointer<ClientConnectionManager> self(this);
    probe.setResultHandler([self, serverId](bool replied, double latencyMs) {
        if (!self) return;
        self->judgeHealthCheck(serverId, replied);
        if (!replied) return self->recordConnectionDegradation(serverId);
        self->recordLatencySample(serverId, latencyMs);
        // Called on each reply, also when no failure came before it.
        self->recordConnectionRecovery(serverId);
    });
}

std::optional<SessionStats> ClientConnectionManager::sessionStats(const QString& serverId) const {
    const ConnectionAttempt* attempt = findAttempt(serverId);
    return attempt ? attempt->sessionStats : std::nullopt;
}

// Judged on each result: a server counts as failing its health checks once one fails with no reply for the
// rule's time since the last one (or since the session began), and as answering again at its next reply.
void ClientConnectionManager::judgeHealthCheck(const QString& serverId, bool replied) {
    ConnectionAttempt* attempt = findAttempt(serverId);
    if (!attempt || attempt->state != ConnectionState::Connected || attempt->sessionStartedAtMs < 0) return;
    const qint64 now = timers.nowMs();
    const QString key = attempt->serverId;
    if (replied) {
        attempt->lastHealthReplyAtMs = now;
        if (!attempt->failingHealthChecks) return;
        attempt->failingHealthChecks = false;
        logInfo(QStringLiteral("ClientConnectionManager: %1 answers its health checks again").arg(key));
        emit serverHealthChanged(key, true);
        return;
    }
    // The silence runs from the last reply, or from the session's start when there was none. With
    // a last reply at 100000 ms, a failure at 130500 ms gives 30 s, which is enough for a
    // healthFailureSecs of 30 but not of 31.
    const qint64 since = attempt->lastHealthReplyAtMs >= 0 ? attempt->lastHealthReplyAtMs : attempt->sessionStartedAtMs;
    const qint64 silentSecs = (now - since) / 1000;
    if (attempt->failingHealthChecks || silentSecs < responsiveness.healthFailureSecs) return;
    // Set before the signal, so that further failures return above and one signal goes out per
    // change. The attempt is not used after the signal, since a slot may remove it.
    attempt->failingHealthChecks = true;
    logWarning(QStringLiteral("ClientConnectionManager: %1 has not answered its health checks for %2 s")
                   .arg(key)
                   .arg(silentSecs));
    emit serverHealthChanged(key, false);
}
