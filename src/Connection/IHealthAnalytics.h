/*
 * Receives the changes between health states that RuntimeStatsManager finds when it checks how old
 * each connected device's last health check is. State names arrive as the lower-case words of
 * healthStateName, and connectionId stays the same for as long as a device keeps its ID and public
 * key.
 */
#pragma once

#include <QString>
#include <QtGlobal>

// Where the server's statistics manager reports the health changes of its connected devices for product analytics.
class IHealthAnalytics {
public:
    virtual ~IHealthAnalytics() = default;
    virtual void trackConnectionDegraded(const QString& connectionId, const QString& fromState, const QString& toState,
                                         const QString& serverIP) = 0;
    // The statistics manager measures no latency and passes -1.0 for lastLatencyMs, so a negative
    // value means that there is none.
    virtual void trackConnectionHealthFailure(const QString& connectionId, qint32 consecutiveFailedChecks,
                                              qint32 maxFailedChecks, const QString& previousState, qint64 bytesSent,
                                              qint64 bytesReceived, const QString& serverIP, double lastLatencyMs,
                                              double timeSinceLastCheckSeconds) = 0;
    virtual void trackConnectionRecovered(const QString& connectionId, const QString& fromState, const QString& toState,
                                          const QString& serverIP) = 0;
    virtual void trackConnectionHealthRestored(const QString& connectionId, const QString& previousState,
                                               const QString& currentState, const QString& serverIP,
                                               double lastLatencyMs) = 0;
};
