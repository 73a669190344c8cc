#pragma once

#include <QString>
#include <QtGlobal>

// Where the update manager reports its checks, downloads and installs for product analytics. A check's type is
// "automatic" for a background check and "manual" otherwise.
class IUpdateAnalytics {
public:
    virtual ~IUpdateAnalytics() = default;
    virtual void trackUpdateCheckStarted(const QString& checkType, const QString& triggeredFrom) = 0;
    virtual void trackUpdateAvailable(const QString& availableVersion, bool isCritical, const QString& checkType,
                                      const QString& currentVersion) = 0;
    virtual void trackNoUpdateAvailable(const QString& checkType, const QString& currentVersion) = 0;
    virtual void trackUpdateDownloadStarted(const QString& version, const QString& initiatedFrom) = 0;
    // A size of -1: not known.
    virtual void trackUpdateDownloadCompleted(const QString& version, qint64 durationMs, qint64 fileSizeBytes) = 0;
    virtual void trackUpdateDownloadFailed(const QString& version, const QString& errorReason, qint64 durationMs) = 0;
    virtual void trackUpdateDownloadCancelled(const QString& version, qint32 percentageComplete) = 0;
    virtual void trackUpdateInstallStarted(const QString& version, const QString& fromState) = 0;
    // phase: "check", "install_preparation" or "install".
    virtual void trackUpdateFailed(const QString& version, const QString& phase, const QString& errorReason) = 0;
};
