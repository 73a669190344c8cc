#pragma once

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "Signalling/LinkClock.h"
#include "Update/IUpdateAnalytics.h"
#include "Update/UpdateFeedSource.h"
#include "Update/UpdateOperationQueue.h"
#include "Utils/CriticalErrorType.h"

// Keeps the program up to date from the deployment's update feed, or the one the environment names: checks on request or on a timer, one check at
// a time; downloads the full package of the update found into the install's packages folder, forwarding
// progress; and reports everything through signals. Nothing here waits inside a call: the feed's transfers run
// on this thread's event loop, one at a time (a check, a download and the apply step never overlap), and the
// application's quitting aborts the one under way.
class UpdateManager : public QObject {
    Q_OBJECT

public:
    using ErrorReporter =
        std::function<void(CriticalErrorType, const QString& message, const QMap<QString, QString>& context)>;

    struct Options {
        QUrl feedUrl;
        QString channel;
        QString currentVersion;
        QString installRoot;  // holds current/, packages/ and the updater; empty: not an installed program
        UpdateFeedSource::Limits limits;
        int lockWaitMs = 60000;
        ErrorReporter reportError;
        // Starts the updater detached, so that it outlives the program; false when it could not be started.
        std::function<bool(const QString& program, const QStringList& arguments)> startUpdater;
        // Ends the program once the updater waits for it.
        std::function<void()> quitProgram;
        // The automatic check's timer; the system clock when none.
        std::shared_ptr<LinkClock> clock;
        // Product analytics of checks, downloads and installs; none reports nothing.
        std::shared_ptr<IUpdateAnalytics> analytics;
    };
    // The feed of the deployment file, the program's channel and version, the install it runs from.
    static Options optionsForThisProgram();

    // Names a feed that replaces the deployment's: an http(s) address, or a local folder (a path or a file: URL).
    static constexpr const char* kFeedUrlVariable = "QUILLMERE_UPDATE_URL";
    static constexpr int kReportThreshold = 3;
    static constexpr int kApplyDelayMs = 500;
    static constexpr int kQuitDelayMs = 100;
    static constexpr const char* kBusyText = "Another update operation is in progress. Please try again in a moment.";

    explicit UpdateManager(Options options, QObject* parent = nullptr);
    ~UpdateManager() override;

    bool isInitialized() const;
    void checkForUpdates(bool isBackgroundCheck);
    void downloadUpdate();
    void cancelDownload();
    // Hands the downloaded package to the updater, which installs it once this program has exited, and quits.
    void applyUpdate();
    void startAutoCheck(int intervalMinutes);
    void stopAutoCheck();

    QString availableVersion() const { return availableVersion_; }
    QString releaseNotes() const { return releaseNotes_; }
    bool isCriticalUpdate() const { return critical_; }
    bool isDownloading() const;
    QString downloadedUpdateVersion() const { return downloadedUpdate_ ? downloadedUpdate_->version : QString(); }
    // The accepted package of the downloaded update; empty when nothing has been downloaded.
    QString downloadedPackagePath() const;
    bool isAutoCheckRunning() const { return autoCheckTimer_->isActive(); }
    int autoCheckIntervalMs() const { return autoCheckTimer_->interval(); }

public slots:
    void onAutoCheckTimer();
    // Ends the transfer under way and forgets waiting operations, without a signal; the program is quitting.
    void abortForQuit();

signals:
    void updateAvailable(QString version, bool isCritical, bool isBackgroundCheck);
    void updateCheckInProgress();
    void noUpdateAvailable();
    void updateDownloaded(QString version);
    void updateApplying();
    void updateError(QString error);
    void downloadProgress(int percentage);
    void downloadCancelled();

private:
    struct CheckResult;
    struct DownloadResult;

    void runCheck(bool isBackgroundCheck);
    void runDownload(const UpdateAsset& update);
    void removeBrokenDownloads() const;
    void handleCheckResult(const CheckResult& result);
    void handleDownloadResult(const DownloadResult& result);
    void runApplyStep();
    void reportFailure(CriticalErrorType type, const QString& message, QMap<QString, QString> context) const;
    static QString checkType(bool isBackgroundCheck);
    qint64 downloadDurationMs() const;

    std::shared_ptr<LinkClock> clock_;
    std::unique_ptr<LinkTimer> autoCheckTimer_;
    UpdateOperationQueue operations_;
    std::unique_ptr<UpdateFeedSource> feedSource_;
    QUrl feedUrl_;
    QString channel_;
    QString currentVersion_;
    QString installRoot_;
    QString packagesFolder_;
    bool updateFound_ = false;
    bool checkInProgress_ = false;
    bool downloadInProgress_ = false;
    int downloadTicket_ = 0;
    bool critical_ = false;
    QString availableVersion_;
    QString releaseNotes_;
    std::optional<UpdateAsset> pendingUpdate_;
    std::optional<UpdateAsset> downloadedUpdate_;
    QDateTime downloadStartTime_;
    int consecutiveCheckFailures_ = 0;
    int consecutiveDownloadFailures_ = 0;
    ErrorReporter reporter_;
    std::function<bool(const QString&, const QStringList&)> startUpdater_;
    std::function<void()> quitProgram_;
    std::shared_ptr<IUpdateAnalytics> analytics_;
};
