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
    if (counters) {
        stats.initialTxBytes = counters->getTunnelTxBytes(attempt.serverId);
        stats.initialRxBytes = counters->getTunnelRxBytes(attempt.serverId);
    }
    attempt.sessionStats = stats;
    logDebug(QStringLiteral("ClientConnectionManager: Session stats initialized - initialTx: %1, initialRx: %2")
                 .arg(stats.initialTxBytes)
                 .arg(stats.initialRxBytes));
    scheduleDnsCheck(attempt);
}

void ClientConnectionManager::checkServersResponding() {
    if (!counters) return;
    const qint64 now = timers.nowMs();
    const qint64 nowSecs = now / 1000;
    ConnectionAttempt* lost = nullptr;
    qint64 lostSilence = 0;
    for (const auto& owned : attempts) {
        ConnectionAttempt& attempt = *owned;
        if (attempt.state != ConnectionState::Connected || attempt.sessionStartedAtMs < 0) continue;
        const qint64 ageSecs = (now - attempt.sessionStartedAtMs) / 1000;
        if (ageSecs < responsiveness.silenceSecs) continue;
        const std::optional<qint64> handshake = counters->clientTunnelLastHandshake(attempt.serverId);
        if (!handshake) continue;
        const qint64 silence = *handshake > 0 ? nowSecs - *handshake : ageSecs;
        if (*handshake > 0 && silence < responsiveness.silenceSecs) {
            attempt.handshakeSuspectSinceMs = -1;
        } else if (attempt.handshakeSuspectSinceMs < 0) {
            attempt.handshakeSuspectSinceMs = now;
            logInfo(QStringLiteral("ClientConnectionManager: No WireGuard handshake with %1 for %2 s; checking again")
                        .arg(attempt.serverId)
                        .arg(silence));
        } else if (now - attempt.handshakeSuspectSinceMs >= responsiveness.confirmMs) {
            lost = &attempt;
            lostSilence = silence;
            break;
        }
    }
    if (!lost) return;
    const QString serverId = lost->serverId;
    const QString reason =
        QStringLiteral("the server stopped responding (no WireGuard handshake for %1 s)").arg(lostSilence);
    logWarning(QStringLiteral("ClientConnectionManager: Connection to %1 lost: %2").arg(serverId, reason));
    const Server server = endSession(*lost);
    QPointer<ClientConnectionManager> self(this);
    const bool stopping = host.stopClientTunnel(serverId, [self, serverId, server, reason] {
        if (self) emit self->connectionLost(serverId, server, reason, LossCause::ServerUnresponsive);
    });
    if (!stopping) emit connectionLost(serverId, server, reason, LossCause::ServerUnresponsive);
}

bool ClientConnectionManager::handleConnectionLost(const QString& serverId, const QString& reason, LossCause cause) {
    ConnectionAttempt* attempt = findAttempt(serverId);
    if (!attempt || attempt->state != ConnectionState::Connected) {
        logInfo(QStringLiteral("ClientConnectionManager: Tunnel %1 was lost (%2); no connected session to end")
                    .arg(serverId, reason));
        return false;
    }
    const QString key = attempt->serverId;
    logWarning(QStringLiteral("ClientConnectionManager: Connection to %1 lost: %2").arg(key, reason));
    const Server server = endSession(*attempt);
    emit connectionLost(key, server, reason, cause);
    return true;
}

Server ClientConnectionManager::endSession(ConnectionAttempt& attempt) {
    finalizeSessionStats(attempt, false);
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

void ClientConnectionManager::finalizeSessionStats(const ConnectionAttempt& attempt, bool userInitiated) {
    if (attempt.sessionStartedAtMs < 0) return;
    const qint64 durationMs = timers.nowMs() - attempt.sessionStartedAtMs;
    QJsonObject stats;
    if (attempt.sessionStats && counters) {
        const SessionStats& session = *attempt.sessionStats;
        stats =
            session.toJson(counters->getTunnelTxBytes(attempt.serverId), counters->getTunnelRxBytes(attempt.serverId));
        logDebug(QStringLiteral("ClientConnectionManager: Session stats finalized - samples: %1, degradations: %2, "
                                "recoveries: %3")
                     .arg(session.latencySamples.size())
                     .arg(session.degradationCount)
                     .arg(session.recoveryCount));
    }
    if (analytics)
        analytics->trackVpnSessionEnded(attempt.serverId, attempt.server.name, durationMs, userInitiated,
                                        attempt.sessionIsProxy, userInitiated, QString(), stats);
}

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
    QPointer<ClientConnectionManager> self(this);
    probe.setResultHandler([self, serverId](bool replied, double latencyMs) {
        if (!self) return;
        if (!replied) return self->recordConnectionDegradation(serverId);
        self->recordLatencySample(serverId, latencyMs);
        self->recordConnectionRecovery(serverId);
    });
}

std::optional<SessionStats> ClientConnectionManager::sessionStats(const QString& serverId) const {
    const ConnectionAttempt* attempt = findAttempt(serverId);
    return attempt ? attempt->sessionStats : std::nullopt;
}
