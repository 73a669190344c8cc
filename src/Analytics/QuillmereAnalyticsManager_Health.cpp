/*
 * Reports how the health of a live connection changes: degraded, failing checks, recovered, or
 * back to healthy. The methods keep no state of their own; the caller detects the change and
 * passes the states in as text. Small helpers build the shared part of the properties and leave
 * out values the caller did not have, then trackEvent gets the event and a log line follows.
 * Worsening health is logged as a warning and improvement as information.
 */
#include "Analytics/QuillmereAnalyticsManager.h"
#include "Utils/Logger.h"

namespace Quillmere::Analytics {

namespace {

// A measurement the caller did not have (negative, or NaN, which fails the comparison) is left out.
void insertMeasured(QJsonObject& properties, const char* key, double value) {
    // Zero counts as a real measurement and is sent. A latency of 0 gives the key with 0, while -1
    // gives no key at all.
    if (value >= 0) properties.insert(QLatin1String(key), value);
}

// Leaves the key out when the address is unknown, so an event never carries an empty one.
void insertAddress(QJsonObject& properties, const QString& serverIP) {
    if (!serverIP.isEmpty()) properties.insert("serverIP", serverIP);
}

// Shared by the degraded and recovered events, which therefore have the same shape and differ only
// in name. A key added here shows up in both.
QJsonObject stateChange(const QString& connectionId, const QString& fromState, const QString& toState,
                        const QString& serverIP) {
    QJsonObject properties{{"connectionId", connectionId}, {"fromState", fromState}, {"toState", toState}};
    insertAddress(properties, serverIP);
    return properties;
}

}  // namespace

// The states are passed on as given. Nothing checks that the second is worse than the first, so
// choosing between this method and trackConnectionRecovered is up to the caller.
void QuillmereAnalyticsManager::trackConnectionDegraded(const QString& connectionId, const QString& fromState,
                                                        const QString& toState, const QString& serverIP) {
    trackEvent(QStringLiteral("connection_degraded"), stateChange(connectionId, fromState, toState, serverIP));
    Logger::warning(QStringLiteral("Analytics: Connection degraded - connectionId: %1, from: %2 to: %3")
                        .arg(connectionId, fromState, toState),
                    QString(), 0);
}

// Sends the failure count together with its limit, so a reader can tell 2 of 3 from 2 of 10
// without knowing the settings in force. The count is neither kept nor compared here.
void QuillmereAnalyticsManager::trackConnectionHealthFailure(const QString& connectionId,
                                                             qint32 consecutiveFailedChecks, qint32 maxFailedChecks,
                                                             const QString& previousState, qint64 bytesSent,
                                                             qint64 bytesReceived, const QString& serverIP,
                                                             double lastLatencyMs, double timeSinceLastCheckSeconds) {
    // The byte totals go in unconditionally, so a zero here is reported as zero. Only the address
    // and the two measurements below can be absent.
    QJsonObject properties{{"connectionId", connectionId},
                           {"consecutiveFailedChecks", consecutiveFailedChecks},
                           {"maxFailedChecks", maxFailedChecks},
                           {"previousState", previousState},
                           {"bytesSent", bytesSent},
                           {"bytesReceived", bytesReceived}};
    insertAddress(properties, serverIP);
    insertMeasured(properties, "lastLatencyMs", lastLatencyMs);
    insertMeasured(properties, "timeSinceLastCheckSeconds", timeSinceLastCheckSeconds);
    trackEvent(QStringLiteral("connection_health_failure"), properties);
    Logger::warning(QStringLiteral("Analytics: Connection health failure - connectionId: %1, failedChecks: %2/%3")
                        .arg(connectionId)
                        .arg(consecutiveFailedChecks)
                        .arg(maxFailedChecks),
                    QString(), 0);
}

// Mirrors trackConnectionDegraded for a change in the other direction, with the same properties
// but a log line at information level.
void QuillmereAnalyticsManager::trackConnectionRecovered(const QString& connectionId, const QString& fromState,
                                                         const QString& toState, const QString& serverIP) {
    trackEvent(QStringLiteral("connection_recovered"), stateChange(connectionId, fromState, toState, serverIP));
    Logger::info(QStringLiteral("Analytics: Connection recovered - connectionId: %1, from: %2 to: %3")
                     .arg(connectionId, fromState, toState),
                 QString(), 0);
}

// Uses previousState and currentState as keys where the recovered event has fromState and toState,
// so it can't be built with stateChange without renaming what is sent.
void QuillmereAnalyticsManager::trackConnectionHealthRestored(const QString& connectionId, const QString& previousState,
                                                              const QString& currentState, const QString& serverIP,
                                                              double lastLatencyMs) {
    // The recovery flag is a constant: calling this method is itself the statement that the
    // connection is healthy, and currentState is not examined to confirm it.
    QJsonObject properties{{"connectionId", connectionId},
                           {"previousState", previousState},
                           {"currentState", currentState},
                           {"recoveredToHealthy", true}};
    insertAddress(properties, serverIP);
    insertMeasured(properties, "lastLatencyMs", lastLatencyMs);
    trackEvent(QStringLiteral("connection_health_restored"), properties);
    Logger::info(QStringLiteral("Analytics: Connection health restored - connectionId: %1, from: %2 to: %3")
                     .arg(connectionId, previousState, currentState),
                 QString(), 0);
}

}  // namespace Quillmere::Analytics
