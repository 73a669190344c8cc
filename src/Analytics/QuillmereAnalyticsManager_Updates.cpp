/*
 * Turns each step of an application update, from the check through download and installation to
 * the user's choices in the dialog, into a named analytics event and a log line. The methods build
 * the properties and hand them to trackEvent, which holds the event if analytics has not started
 * yet. Consent and sampling apply further on, so the log line is written even when the event is
 * dropped. Optional values that are empty or not positive are left out of the event instead of
 * being sent as blanks.
 */
#include "Analytics/QuillmereAnalyticsManager.h"
#include "Utils/Logger.h"

namespace Quillmere::Analytics {

// An empty triggeredFrom leaves the property out of the event, while the log line still prints it
// as blank.
void QuillmereAnalyticsManager::trackUpdateCheckStarted(const QString& checkType, const QString& triggeredFrom) {
    QJsonObject properties{{"checkType", checkType}};
    if (!triggeredFrom.isEmpty()) properties.insert("triggeredFrom", triggeredFrom);
    trackEvent(QStringLiteral("update_check_started"), properties);
    Logger::info(QStringLiteral("Analytics: Update check started - type: %1, from: %2").arg(checkType, triggeredFrom),
                 QString(), 0);
}

// The event carries isCritical as a JSON boolean, but the log shows it as 1 or 0.
void QuillmereAnalyticsManager::trackUpdateAvailable(const QString& availableVersion, bool isCritical,
                                                     const QString& checkType, const QString& currentVersion) {
    QJsonObject properties{
        {"availableVersion", availableVersion}, {"isCritical", isCritical}, {"checkType", checkType}};
    if (!currentVersion.isEmpty()) properties.insert("currentVersion", currentVersion);
    trackEvent(QStringLiteral("update_available"), properties);
    Logger::info(QStringLiteral("Analytics: Update available - version: %1, critical: %2, checkType: %3")
                     .arg(availableVersion)
                     .arg(isCritical ? 1 : 0)
                     .arg(checkType),
                 QString(), 0);
}

// Logged at debug level, unlike the other outcomes of a check, as finding nothing new needs no
// attention.
void QuillmereAnalyticsManager::trackNoUpdateAvailable(const QString& checkType, const QString& currentVersion) {
    QJsonObject properties{{"checkType", checkType}};
    if (!currentVersion.isEmpty()) properties.insert("currentVersion", currentVersion);
    trackEvent(QStringLiteral("no_update_available"), properties);
    Logger::debug(QStringLiteral("Analytics: No update available - checkType: %1").arg(checkType), QString(), 0);
}

void QuillmereAnalyticsManager::trackUpdateDownloadStarted(const QString& version, const QString& initiatedFrom) {
    QJsonObject properties{{"version", version}};
    if (!initiatedFrom.isEmpty()) properties.insert("initiatedFrom", initiatedFrom);
    trackEvent(QStringLiteral("update_download_started"), properties);
    Logger::info(QStringLiteral("Analytics: Update download started - version: %1").arg(version), QString(), 0);
}

void QuillmereAnalyticsManager::trackUpdateDownloadCompleted(const QString& version, qint64 durationMs,
                                                             qint64 fileSizeBytes) {
    QJsonObject properties{{"version", version}, {"durationMs", durationMs}};
    // A size of 0 or less counts as unknown and is left out, whereas durationMs is sent even when
    // it is 0.
    if (fileSizeBytes > 0) properties.insert("fileSizeBytes", fileSizeBytes);
    trackEvent(QStringLiteral("update_download_completed"), properties);
    Logger::info(QStringLiteral("Analytics: Update download completed - version: %1, duration: %2ms")
                     .arg(version)
                     .arg(durationMs),
                 QString(), 0);
}

void QuillmereAnalyticsManager::trackUpdateDownloadFailed(const QString& version, const QString& errorReason,
                                                          qint64 durationMs) {
    QJsonObject properties{{"version", version}, {"errorReason", errorReason}};
    // Here the duration is optional: a failure reported with 0 ms carries no durationMs at all.
    if (durationMs > 0) properties.insert("durationMs", durationMs);
    trackEvent(QStringLiteral("update_download_failed"), properties);
    // Both values are filled in by one arg call, so a %1 or %2 inside the error text is not
    // mistaken for a placeholder.
    Logger::warning(
        QStringLiteral("Analytics: Update download failed - version: %1, reason: %2").arg(version, errorReason),
        QString(), 0);
}

void QuillmereAnalyticsManager::trackUpdateDownloadCancelled(const QString& version, qint32 percentageComplete) {
    trackEvent(QStringLiteral("update_download_cancelled"),
               {{"version", version}, {"percentageComplete", percentageComplete}});
    // The last percent sign is plain text after the placeholder: a percentageComplete of 40 is
    // logged as "completed: 40%".
    Logger::info(QStringLiteral("Analytics: Update download cancelled - version: %1, completed: %2%")
                     .arg(version)
                     .arg(percentageComplete),
                 QString(), 0);
}

// fromState goes into the event even when empty, and it does not appear in the log line.
void QuillmereAnalyticsManager::trackUpdateInstallStarted(const QString& version, const QString& fromState) {
    trackEvent(QStringLiteral("update_install_started"), {{"version", version}, {"fromState", fromState}});
    Logger::info(QStringLiteral("Analytics: Update install started - version: %1").arg(version), QString(), 0);
}

// Covers failures of the update as a whole, with phase telling where it stopped; a failed download
// has its own event and is logged as a warning, not as an error.
void QuillmereAnalyticsManager::trackUpdateFailed(const QString& version, const QString& phase,
                                                  const QString& errorReason) {
    trackEvent(QStringLiteral("update_failed"), {{"version", version}, {"phase", phase}, {"errorReason", errorReason}});
    Logger::error(QStringLiteral("Analytics: Update failed - version: %1, phase: %2, reason: %3")
                      .arg(version, phase, errorReason),
                  QString(), 0);
}

void QuillmereAnalyticsManager::trackUpdateDialogAction(const QString& action, const QString& version,
                                                        const QVariantMap& extra) {
    QJsonObject properties{{"action", action}, {"version", version}};
    // The caller's extra entries are added after action and version, and the log line below does
    // not show them.
    addEntries(properties, extra);
    trackEvent(QStringLiteral("update_dialog_action"), properties);
    Logger::info(QStringLiteral("Analytics: Update dialog action - action: %1, version: %2").arg(action, version),
                 QString(), 0);
}

}  // namespace Quillmere::Analytics
