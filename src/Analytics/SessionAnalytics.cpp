/*
 * Adapts the connection side's analytics interface to the analytics manager. It fills in who makes
 * an attempt and turns plain phase numbers into ConnectionPhase; the other values pass through
 * unchanged, and the connection id returned by the start is what later calls refer to.
 */
#include "Analytics/SessionAnalytics.h"

#include "Analytics/QuillmereAnalyticsManager.h"
#include "Utils/IUserIdSource.h"

namespace Quillmere::Analytics {

namespace {

// The connection manager numbers the phases from 0 as analytics does; anything else is the local network.
ConnectionPhase phaseFromIndex(int phase) {
    // The cast goes by position, so the order of ConnectionPhase matters: 0 to 3 map directly,
    // while -1 or 4 becomes LocalNetwork.
    return phase >= 0 && phase <= 3 ? static_cast<ConnectionPhase>(phase) : ConnectionPhase::LocalNetwork;
}

}  // namespace

// Neither object is owned; both must outlive this one.
SessionAnalytics::SessionAnalytics(QuillmereAnalyticsManager& manager, const IUserIdSource* users)
    : manager(manager), users(users) {}

QString SessionAnalytics::startConnectionAttempt(const QString& serverId) {
    // Asked anew for each attempt, so signing in or out between attempts is noticed. An empty id
    // is reported as "unknown", the same as a missing source.
    const QString userId = users ? users->getUserId() : QString();
    return manager.startConnectionAttempt(serverId, userId.isEmpty() ? QStringLiteral("unknown") : userId);
}

void SessionAnalytics::completeConnectionAttempt(const QString& connectionId, bool successful, int phase,
                                                 const QString& failureReason) {
    manager.completeConnectionAttempt(connectionId, successful, phaseFromIndex(phase), failureReason);
}

void SessionAnalytics::trackVpnSessionEnded(const QString& serverId, const QString& serverName, qint64 durationMs,
                                            bool userInitiated, bool isProxy, bool disconnectSuccess,
                                            const QString& clientId, const QJsonObject& sessionStats) {
    manager.trackVpnSessionEnded(serverId, serverName, durationMs, userInitiated, isProxy, disconnectSuccess, clientId,
                                 sessionStats);
}

void SessionAnalytics::trackConnectionDnsCheck(const QString& connectionId, int phase, bool answered,
                                               const QString& result, qint64 lookupMs, bool stillConnected) {
    manager.trackConnectionDnsCheck(connectionId, phaseFromIndex(phase), answered, result, lookupMs, stillConnected);
}

}  // namespace Quillmere::Analytics
