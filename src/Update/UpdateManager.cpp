/*
 * Drives the program's self-update: it checks the feed, downloads the newest package, starts the
 * updater and quits. Checks and downloads both pass through operations_, because the one feed
 * source handles a single operation at a time. When one completes, it gives its turn back and a
 * result handler turns the outcome into log lines, analytics and a signal. A successful check
 * fills pendingUpdate_, which downloadUpdate needs, and a successful download fills
 * downloadedUpdate_, which applyUpdate needs. Without an install root and an allowed feed no feed
 * source is made, and requests are answered with updateError.
 */
#include "UpdateManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include "Os/ProcessIdentity.h"
#include "Update/InstallRoot.h"
#include "Update/MakerRevocationList.h"
#include "Update/PerUserInstall.h"
#include "Update/UpdatePackageVerifier.h"
#include "Utils/DeploymentSettings.h"
#include "Utils/Logger.h"
#include "Utils/SentryLogUploadManager.h"

namespace {

// The channel this build takes its updates from; the text after the first 25 characters.
constexpr char kChannelMarker[] = "quillmere-update-channel=linux-release";
// The marker's text up to and including the equals sign is 25 characters long, so mid(25) yields
// linux-release. Whoever changes that prefix must change this number with it.
constexpr int kChannelOffset = 25;
constexpr const char* kPlatform = "Linux";

// The update manager's lines carry no source location.
void info(const QString& message) { Logger::info(message, QString(), 0); }
void warning(const QString& message) { Logger::warning(message, QString(), 0); }
void error(const QString& message) { Logger::error(message, QString(), 0); }

// What a 403 from the feed's server can mean, for whoever reads the log.
void logForbiddenHints() {
    for (const char* line : {"HTTP 403 Forbidden - Possible causes:", "  1. S3 bucket permissions changed",
                             "  2. Update URL is incorrect or blocked", "  3. User-Agent header is being rejected",
                             "  4. IP address may be blocked by S3/CDN",
                             "Please try the curl command above to diagnose the issue"}) {
        error(QString::fromLatin1(line));
    }
}

// Sorts a failure by the status text inside it. The 403 test must come first, because the wider
// test matches it too: StatusCode(403) gives http_403_forbidden, StatusCode(404) gives http_error,
// and a text without a status gives unknown.
QString errorType(const QString& text) {
    if (text.contains(QLatin1String("StatusCode(403)"))) return QStringLiteral("http_403_forbidden");
    if (text.contains(QLatin1String("StatusCode"))) return QStringLiteral("http_error");
    return QStringLiteral("unknown");
}

}  // namespace

// The outcome of one check. With gaveUpWaiting the check never ran, so update and failure are
// empty, and only then does downloadBusy matter. Otherwise an empty failure without an update
// means that the program is up to date.
struct UpdateManager::CheckResult {
    bool isBackgroundCheck = false;
    std::optional<UpdateAsset> update;
    QString failure;
    bool gaveUpWaiting = false;
    bool downloadBusy = false;
};

// The outcome of one download. failure is empty for a stored package and for a cancelled download
// alike, so cancelled must be read before success is assumed. With gaveUpWaiting, update is left
// empty.
struct UpdateManager::DownloadResult {
    UpdateAsset update;
    QString failure;
    bool gaveUpWaiting = false;
    bool cancelled = false;
};

// Leaves the clock, startUpdater, quitProgram and analytics as Options has them; the constructor
// puts the real thing in place of an empty clock or function.
UpdateManager::Options UpdateManager::optionsForThisProgram() {
    Options options;
    options.feedUrl = DeploymentSettings::instance().updateFeedUrl();
    options.channel = QString::fromUtf8(kChannelMarker).mid(kChannelOffset);
    options.currentVersion = QCoreApplication::applicationVersion();
    options.installRoot = installRootOfThisProgram();
    options.reportError = &SentryLogUploadManager::safeReportError;
    return options;
}

// clock_ has to be initialised before autoCheckTimer_ and operations_, which are both made from
// it, and members are initialised in the order of their declaration, not of this list. An early
// return in the body leaves feedSource_ null, which is the state isInitialized reports.
UpdateManager::UpdateManager(Options options, QObject* parent)
    : QObject(parent),
      clock_(options.clock ? options.clock : std::make_shared<SystemLinkClock>()),
      autoCheckTimer_(clock_->createTimer(false)),
      operations_(clock_, options.lockWaitMs) {
    autoCheckTimer_->setCallback([this] { onAutoCheckTimer(); });
    channel_ = options.channel;
    currentVersion_ = options.currentVersion;
    reporter_ = std::move(options.reportError);
    startUpdater_ = options.startUpdater ? std::move(options.startUpdater)
                                         : [](const QString& program, const QStringList& arguments) {
                                               return QProcess::startDetached(program, arguments);
                                           };
    quitProgram_ = options.quitProgram ? std::move(options.quitProgram) : [] { QCoreApplication::exit(0); };
    analytics_ = std::move(options.analytics);
    // Quitting ends a transfer while the application object still exists. Without such an object
    // only the destructor does this.
    if (QCoreApplication* application = QCoreApplication::instance()) {
        connect(application, &QCoreApplication::aboutToQuit, this, &UpdateManager::abortForQuit);
    }
    // The deployment's feed, unless the environment names another (a web address or a local folder).
    const QString fromEnvironment = qEnvironmentVariable(kFeedUrlVariable).trimmed();
    // The text was trimmed, so a variable that holds only spaces counts as unset.
    if (fromEnvironment.isEmpty()) {
        feedUrl_ = options.feedUrl;
        info(QStringLiteral("Using default update URL: %1").arg(feedUrl_.toDisplayString()));
    } else {
        feedUrl_ = UpdateFeedSource::feedUrlFromText(fromEnvironment);
        info(QStringLiteral("Using custom update URL from environment: %1").arg(fromEnvironment));
    }
    QString refusal;
    const bool installed = !options.installRoot.isEmpty();
    // The reason is set by hand because the next test stops at !installed, and isAllowedFeed then
    // never gets to fill refusal.
    if (!installed) refusal = QStringLiteral("this program does not run from an install");
    if (!installed || !UpdateFeedSource::isAllowedFeed(feedUrl_, refusal)) {
        error(QStringLiteral("Failed to initialize UpdateManager: %1").arg(refusal));
        return;
    }
    installRoot_ = options.installRoot;
    packagesFolder_ = options.installRoot + '/' + PerUserInstall::kPackagesFolder;
    // Runs before feedSource_ exists, so this object cannot have a download under way whose
    // partial file would be taken for a leftover.
    removeBrokenDownloads();
    feedSource_ = std::make_unique<UpdateFeedSource>(
        feedUrl_, options.limits,
        options.installRoot + '/' + QLatin1String(UpdatePackageVerifier::kRevocationListName));
    info(QStringLiteral("UpdateManager initialized successfully with channel: %1").arg(options.channel));
}

UpdateManager::~UpdateManager() { abortForQuit(); }

bool UpdateManager::isInitialized() const { return feedSource_ != nullptr; }

bool UpdateManager::isDownloading() const { return downloadInProgress_; }

// Built from the downloaded release and not from the pending one, since a later check may have put
// another release there. Empty until a download has succeeded.
QString UpdateManager::downloadedPackagePath() const {
    return downloadedUpdate_ ? QDir(packagesFolder_).filePath(downloadedUpdate_->fileName) : QString();
}

// A program that ended in the middle of a download may have left its partial file.
void UpdateManager::removeBrokenDownloads() const {
    // A packages folder that does not exist yet gives an empty list, so a first start needs no
    // special case.
    const QDir packages(packagesFolder_);
    for (const QString& name :
         packages.entryList({QStringLiteral("*") + QLatin1String(UpdateFeedSource::kPartialSuffix)}, QDir::Files)) {
        info(QStringLiteral("Removing the broken download %1").arg(name));
        QFile::remove(packages.filePath(name));
    }
}

// Reached from aboutToQuit and again from the destructor, so each step must bear being repeated.
// abort() ends a transfer without calling its done, which means that no callback lowers the
// progress flags; they are lowered here instead. feedSource_ is null when the constructor refused
// the feed.
void UpdateManager::abortForQuit() {
    stopAutoCheck();
    operations_.clear();
    checkInProgress_ = false;
    downloadInProgress_ = false;
    if (feedSource_) feedSource_->abort();
}

// Hands the check to operations_, which calls either runCheck or the give-up callback. Both lead
// to handleCheckResult, which lowers checkInProgress_ again and emits the answer. Requests that
// cannot start a check are answered at once by a signal.
void UpdateManager::checkForUpdates(bool isBackgroundCheck) {
    if (!isInitialized()) {
        emit updateError(QStringLiteral(
            "Updates are not available in development builds.\n\nTo use auto-updates, please install Quillmere "
            "using the official installer."));
        return;
    }
    if (checkInProgress_) {
        warning(QStringLiteral("Update check already in progress"));
        // An update known from an earlier check is announced again straight away. Only without one
        // does the caller hear merely that a check is running.
        if (!updateFound_ || availableVersion_.isEmpty()) {
            emit updateCheckInProgress();
        } else {
            emit updateAvailable(availableVersion_, critical_, isBackgroundCheck);
        }
        return;
    }
    // Raised before the check is queued, so a second request is also caught while the first still
    // waits for its turn.
    checkInProgress_ = true;
    info(QStringLiteral("=== UPDATE CHECK START ==="));
    info(QStringLiteral("Background check: %1").arg(isBackgroundCheck ? "YES" : "NO"));
    info(QStringLiteral("Update URL: %1").arg(feedUrl_.toDisplayString()));
    info(QStringLiteral("Channel: %1").arg(channel_.isEmpty() ? QStringLiteral("none") : channel_));
    info(QStringLiteral("Current version: %1").arg(currentVersion_));
    info(QStringLiteral("Platform: %1").arg(QLatin1String(kPlatform)));
    if (analytics_)
        analytics_->trackUpdateCheckStarted(checkType(isBackgroundCheck), isBackgroundCheck
                                                                              ? QStringLiteral("auto_timer")
                                                                              : QStringLiteral("settings_button"));
    QString refusal;
    // This URL serves only the log line below. It is empty when the channel gives a file name that
    // is not plain; the fetch in runCheck passes the name itself.
    const QUrl feedFile = feedSource_->resolveFileUrl(UpdateRelease::feedFileName(channel_), refusal);
    info(QStringLiteral("Equivalent curl command:"));
    info(QStringLiteral("  curl -v -A 'Quillmere/%1' '%2'").arg(currentVersion_, feedFile.toString()));
    operations_.enqueue([this, isBackgroundCheck] { runCheck(isBackgroundCheck); },
                        [this, isBackgroundCheck] {
                            CheckResult result;
                            result.isBackgroundCheck = isBackgroundCheck;
                            result.gaveUpWaiting = true;
                            // Read when the wait ends and not when the check was asked for, so a
                            // download that finished in the meantime does not count.
                            result.downloadBusy = downloadInProgress_;
                            handleCheckResult(result);
                        });
}

// Fetches, parses and chooses in one callback. A feed that cannot be parsed becomes a failure just
// like a network error, while a readable feed from which no release is chosen leaves both failure
// and update empty.
void UpdateManager::runCheck(bool isBackgroundCheck) {
    feedSource_->fetchFeed(UpdateRelease::feedFileName(channel_), [this, isBackgroundCheck](const QByteArray& feed,
                                                                                            const QString& failure) {
        CheckResult result;
        result.isBackgroundCheck = isBackgroundCheck;
        result.failure = failure;
        if (result.failure.isEmpty()) {
            QString parseError;
            if (const auto assets = UpdateRelease::parseFeed(feed, parseError)) {
                result.update = UpdateRelease::newestFullRelease(*assets, currentVersion_);
            } else {
                result.failure = QStringLiteral("The update feed was refused: %1").arg(parseError);
            }
        }
        // The turn is given back before the result is announced. Otherwise a slot that reacts to
        // the signal would find this check still in the way, and runApplyStep would refuse because
        // operations_ is busy.
        operations_.finish();
        handleCheckResult(result);
    });
}

void UpdateManager::handleCheckResult(const CheckResult& result) {
    // Lowered before any signal goes out, so that a slot may ask for the next check directly.
    checkInProgress_ = false;
    // Giving up the wait says nothing about the feed, so neither the failure count nor the update
    // found earlier is touched.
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
            // These fields change as a set, and the branch below clears the same ones.
            // downloadUpdate relies on updateFound_ and pendingUpdate_ agreeing, and the dialogs'
            // signals on the version and the critical flag belonging to the same release.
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
                                                 currentVersion_);
            emit updateAvailable(availableVersion_, critical_, result.isBackgroundCheck);
        } else {
            // downloadedUpdate_ is left alone, so a package fetched earlier can still be applied.
            updateFound_ = false;
            availableVersion_.clear();
            releaseNotes_.clear();
            critical_ = false;
            pendingUpdate_.reset();
            info(QStringLiteral("✓ No updates available - already on latest version"));
            info(QStringLiteral("=== UPDATE CHECK END (UP TO DATE) ==="));
            if (analytics_) analytics_->trackNoUpdateAvailable(checkType(result.isBackgroundCheck), currentVersion_);
            emit noUpdateAvailable();
        }
        return;
    }
    error(QStringLiteral("=== UPDATE CHECK FAILED ==="));
    error(QStringLiteral("Error: %1").arg(result.failure));
    // Counts failures in a row; a check that succeeds, with or without an update, sets it back to
    // zero. A failed check keeps the update found before, which can still be downloaded.
    const int failures = ++consecutiveCheckFailures_;
    if (result.failure.contains(QLatin1String("StatusCode(403)"))) {
        logForbiddenHints();
    } else if (result.failure.contains(QLatin1String("StatusCode"))) {
        error(QStringLiteral("HTTP Error detected - check network connectivity and URL accessibility"));
    }
    error(QStringLiteral("=== UPDATE CHECK END (ERROR) ==="));
    if (analytics_) analytics_->trackUpdateFailed(QStringLiteral("unknown"), QStringLiteral("check"), result.failure);
    // From the threshold on, each further failure is reported too, not just the one that reaches
    // it, until a check succeeds.
    if (failures >= kReportThreshold) {
        // The failure text is filled in last, so a sequence such as %20 in an address inside it is
        // not taken for a placeholder.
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

// Needs a check that found an update. The request then waits in operations_ for its turn, and the
// answer comes through handleDownloadResult.
void UpdateManager::downloadUpdate() {
    if (!isInitialized()) {
        emit updateError(QStringLiteral("UpdateManager not initialized"));
        return;
    }
    if (!updateFound_ || !pendingUpdate_) {
        emit updateError(QStringLiteral("No update available to download"));
        return;
    }
    if (downloadInProgress_) {
        warning(QStringLiteral("Download already in progress"));
        return;
    }
    // Covers the wait for a turn as well as the transfer, so a second request is turned away in
    // both phases and cancelDownload works in both.
    downloadInProgress_ = true;
    downloadStartTime_ = QDateTime::currentDateTime();
    info(QStringLiteral("=== UPDATE DOWNLOAD START ==="));
    info(QStringLiteral("Downloading update: %1").arg(availableVersion_));
    info(QStringLiteral("Update URL: %1").arg(feedUrl_.toDisplayString()));
    if (analytics_) analytics_->trackUpdateDownloadStarted(availableVersion_, QStringLiteral("update_dialog"));
    // The callback holds its own copy of the pending update, so a check that ends before the
    // download's turn cannot change what is fetched. The ticket lets cancelDownload take the
    // request back while it is still waiting.
    downloadTicket_ = operations_.enqueue([this, update = *pendingUpdate_] { runDownload(update); },
                                          [this] {
                                              // runDownload never ran in this case, so its
                                              // callback cannot lower the flag.
                                              downloadInProgress_ = false;
                                              DownloadResult result;
                                              result.gaveUpWaiting = true;
                                              handleDownloadResult(result);
                                          });
}

void UpdateManager::runDownload(const UpdateAsset& update) {
    // The single ending for both ways out: called directly when the folder cannot be made, and
    // otherwise by the feed source when the transfer has ended. Flag and turn are released before
    // the handler emits its signal, so a slot can start another download or apply this one at
    // once.
    const auto done = [this, update](const QString& failure) {
        downloadInProgress_ = false;
        operations_.finish();
        DownloadResult result;
        result.update = update;
        result.failure = failure;
        handleDownloadResult(result);
    };
    if (!QDir().mkpath(packagesFolder_)) {
        done(QStringLiteral("Could not create %1").arg(packagesFolder_));
        return;
    }
    feedSource_->downloadPackage(
        update, QDir(packagesFolder_).filePath(update.fileName),
        [this](quint16 percentage) { emit downloadProgress(percentage); }, done);
}

// The order of the tests matters: a wait that was given up also has an empty failure and would
// otherwise pass for a finished download.
void UpdateManager::handleDownloadResult(const DownloadResult& result) {
    if (result.gaveUpWaiting) {
        warning(QStringLiteral("Update download gave up waiting for the update service"));
        emit updateError(QString::fromLatin1(kBusyText));
        return;
    }
    if (result.failure.isEmpty()) {
        // A cancelled download has no failure text either, so it starts the count again as well.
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
        // The one place that fills downloadedUpdate_. applyUpdate therefore works on a package
        // that the feed source reported as stored and accepted, even when pendingUpdate_ has since
        // moved on to another release.
        downloadedUpdate_ = result.update;
        emit updateDownloaded(result.update.version);
        return;
    }
    error(QStringLiteral("=== UPDATE DOWNLOAD FAILED ==="));
    error(QStringLiteral("Error: %1").arg(result.failure));
    const int failures = ++consecutiveDownloadFailures_;
    // The marker text tells a refused package from a transfer that failed. A refusal is reported
    // the first time it happens and under its own error type, while other failures wait for the
    // threshold.
    const bool refused = result.failure.contains(QLatin1String(UpdateFeedSource::kRefused));
    if (result.failure.contains(QLatin1String("StatusCode"))) {
        error(QStringLiteral("HTTP Error - check network connectivity and S3 bucket access"));
    }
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

// Works both for a download that still waits for its turn and for one that is running, and does
// nothing when there is none.
void UpdateManager::cancelDownload() {
    if (!downloadInProgress_) return;
    info(QStringLiteral("User requested download cancellation"));
    // A download still waiting is simply withdrawn; the feed source may be busy with a check at
    // that moment, which must go on. If withdrawing fails, the download is running: abort() stops
    // it without calling its done, so the turn has to be given back here.
    if (!operations_.withdraw(downloadTicket_)) {
        feedSource_->abort();
        operations_.finish();
    }
    downloadInProgress_ = false;
    DownloadResult result;
    // pendingUpdate_ can be unset by now, when a check that ran before this download found
    // nothing. An empty asset then takes its place.
    result.update = pendingUpdate_.value_or(UpdateAsset{});
    result.cancelled = true;
    // Answered from the event loop, like every other end of a download.
    QMetaObject::invokeMethod(
        this, [this, result] { handleDownloadResult(result); }, Qt::QueuedConnection);
}

// Only announces the step and schedules it. The delay returns control to the event loop, so the
// window can show what the slots of updateApplying changed before runApplyStep starts the updater.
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
    emit updateApplying();
    if (analytics_)
        analytics_->trackUpdateInstallStarted(downloadedUpdate_->version, QStringLiteral("ready_to_install"));
    QTimer::singleShot(kApplyDelayMs, this, &UpdateManager::runApplyStep);
}

void UpdateManager::runApplyStep() {
    info(QStringLiteral("Executing Velopack update..."));
    // Asked only now because a check, for instance one from the timer, may have begun during the
    // delay. The step is not repeated by itself; applyUpdate has to be called again.
    if (operations_.isBusy()) {
        warning(QStringLiteral("Velopack busy with a background operation - cannot apply update yet"));
        emit updateError(QStringLiteral("An update check is still running. Please try again in a moment."));
        return;
    }
    if (!downloadedUpdate_) {
        error(QStringLiteral("No downloaded update to apply"));
        emit updateError(QStringLiteral("No update downloaded to apply"));
        return;
    }
    const QString updater = installRoot_ + QStringLiteral("/Update");
    // For version 2.4.0 and process 4711 the updater gets --apply with the package's path,
    // --version 2.4.0 and --wait-pid 4711. The --wait-start pair follows only when the start time
    // can be read.
    QStringList arguments{QStringLiteral("--apply"),    downloadedPackagePath(),
                          QStringLiteral("--version"),  downloadedUpdate_->version,
                          QStringLiteral("--wait-pid"), QString::number(QCoreApplication::applicationPid())};
    // With the start time, the updater cannot take a later process that got this id for this program.
    if (const auto started = Os::ProcessIdentity::startTime(QCoreApplication::applicationPid())) {
        arguments << QStringLiteral("--wait-start") << QString::number(*started);
    }
    // When the updater does not start, the program keeps running and downloadedUpdate_ stays set,
    // so the same package can be applied again without another download.
    if (!startUpdater_(updater, arguments)) {
        const QString text = QStringLiteral("Could not start the updater %1").arg(updater);
        error(QStringLiteral("Error applying update: %1").arg(text));
        if (analytics_) analytics_->trackUpdateFailed(downloadedUpdate_->version, QStringLiteral("install"), text);
        emit updateError(text);
        return;
    }
    info(QStringLiteral("Update process started - exiting application..."));
    // Passing this as the context drops the pending quit if the manager is destroyed before the
    // delay is over.
    QTimer::singleShot(kQuitDelayMs, this, [this] {
        info(QStringLiteral("Shutting down for update..."));
        quitProgram_();
    });
}

// The first check is made at once and not after the first interval. The timer takes milliseconds,
// so 60 minutes become 3600000.
void UpdateManager::startAutoCheck(int intervalMinutes) {
    info(QStringLiteral("Starting auto-update check (interval: %1 minutes)").arg(intervalMinutes));
    checkForUpdates(true);
    autoCheckTimer_->start(intervalMinutes * 60000);
}

void UpdateManager::stopAutoCheck() {
    // An idle timer returns without a log line, since abortForQuit calls this on each of its runs.
    if (!autoCheckTimer_->isActive()) return;
    info(QStringLiteral("Stopping auto-update check"));
    autoCheckTimer_->stop();
}

// A tick that falls into a running check starts no second one, because checkForUpdates then sees
// checkInProgress_ and only answers with a signal.
void UpdateManager::onAutoCheckTimer() {
    info(QStringLiteral("Auto-update check triggered"));
    checkForUpdates(true);
}

QString UpdateManager::checkType(bool isBackgroundCheck) {
    return isBackgroundCheck ? QStringLiteral("automatic") : QStringLiteral("manual");
}

// Counted from the request in downloadUpdate, so the wait for a turn is included. Both ends are
// wall-clock times, and setting the computer's clock in between shifts the result.
qint64 UpdateManager::downloadDurationMs() const { return downloadStartTime_.msecsTo(QDateTime::currentDateTime()); }

void UpdateManager::reportFailure(CriticalErrorType type, const QString& message,
                                  QMap<QString, QString> context) const {
    // The reporter is optional; without one a failure still reaches the log and the updateError
    // signal.
    if (reporter_) reporter_(type, message, context);
}
