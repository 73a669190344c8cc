#pragma once

#include <QJsonObject>
#include <QString>
#include <QtGlobal>
#include <optional>

// The running client tunnel's counters as the session monitor reads them from the application core.
class ISessionCounters {
public:
    virtual ~ISessionCounters() = default;
    // The latest handshake of the tunnel's peers in seconds since the epoch (0: none yet); empty when the
    // tunnel's runtime data cannot be read.
    virtual std::optional<qint64> clientTunnelLastHandshake(const QString& serverId) = 0;
    virtual quint64 getTunnelTxBytes(const QString& serverId) = 0;
    virtual quint64 getTunnelRxBytes(const QString& serverId) = 0;
};

// Where the connection manager reports attempts and sessions for product analytics.
class ISessionAnalytics {
public:
    virtual ~ISessionAnalytics() = default;
    // The identifier under which this attempt and its session are reported.
    virtual QString startConnectionAttempt(const QString& serverId) = 0;
    // The attempt's end: phase is the analytics phase (0 local network .. 3 proxy); the reason is empty on success.
    virtual void completeConnectionAttempt(const QString& connectionId, bool successful, int phase,
                                           const QString& failureReason) = 0;
    virtual void trackVpnSessionEnded(const QString& serverId, const QString& serverName, qint64 durationMs,
                                      bool userInitiated, bool isProxy, bool disconnectSuccess, const QString& clientId,
                                      const QJsonObject& sessionStats) = 0;
    virtual void trackConnectionDnsCheck(const QString& connectionId, int phase, bool answered, const QString& result,
                                         qint64 lookupMs, bool stillConnected) = 0;
};
