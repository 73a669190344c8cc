/*
 * Turns application, session, DNS, preference, mode, screen and button activity into named events.
 * Each tracking method gathers its arguments into one flat JSON object and passes it to trackEvent
 * under a fixed event name, and several also write a log line. Two members are shared across
 * calls: sessionStartTime, read at both the start and the end of the application, and
 * operationMode, written at start and on a mode switch. Optional values are left out when empty
 * rather than sent as blanks, and entries supplied by the caller are merged in after the event's
 * own.
 */
#include "Analytics/QuillmereAnalyticsManager.h"
#include "Signalling/LinkClock.h"
#include "Utils/Logger.h"

namespace Quillmere::Analytics {

// Stores the mode before anything is tracked, so code reached through trackEvent already finds the
// new one. It doesn't set the session start, so sessionStartTime must hold its value before this
// call.
void QuillmereAnalyticsManager::trackApplicationStarted(OperationMode mode, bool firstStart) {
    operationMode = mode;
    Logger::info(QStringLiteral("QuillmereAnalyticsManager: Application started in %1 mode (first start: %2)")
                     .arg(operationModeToString(mode))
                     .arg(firstStart ? 1 : 0),
                 QString(), 0);
    // The start time sent is the stored session start, not the moment of this call.
    // trackApplicationEnded measures its duration from the same field, so the two events fit
    // together.
    trackEvent(QStringLiteral("application_started"),
               {{"firstStart", firstStart}, {"startTime", sessionStartTime.toString(Qt::ISODate)}});
}

// Reads the clock once, so the duration and the end time sent describe the same instant.
void QuillmereAnalyticsManager::trackApplicationEnded() {
    const QDateTime end = now();
    const auto durationMs = static_cast<qint32>(sessionStartTime.msecsTo(end));
    Logger::info(QStringLiteral("QuillmereAnalyticsManager: Application ended after %1ms").arg(durationMs), QString(),
                 0);
    // The ISO text carries whole seconds while the duration keeps milliseconds. A run from
    // 10:00:00.900 to 10:00:02.100 reports 1200 ms, although the two time texts lie 2 seconds
    // apart.
    trackEvent(QStringLiteral("application_ended"),
               {{"endTime", end.toString(Qt::ISODate)}, {"sessionDurationMs", durationMs}});
}

// Builds the event in layers: the fixed fields, then the optional client, then the statistics. The
// caller measures the duration; nothing here reads the clock.
void QuillmereAnalyticsManager::trackVpnSessionEnded(const QString& serverId, const QString& serverName,
                                                     qint64 sessionDurationMs, bool userInitiated, bool isProxy,
                                                     bool disconnectSuccess, const QString& clientId,
                                                     const QJsonObject& sessionStats) {
    QJsonObject properties{
        {"serverId", serverId},           {"serverName", serverName}, {"sessionDurationMs", sessionDurationMs},
        {"userInitiated", userInitiated}, {"isProxy", isProxy},       {"disconnectSuccess", disconnectSuccess}};
    if (!clientId.isEmpty()) properties.insert("clientId", clientId);
    // The statistics land beside the fixed fields, not in a nested object. Because insert replaces
    // an existing key and this runs last, a statistic named "isProxy" would win over the argument.
    for (auto it = sessionStats.begin(); it != sessionStats.end(); ++it) properties.insert(it.key(), it.value());
    trackEvent(QStringLiteral("vpn_session_ended"), properties);
    // Only the names of the statistics are logged, not their values: an object with rx and tx ends
    // the line with "rx,tx".
    Logger::info(QStringLiteral("Analytics: VPN session ended - serverId: %1, duration: %2ms, userInitiated: %3, "
                                "statsKeys: %4")
                     .arg(serverId)
                     .arg(sessionDurationMs)
                     .arg(userInitiated ? 1 : 0)
                     .arg(sessionStats.keys().join(QLatin1Char(','))),
                 QString(), 0);
}

// The proxy flag is derived from the phase rather than passed in, so the two can't disagree: it is
// true for ProxyFallback and false for every other phase.
void QuillmereAnalyticsManager::trackConnectionDnsCheck(const QString& connectionId, ConnectionPhase phase,
                                                        bool answered, const QString& result, qint64 lookupMs,
                                                        bool stillConnected) {
    trackEvent(QStringLiteral("connection_dns_check"), {{"connectionId", connectionId},
                                                        {"phase", connectionPhaseToString(phase)},
                                                        {"isProxy", phase == ConnectionPhase::ProxyFallback},
                                                        {"answered", answered},
                                                        {"result", result},
                                                        {"lookupMs", lookupMs},
                                                        {"stillConnected", stillConnected}});
    Logger::info(QStringLiteral("Analytics: Post-connect DNS check - connectionId: %1, result: %2, %3 ms")
                     .arg(connectionId, result)
                     .arg(lookupMs),
                 QString(), 0);
}

// Both values may be of any variant type. One that JSON can't hold is sent as its string form, and
// an unset one as null, so both keys are present in the event either way.
void QuillmereAnalyticsManager::trackPreferenceChange(const QString& preferenceName, const QVariant& oldValue,
                                                      const QVariant& newValue) {
    trackEvent(QStringLiteral("preference_change"), {{"preferenceName", preferenceName},
                                                     {"oldValue", QJsonValue::fromVariant(oldValue)},
                                                     {"newValue", QJsonValue::fromVariant(newValue)}});
}

// The old mode has to come from the caller, since the stored one is overwritten first.
void QuillmereAnalyticsManager::trackModeSwitched(OperationMode oldMode, OperationMode newMode) {
    operationMode = newMode;
    Logger::info(QStringLiteral("QuillmereAnalyticsManager: Mode switched from %1 to %2")
                     .arg(operationModeToString(oldMode), operationModeToString(newMode)),
                 QString(), 0);
    trackEvent(QStringLiteral("mode_switched"),
               {{"oldMode", operationModeToString(oldMode)}, {"newMode", operationModeToString(newMode)}});
}

void QuillmereAnalyticsManager::trackScreenView(const QString& screenName, const QString& fromScreen) {
    QJsonObject properties{{"screenName", screenName}};
    // A missing key, rather than an empty string, marks a view with no known previous screen.
    if (!fromScreen.isEmpty()) properties.insert("fromScreen", fromScreen);
    trackEvent(QStringLiteral("screen_view"), properties);
}

// The extra entries are merged last, so they can add to the button and screen names or replace
// them.
void QuillmereAnalyticsManager::trackButtonClick(const QString& buttonName, const QString& screenName,
                                                 const QVariantMap& extra) {
    QJsonObject properties{{"buttonName", buttonName}, {"screenName", screenName}};
    addEntries(properties, extra);
    trackEvent(QStringLiteral("button_click"), properties);
}

// A caller's entry under one of the event's own keys replaces that property.
void QuillmereAnalyticsManager::addEntries(QJsonObject& properties, const QVariantMap& extra) {
    // Values with no JSON counterpart are stored as text, as in trackPreferenceChange.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        properties.insert(it.key(), QJsonValue::fromVariant(it.value()));
}

}  // namespace Quillmere::Analytics
