#pragma once

#include <QJsonObject>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <optional>

// The running client tunnel's counters as the session monitor reads them from the application core. Nothing here
// waits on the helper on the GUI thread.
class ISessionCounters {
public:
    struct Traffic {
        quint64 txBytes = 0;
        quint64 rxBytes = 0;
    };
    // The latest handshake of the tunnel's peers in seconds since the epoch (0: none yet), empty when the tunnel's
    // runtime data could not be read.
    using HandshakeRead = std::function<void(std::optional<qint64>)>;

    virtual ~ISessionCounters() = default;
    // Asks the helper off the GUI thread; done runs on it at most once, and not at all once the program quits.
    virtual void readClientTunnelLastHandshake(const QString& serverId, HandshakeRead done) = 0;
    // The tunnel's byte counters as the helper last reported them to anyone (the received-byte proof of the
    // connection, the connection card, the handshake read), without asking it again; zero when never read.
    virtual Traffic lastReadTraffic(const QString& serverId) = 0;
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
