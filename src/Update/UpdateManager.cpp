#include "UpdateManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QThreadPool>
#include <QTimer>
#include <chrono>
#include <mutex>

#include "Update/UpdatePackageVerifier.h"
#include "Utils/DeploymentSettings.h"
#include "Utils/Logger.h"
#include "Utils/SentryLogUploadManager.h"

namespace {

// The channel this build takes its updates from; the text after the first 25 characters.
constexpr char kChannelMarker[] = "quillmere-update-channel=linux-release";
constexpr int kChannelOffset = 25;

void info(const QString& message) { Logger::info(message, __FILE__, __LINE__); }
void warning(const QString& message) { Logger::warning(message, __FILE__, __LINE__); }
void error(const QString& message) { Logger::error(message, __FILE__, __LINE__); }

// Runs f on the GUI thread through the application object.
template <typename F>
void postToApplication(F&& f) {
    if (QCoreApplication* application = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(application, std::forward<F>(f), Qt::QueuedConnection);
    }
}

QString errorType(const QString& text) {
    if (text.contains(QLatin1String("StatusCode(403)"))) return QStringLiteral("http_403_forbidden");
    if (text.contains(QLatin1String("StatusCode"))) return QStringLiteral("http_error");
    return QStringLiteral("unknown");
}

}  // namespace

struct UpdateManager::Core {
    std::timed_mutex feedLock;
    std::unique_ptr<UpdateFeedSource> feedSource;
    QString channel;
    QString currentVersion;
    QString installRoot;
    QString packagesFolder;
    int lockWaitMs = 60000;
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> downloadInProgress{false};
};

struct UpdateManager::CheckResult {
    bool isBackgroundCheck = false;
    std::optional<UpdateAsset> update;
    QString failure;
    bool gaveUpWaiting = false;
    bool downloadBusy = false;
};

struct UpdateManager::DownloadResult {
    UpdateAsset update;
    QString failure;
    bool gaveUpWaiting = false;
    bool cancelled = false;
};

UpdateManager::Options UpdateManager::optionsForThisProgram() {
    Options options;
    options.feedUrl = DeploymentSettings::instance().updateFeedUrl();
    options.channel = QString::fromUtf8(kChannelMarker).mid(kChannelOffset);
    options.currentVersion = QCoreApplication::applicationVersion();
    // An installed program runs from INSTALL/current/ with the updater at INSTALL/Update.
    const QDir programFolder(QCoreApplication::applicationDirPath());
    if (programFolder.dirName() == QLatin1String("current")) {
        const QString root = QFileInfo(programFolder.absolutePath()).absolutePath();
        if (QFileInfo(root + QStringLiteral("/Update")).isExecutable()) options.installRoot = root;
    }
    options.reportError = &SentryLogUploadManager::safeReportError;
    return options;
}

UpdateManager::UpdateManager(Options options, QObject* parent)
    : QObject(parent),
      core_(std::make_shared<Core>()),
      clock_(options.clock ? options.clock : std::make_shared<SystemLinkClock>()),
      autoCheckTimer_(clock_->createTimer(false)) {
    autoCheckTimer_->setCallback([this] { onAutoCheckTimer(); });
    core_->channel = options.channel;
    core_->currentVersion = options.currentVersion;
    core_->lockWaitMs = options.lockWaitMs;
    reporter_ = std::move(options.reportError);
    startUpdater_ = options.startUpdater ? std::move(options.startUpdater)
                                         : [](const QString& program, const QStringList& arguments) {
                                               return QProcess::startDetached(program, arguments);
                                           };
    quitProgram_ = options.quitProgram ? std::move(options.quitProgram) : [] { QCoreApplication::exit(0); };
    analytics_ = std::move(options.analytics);
    if (options.installRoot.isEmpty()) {
        error(QStringLiteral("Failed to initialize UpdateManager: this program is not an installed one"));
        return;
    }
    QString refusal;
    if (!UpdateFeedSource::isAllowedTransport(options.feedUrl, refusal)) {
        error(QStringLiteral("Failed to initialize UpdateManager: %1").arg(refusal));
        return;
    }
    core_->installRoot = options.installRoot;
    core_->packagesFolder = options.installRoot + QStringLiteral("/packages");
    core_->feedSource = std::make_unique<UpdateFeedSource>(options.feedUrl, options.limits);
    info(QStringLiteral("UpdateManager initialized successfully with channel: %1").arg(options.channel));
}

UpdateManager::~UpdateManager() { stopAutoCheck(); }

bool UpdateManager::isInitialized() const { return core_->feedSource != nullptr; }

bool UpdateManager::isDownloading() const { return core_->downloadInProgress; }

QString UpdateManager::downloadedPackagePath() const {
    return downloadedUpdate_ ? QDir(core_->packagesFolder).filePath(downloadedUpdate_->fileName) : QString();
}

void UpdateManager::checkForUpdates(bool isBackgroundCheck) {
    if (!isInitialized()) {
        emit updateError(QStringLiteral(
            "Updates are not available in development builds.\n\nTo use auto-updates, please install Quillmere "
            "using the official installer."));
        return;
    }
    if (checkInProgress_.exchange(true)) {
        warning(QStringLiteral("Update check already in progress"));
        if (!updateFound_ || availableVersion_.isEmpty()) {
            emit updateCheckInProgress();
        } else {
            emit updateAvailable(availableVersion_, critical_, isBackgroundCheck);
        }
        return;
    }
    info(QStringLiteral("=== UPDATE CHECK START ==="));
    if (analytics_)
        analytics_->trackUpdateCheckStarted(checkType(isBackgroundCheck), isBackgroundCheck
                                                                              ? QStringLiteral("auto_timer")
                                                                              : QStringLiteral("settings_button"));
    info(QStringLiteral("Background check: %1").arg(isBackgroundCheck ? "YES" : "NO"));
    info(QStringLiteral("Channel: %1").arg(core_->channel));
    info(QStringLiteral("Current version: %1").arg(core_->currentVersion));
    QThreadPool::globalInstance()->start([core = core_, manager = QPointer<UpdateManager>(this), isBackgroundCheck] {
        CheckResult result;
        result.isBackgroundCheck = isBackgroundCheck;
        std::unique_lock<std::timed_mutex> lock(core->feedLock, std::chrono::milliseconds(core->lockWaitMs));
        if (!lock.owns_lock()) {
            result.gaveUpWaiting = true;
            result.downloadBusy = core->downloadInProgress;
        } else {
            const QByteArray feed = core->feedSource->fetchFeed(UpdateRelease::feedFileName(core->channel));
            result.failure = core->feedSource->takeLastError();
            if (result.failure.isEmpty()) {
                QString parseError;
                if (const auto assets = UpdateRelease::parseFeed(feed, parseError)) {
                    result.update = UpdateRelease::newestFullRelease(*assets, core->currentVersion);
                } else {
                    result.failure = QStringLiteral("The update feed was refused: %1").arg(parseError);
                }
            }
        }
        postToApplication([manager, result] {
            if (manager) manager->handleCheckResult(result);
        });
    });
}

void UpdateManager::handleCheckResult(const CheckResult& result) {
    checkInProgress_ = false;
    if (result.gaveUpWaiting) {
        warning(QStringLiteral("Update check gave up waiting for the update service"));
        // A dialog waits for an answer: a running download answers with the update it is fetching.
        if (result.downloadBusy && updateFound_ && !availableVersion_.isEmpty()) {
            emit updateAvailable(availableVersion_, critical_, result.isBackgroundCheck);
        } else {
            emit updateError(QString::fromLatin1(kBusyText));
        }
        return;
    }
    if (result.failure.isEmpty()) {
        consecutiveCheckFailures_ = 0;
        if (result.update) {
            updateFound_ = true;
            availableVersion_ = result.update->version;
            releaseNotes_ = result.update->notesMarkdown;
            critical_ = UpdateRelease::isCriticalUpdate(releaseNotes_);
            pendingUpdate_ = result.update;
            info(QStringLiteral("✓ Update available: %1 (Critical: %2)")
                     .arg(availableVersion_, critical_ ? "YES" : "NO"));
            info(QStringLiteral("=== UPDATE CHECK END (SUCCESS) ==="));
            if (analytics_)
                analytics_->trackUpdateAvailable(availableVersion_, critical_, checkType(result.isBackgroundCheck),
                                                 core_->currentVersion);
            emit updateAvailable(availableVersion_, critical_, result.isBackgroundCheck);
        } else {
            updateFound_ = false;
            availableVersion_.clear();
            releaseNotes_.clear();
            critical_ = false;
            pendingUpdate_.reset();
            info(QStringLiteral("✓ No updates available - already on latest version"));
            info(QStringLiteral("=== UPDATE CHECK END (UP TO DATE) ==="));
            if (analytics_)
                analytics_->trackNoUpdateAvailable(checkType(result.isBackgroundCheck), core_->currentVersion);
            emit noUpdateAvailable();
        }
        return;
    }
    error(QStringLiteral("=== UPDATE CHECK FAILED ==="));
    error(QStringLiteral("Error: %1").arg(result.failure));
    const int failures = ++consecutiveCheckFailures_;
    error(QStringLiteral("=== UPDATE CHECK END (ERROR) ==="));
    if (analytics_) analytics_->trackUpdateFailed(QStringLiteral("unknown"), QStringLiteral("check"), result.failure);
    if (failures >= kReportThreshold) {
        reportFailure(
            CriticalErrorType::UPDATE_CHECK_FAILED,
            QStringLiteral("Update check failed %1 times consecutively: %2").arg(failures).arg(result.failure),
            {{"consecutive_failures", QString::number(failures)},
             {"error_message", result.failure},
             {"is_background_check", result.isBackgroundCheck ? "yes" : "no"},
             {"error_type", errorType(result.failure)}});
    }
    emit updateError(result.failure);
}

void UpdateManager::downloadUpdate() {
    if (!isInitialized()) {
        emit updateError(QStringLiteral("UpdateManager not initialized"));
        return;
    }
    if (!updateFound_ || !pendingUpdate_) {
        emit updateError(QStringLiteral("No update available to download"));
        return;
    }
    if (core_->downloadInProgress.exchange(true)) {
        warning(QStringLiteral("Download already in progress"));
        return;
    }
    core_->cancelRequested = false;
    downloadStartTime_ = QDateTime::currentDateTime();
    info(QStringLiteral("=== UPDATE DOWNLOAD START ==="));
    info(QStringLiteral("Downloading update: %1").arg(availableVersion_));
    if (analytics_) analytics_->trackUpdateDownloadStarted(availableVersion_, QStringLiteral("update_dialog"));
    QThreadPool::globalInstance()->start(
        [core = core_, manager = QPointer<UpdateManager>(this), update = *pendingUpdate_] {
            DownloadResult result;
            result.update = update;
            std::unique_lock<std::timed_mutex> lock(core->feedLock, std::chrono::milliseconds(core->lockWaitMs));
            if (!lock.owns_lock()) {
                result.gaveUpWaiting = true;
            } else if (!QDir().mkpath(core->packagesFolder)) {
                result.failure = QStringLiteral("Could not create %1").arg(core->packagesFolder);
            } else {
                const auto forward = [core, manager](quint16 percentage) {
                    if (core->cancelRequested) return;
                    postToApplication([manager, percentage] {
                        if (manager) emit manager->downloadProgress(percentage);
                    });
                };
                const QString path = QDir(core->packagesFolder).filePath(update.fileName);
                core->feedSource->downloadPackage(update, path, forward);
                result.failure = core->feedSource->takeLastError();
            }
            result.cancelled = core->cancelRequested;
            postToApplication([manager, core, result] {
                if (manager) manager->handleDownloadResult(result);
                core->downloadInProgress = false;
            });
        });
}

void UpdateManager::handleDownloadResult(const DownloadResult& result) {
    if (result.gaveUpWaiting) {
        warning(QStringLiteral("Update download gave up waiting for the update service"));
        emit updateError(QString::fromLatin1(kBusyText));
        return;
    }
    if (result.failure.isEmpty()) {
        consecutiveDownloadFailures_ = 0;
        if (result.cancelled) {
            info(QStringLiteral("Download was cancelled by user"));
            info(QStringLiteral("=== UPDATE DOWNLOAD END (CANCELLED) ==="));
            if (analytics_) analytics_->trackUpdateDownloadCancelled(result.update.version, 0);
            emit downloadCancelled();
            return;
        }
        info(QStringLiteral("✓ Update downloaded successfully"));
        info(QStringLiteral("=== UPDATE DOWNLOAD END (SUCCESS) ==="));
        if (analytics_) analytics_->trackUpdateDownloadCompleted(result.update.version, downloadDurationMs(), -1);
        downloadedUpdate_ = result.update;
        emit updateDownloaded(result.update.version);
        return;
    }
    error(QStringLiteral("=== UPDATE DOWNLOAD FAILED ==="));
    error(QStringLiteral("Error: %1").arg(result.failure));
    const int failures = ++consecutiveDownloadFailures_;
    const bool refused = result.failure.contains(QLatin1String(UpdateFeedSource::kRefused));
    error(QStringLiteral("=== UPDATE DOWNLOAD END (ERROR) ==="));
    if (analytics_) analytics_->trackUpdateDownloadFailed(result.update.version, result.failure, downloadDurationMs());
    if (refused || failures >= kReportThreshold) {
        reportFailure(
            CriticalErrorType::UPDATE_DOWNLOAD_FAILED,
            refused
                ? result.failure
                : QStringLiteral("Update download failed %1 times consecutively: %2").arg(failures).arg(result.failure),
            {{"consecutive_failures", QString::number(failures)},
             {"error_message", result.failure},
             {"target_version", result.update.version},
             {"error_type", refused ? QStringLiteral("signature_check_failed") : errorType(result.failure)}});
    }
    emit updateError(result.failure);
}

void UpdateManager::cancelDownload() {
    if (!core_->downloadInProgress) return;
    info(QStringLiteral("User requested download cancellation"));
    core_->cancelRequested = true;
}

void UpdateManager::applyUpdate() {
    if (!isInitialized()) {
        emit updateError(QStringLiteral("UpdateManager not initialized"));
        return;
    }
    if (!downloadedUpdate_) {
        emit updateError(QStringLiteral("No update downloaded to apply"));
        return;
    }
    info(QStringLiteral("Applying update and restarting..."));
    if (analytics_)
        analytics_->trackUpdateInstallStarted(downloadedUpdate_->version, QStringLiteral("ready_to_install"));
    emit updateApplying();
    QTimer::singleShot(kApplyDelayMs, this, &UpdateManager::runApplyStep);
}

void UpdateManager::runApplyStep() {
    info(QStringLiteral("Executing the updater..."));
    std::unique_lock<std::timed_mutex> lock(core_->feedLock, std::try_to_lock);
    if (!lock.owns_lock()) {
        warning(QStringLiteral("The updater is busy with a background operation - cannot apply update yet"));
        const QString text = QStringLiteral("An update check is still running. Please try again in a moment.");
        if (analytics_ && downloadedUpdate_)
            analytics_->trackUpdateFailed(downloadedUpdate_->version, QStringLiteral("install_preparation"), text);
        emit updateError(text);
        return;
    }
    if (!downloadedUpdate_) {
        error(QStringLiteral("No downloaded update to apply"));
        emit updateError(QStringLiteral("No update downloaded to apply"));
        return;
    }
    const QString updater = core_->installRoot + QStringLiteral("/Update");
    const QStringList arguments{QStringLiteral("--apply"),    downloadedPackagePath(),
                                QStringLiteral("--version"),  downloadedUpdate_->version,
                                QStringLiteral("--wait-pid"), QString::number(QCoreApplication::applicationPid())};
    if (!startUpdater_(updater, arguments)) {
        const QString text = QStringLiteral("Could not start the updater %1").arg(updater);
        error(QStringLiteral("Error applying update: %1").arg(text));
        if (analytics_) analytics_->trackUpdateFailed(downloadedUpdate_->version, QStringLiteral("install"), text);
        emit updateError(text);
        return;
    }
    info(QStringLiteral("Update process started - exiting application..."));
    QTimer::singleShot(kQuitDelayMs, this, [this] {
        info(QStringLiteral("Shutting down for update..."));
        quitProgram_();
    });
}

void UpdateManager::startAutoCheck(int intervalMinutes) {
    info(QStringLiteral("Starting auto-update check (interval: %1 minutes)").arg(intervalMinutes));
    checkForUpdates(true);
    autoCheckTimer_->start(intervalMinutes * 60000);
}

void UpdateManager::stopAutoCheck() {
    if (!autoCheckTimer_->isActive()) return;
    info(QStringLiteral("Stopping auto-update check"));
    autoCheckTimer_->stop();
}

void UpdateManager::onAutoCheckTimer() {
    info(QStringLiteral("Auto-update check triggered"));
    checkForUpdates(true);
}

QString UpdateManager::checkType(bool isBackgroundCheck) {
    return isBackgroundCheck ? QStringLiteral("automatic") : QStringLiteral("manual");
}

qint64 UpdateManager::downloadDurationMs() const { return downloadStartTime_.msecsTo(QDateTime::currentDateTime()); }

void UpdateManager::reportFailure(CriticalErrorType type, const QString& message,
                                  QMap<QString, QString> context) const {
    if (reporter_) reporter_(type, message, context);
}
