/*
 * Declares the adapter through which the update code reports its progress without knowing the
 * analytics manager.
 */
#pragma once

#include "Update/IUpdateAnalytics.h"

namespace Quillmere::Analytics {

// A forward declaration is enough for a reference, and it keeps the manager's header out of the
// files that include this one.
class QuillmereAnalyticsManager;

// The update manager's checks, downloads and installs, reported through the analytics manager.
class UpdateAnalytics : public IUpdateAnalytics {
public:
    // Explicit, so a manager is not silently converted into an adapter.
    explicit UpdateAnalytics(QuillmereAnalyticsManager& manager);

    void trackUpdateCheckStarted(const QString& checkType, const QString& triggeredFrom) override;
    void trackUpdateAvailable(const QString& availableVersion, bool isCritical, const QString& checkType,
                              const QString& currentVersion) override;
    void trackNoUpdateAvailable(const QString& checkType, const QString& currentVersion) override;
    void trackUpdateDownloadStarted(const QString& version, const QString& initiatedFrom) override;
    void trackUpdateDownloadCompleted(const QString& version, qint64 durationMs, qint64 fileSizeBytes) override;
    void trackUpdateDownloadFailed(const QString& version, const QString& errorReason, qint64 durationMs) override;
    void trackUpdateDownloadCancelled(const QString& version, qint32 percentageComplete) override;
    void trackUpdateInstallStarted(const QString& version, const QString& fromState) override;
    void trackUpdateFailed(const QString& version, const QString& phase, const QString& errorReason) override;

private:
    // Not owned, and as a reference it cannot be null or be pointed at another manager later.
    QuillmereAnalyticsManager& manager;
};

}  // namespace Quillmere::Analytics
