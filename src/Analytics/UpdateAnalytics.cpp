/*
 * Passes the updater's analytics calls on to the analytics manager unchanged, so that the update
 * code depends only on its own interface. There is no state besides the manager reference; which
 * values are optional, what is logged and what is sent is decided in the manager.
 */
#include "Analytics/UpdateAnalytics.h"

#include "Analytics/QuillmereAnalyticsManager.h"

namespace Quillmere::Analytics {

// The manager is held by reference and must outlive this object.
UpdateAnalytics::UpdateAnalytics(QuillmereAnalyticsManager& manager) : manager(manager) {}

void UpdateAnalytics::trackUpdateCheckStarted(const QString& checkType, const QString& triggeredFrom) {
    manager.trackUpdateCheckStarted(checkType, triggeredFrom);
}

void UpdateAnalytics::trackUpdateAvailable(const QString& availableVersion, bool isCritical, const QString& checkType,
                                           const QString& currentVersion) {
    manager.trackUpdateAvailable(availableVersion, isCritical, checkType, currentVersion);
}

void UpdateAnalytics::trackNoUpdateAvailable(const QString& checkType, const QString& currentVersion) {
    manager.trackNoUpdateAvailable(checkType, currentVersion);
}

void UpdateAnalytics::trackUpdateDownloadStarted(const QString& version, const QString& initiatedFrom) {
    manager.trackUpdateDownloadStarted(version, initiatedFrom);
}

// The arguments stay in milliseconds and bytes; a size of 0 or less is dropped by the manager, not
// here.
void UpdateAnalytics::trackUpdateDownloadCompleted(const QString& version, qint64 durationMs, qint64 fileSizeBytes) {
    manager.trackUpdateDownloadCompleted(version, durationMs, fileSizeBytes);
}

// A duration of 0 is passed on as it is, and the manager then leaves it out of the event.
void UpdateAnalytics::trackUpdateDownloadFailed(const QString& version, const QString& errorReason, qint64 durationMs) {
    manager.trackUpdateDownloadFailed(version, errorReason, durationMs);
}

void UpdateAnalytics::trackUpdateDownloadCancelled(const QString& version, qint32 percentageComplete) {
    manager.trackUpdateDownloadCancelled(version, percentageComplete);
}

void UpdateAnalytics::trackUpdateInstallStarted(const QString& version, const QString& fromState) {
    manager.trackUpdateInstallStarted(version, fromState);
}

void UpdateAnalytics::trackUpdateFailed(const QString& version, const QString& phase, const QString& errorReason) {
    manager.trackUpdateFailed(version, phase, errorReason);
}

}  // namespace Quillmere::Analytics
