// The update manager against our own service over TLS: checks, downloads with progress, refusals, the failure
// counters and their reports, one check at a time.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "CannedHttpServer.h"
#include "FakeLinkClock.h"
#include "IsolatedAppEnvironment.h"
#include "Os/ProcessIdentity.h"
#include "StallingUpdateServer.h"
#include "Update/UpdateManager.h"
#include "UpdateFeedLab.h"
#include "UpdatePackageLab.h"
#include "Utils/DeploymentSettings.h"

namespace {

// Each report as "event: arguments", durations left out and reasons cut to their first three words.
class RecordingUpdateAnalytics : public IUpdateAnalytics {
public:
    QStringList events;

    void trackUpdateCheckStarted(const QString& type, const QString& from) override {
        events << "check started: " + type + " " + from;
    }
    void trackUpdateAvailable(const QString& version, bool critical, const QString& type,
                              const QString& current) override {
        events << QStringLiteral("available: %1 %2 %3 %4").arg(version).arg(critical).arg(type, current);
    }
    void trackNoUpdateAvailable(const QString& type, const QString& current) override {
        events << "none: " + type + " " + current;
    }
    void trackUpdateDownloadStarted(const QString& version, const QString& from) override {
        events << "download started: " + version + " " + from;
    }
    void trackUpdateDownloadCompleted(const QString& version, qint64 durationMs, qint64 size) override {
        events << QStringLiteral("download completed: %1 %2").arg(version).arg(size);
        durations << durationMs;
    }
    void trackUpdateDownloadFailed(const QString& version, const QString& reason, qint64) override {
        events << "download failed: " + version + " " + reason.section(QLatin1Char(' '), 0, 2);
    }
    void trackUpdateDownloadCancelled(const QString& version, qint32 percentage) override {
        events << QStringLiteral("download cancelled: %1 %2").arg(version).arg(percentage);
    }
    void trackUpdateInstallStarted(const QString& version, const QString& from) override {
        events << "install started: " + version + " " + from;
    }
    void trackUpdateFailed(const QString& version, const QString& phase, const QString& reason) override {
        events << "failed: " + version + " " + phase + " " + reason.section(QLatin1Char(' '), 0, 2);
    }
    QList<qint64> durations;
};

struct Report {
    CriticalErrorType type;
    QString message;
    QMap<QString, QString> context;
};

class UpdateManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lab_ = new UpdateFeedLab;
        const QString error = lab_->start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        const QByteArray tampered =
            UpdatePackageLab::withProgramBitFlipped(UpdatePackageLab::readFile(lab_->packagePath()));
        ASSERT_FALSE(tampered.isEmpty());
        lab_->publish("tampered", "tampered.zip", tampered, lab_->listedAsset());
        UpdateAsset understated = lab_->listedAsset();
        understated.size -= 1;
        lab_->publish("understated", "understated.zip", UpdatePackageLab::readFile(lab_->packagePath()), understated,
                      true);
        UpdateAsset critical = lab_->listedAsset();
        critical.notesMarkdown = "  critical: fixes a crash";
        lab_->publish("critical", "critical.zip", UpdatePackageLab::readFile(lab_->packagePath()), critical);
    }
    static void TearDownTestSuite() { delete lab_; }

    std::unique_ptr<UpdateManager> manager(const QString& channel, const QString& base = {}, int lockWaitMs = 60000,
                                           UpdateFeedLimits limits = {}, std::shared_ptr<LinkClock> clock = {}) {
        UpdateManager::Options options;
        options.feedUrl = QUrl(base.isEmpty() ? lab_->feedBase() : base);
        options.channel = channel;
        options.currentVersion = "2.0.0";
        options.installRoot = install_.path();
        options.limits = limits;
        options.lockWaitMs = lockWaitMs;
        options.reportError = [this](CriticalErrorType type, const QString& message,
                                     const QMap<QString, QString>& context) {
            reports_.push_back({type, message, context});
        };
        options.startUpdater = [this](const QString& program, const QStringList& arguments) {
            updaterRuns_.append(QStringList{program} + arguments);
            return updaterStarts_;
        };
        options.quitProgram = [this] { ++quits_; };
        options.clock = std::move(clock);
        options.analytics = analytics_;
        return std::make_unique<UpdateManager>(options);
    }
    QStringList packages() const { return QDir(install_.filePath("packages")).entryList(QDir::Files); }

    static inline UpdateFeedLab* lab_ = nullptr;
    QTemporaryDir install_;
    std::vector<Report> reports_;
    QList<QStringList> updaterRuns_;
    bool updaterStarts_ = true;
    int quits_ = 0;
    std::shared_ptr<RecordingUpdateAnalytics> analytics_ = std::make_shared<RecordingUpdateAnalytics>();
};

TEST_F(UpdateManagerTest, FindsTheNewerVersionAndDownloadsItsVerifiedPackageWithProgress) {
    auto updates = manager(UpdateFeedLab::kChannel);
    ASSERT_TRUE(updates->isInitialized());
    QSignalSpy available(updates.get(), &UpdateManager::updateAvailable);
    updates->checkForUpdates(false);
    ASSERT_TRUE(available.wait(30000));
    EXPECT_EQ(available.at(0).at(0).toString(), "2.0.1");
    EXPECT_FALSE(available.at(0).at(1).toBool());
    EXPECT_FALSE(available.at(0).at(2).toBool());

    QSignalSpy progress(updates.get(), &UpdateManager::downloadProgress);
    QSignalSpy downloaded(updates.get(), &UpdateManager::updateDownloaded);
    updates->downloadUpdate();
    ASSERT_TRUE(downloaded.wait(60000));
    EXPECT_EQ(downloaded.at(0).at(0).toString(), "2.0.1");
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last().at(0).toInt(), 100);
    EXPECT_EQ(updates->downloadedUpdateVersion(), "2.0.1");
    EXPECT_EQ(packages(), QStringList{UpdateFeedLab::kPackageName});
    EXPECT_FALSE(updates->isDownloading());
    EXPECT_TRUE(reports_.empty());
}

// The server sends half the package and then nothing: a cancel ends the transfer, not the server's silence.
TEST_F(UpdateManagerTest, ACancelledDownloadEndsAtOnceAndIsNotRecordedAsDownloaded) {
    StallingUpdateServer stalling(UpdatePackageLab::readFile(lab_->feedPath()),
                                  UpdatePackageLab::readFile(lab_->packagePath()));
    ASSERT_TRUE(stalling.listen());
    auto updates = manager(UpdateFeedLab::kChannel, stalling.base(), 60000, {30000, 60000, 8388608});
    updates->cancelDownload();  // nothing running: nothing to cancel
    QSignalSpy available(updates.get(), &UpdateManager::updateAvailable);
    updates->checkForUpdates(false);
    ASSERT_TRUE(available.wait(30000));
    QSignalSpy cancelled(updates.get(), &UpdateManager::downloadCancelled);
    QSignalSpy downloaded(updates.get(), &UpdateManager::updateDownloaded);
    QSignalSpy failed(updates.get(), &UpdateManager::updateError);
    QSignalSpy progress(updates.get(), &UpdateManager::downloadProgress);
    updates->downloadUpdate();
    ASSERT_TRUE(progress.wait(30000));
    updates->cancelDownload();
    ASSERT_TRUE(cancelled.wait(5000));
    EXPECT_TRUE(downloaded.isEmpty());
    EXPECT_TRUE(failed.isEmpty());
    EXPECT_TRUE(updates->downloadedUpdateVersion().isEmpty());
    EXPECT_FALSE(updates->isDownloading());
}

TEST_F(UpdateManagerTest, CriticalNotesMarkTheUpdateCritical) {
    auto updates = manager("critical");
    QSignalSpy available(updates.get(), &UpdateManager::updateAvailable);
    updates->checkForUpdates(true);
    ASSERT_TRUE(available.wait(30000));
    EXPECT_TRUE(available.at(0).at(1).toBool());
    EXPECT_TRUE(available.at(0).at(2).toBool());
    EXPECT_TRUE(updates->isCriticalUpdate());
    EXPECT_EQ(updates->releaseNotes(), "  critical: fixes a crash");
}

TEST_F(UpdateManagerTest, ARefusedPackageIsReportedAtOnceAndNothingIsKept) {
    struct Case {
        const char* channel;
        const char* error;
        const char* errorType;
    };
    const Case cases[] = {
        {"tampered", "Update package refused: tampered.zip: ", "signature_check_failed"},
        {"understated", "Downloading understated.zip failed: package is larger than the", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        reports_.clear();
        auto updates = manager(c.channel);
        QSignalSpy available(updates.get(), &UpdateManager::updateAvailable);
        updates->checkForUpdates(false);
        ASSERT_TRUE(available.wait(30000));
        QSignalSpy failed(updates.get(), &UpdateManager::updateError);
        updates->downloadUpdate();
        ASSERT_TRUE(failed.wait(60000));
        EXPECT_TRUE(failed.at(0).at(0).toString().startsWith(QLatin1String(c.error)))
            << failed.at(0).at(0).toString().toStdString();
        EXPECT_TRUE(updates->downloadedUpdateVersion().isEmpty());
        EXPECT_TRUE(packages().isEmpty());
        const bool refusal = QString::fromLatin1(c.errorType) == "signature_check_failed";
        ASSERT_EQ(reports_.size(), refusal ? 1U : 0U);
        if (refusal) {
            EXPECT_EQ(reports_[0].type, CriticalErrorType::UPDATE_DOWNLOAD_FAILED);
            EXPECT_EQ(reports_[0].context["error_type"], c.errorType);
            EXPECT_EQ(reports_[0].context["consecutive_failures"], "1");
        }
    }
}

TEST_F(UpdateManagerTest, FromTheThirdConsecutiveFailedCheckOnEachIsReported) {
    auto updates = manager("missing");
    QSignalSpy failed(updates.get(), &UpdateManager::updateError);
    for (int attempt = 1; attempt <= 4; ++attempt) {
        updates->checkForUpdates(true);
        ASSERT_TRUE(failed.wait(30000));
        EXPECT_TRUE(
            failed.last().at(0).toString().startsWith("Fetching releases.missing.json failed: StatusCode(404)"));
        EXPECT_EQ(reports_.size(), attempt < 3 ? 0U : static_cast<size_t>(attempt - 2)) << attempt;
    }
    EXPECT_EQ(reports_.back().type, CriticalErrorType::UPDATE_CHECK_FAILED);
    EXPECT_EQ(reports_.back().context["consecutive_failures"], "4");
    EXPECT_EQ(reports_.back().context["error_type"], "http_error");
    EXPECT_EQ(reports_.back().context["is_background_check"], "yes");
    EXPECT_TRUE(reports_.back().message.startsWith("Update check failed 4 times consecutively: "));
}

TEST_F(UpdateManagerTest, ASecondCheckWhileOneRunsIsAnsweredWithoutAnotherRequest) {
    auto updates = manager(UpdateFeedLab::kChannel);
    QSignalSpy inProgress(updates.get(), &UpdateManager::updateCheckInProgress);
    QSignalSpy available(updates.get(), &UpdateManager::updateAvailable);
    updates->checkForUpdates(false);
    updates->checkForUpdates(false);
    EXPECT_EQ(inProgress.count(), 1);
    ASSERT_TRUE(available.wait(30000));
    // With an update known, a check requested meanwhile is answered with it.
    updates->checkForUpdates(false);
    updates->checkForUpdates(true);
    ASSERT_GE(available.count(), 2);
    EXPECT_EQ(available.at(1).at(0).toString(), "2.0.1");
    EXPECT_TRUE(available.at(1).at(2).toBool());
    ASSERT_TRUE(available.wait(30000));
}

// A feed that lists the package but never sends it: the download holds the lock until its time-out.
TEST_F(UpdateManagerTest, ACheckThatGivesUpWaitingBehindADownloadStillAnswers) {
    StallingUpdateServer stalling(UpdatePackageLab::readFile(lab_->feedPath()));
    ASSERT_TRUE(stalling.listen());
    auto updates = manager(UpdateFeedLab::kChannel, stalling.base(), 200, {30000, 3000, 8388608});
    QSignalSpy available(updates.get(), &UpdateManager::updateAvailable);
    QSignalSpy failed(updates.get(), &UpdateManager::updateError);
    updates->checkForUpdates(false);
    ASSERT_TRUE(available.wait(30000));
    updates->downloadUpdate();
    QTest::qWait(300);  // the download holds the lock
    updates->checkForUpdates(false);
    ASSERT_TRUE(available.wait(2500));
    EXPECT_EQ(available.last().at(0).toString(), "2.0.1");
    EXPECT_TRUE(failed.isEmpty());
    ASSERT_TRUE(failed.wait(10000));
    EXPECT_EQ(failed.last().at(0).toString(),
              QStringLiteral("Downloading %1 failed: no data for too long").arg(UpdateFeedLab::kPackageName));
    EXPECT_TRUE(packages().isEmpty());
}

TEST_F(UpdateManagerTest, TheAutomaticCheckRunsAtOnceAndEvery240MinutesUntilStopped) {
    constexpr qint64 kInterval = 240 * 60000;
    auto clock = std::make_shared<FakeLinkClock>();
    auto updates = manager(UpdateFeedLab::kChannel, {}, 60000, {}, clock);
    QSignalSpy available(updates.get(), &UpdateManager::updateAvailable);
    updates->startAutoCheck(240);
    ASSERT_TRUE(available.wait(30000));
    EXPECT_TRUE(available.at(0).at(2).toBool());
    clock->advance(kInterval - 1);
    QTest::qWait(300);
    EXPECT_EQ(available.count(), 1);
    clock->advance(1);
    ASSERT_TRUE(available.wait(30000));
    EXPECT_EQ(available.count(), 2);
    updates->stopAutoCheck();
    clock->advance(kInterval);
    QTest::qWait(300);
    EXPECT_EQ(available.count(), 2);
}

TEST_F(UpdateManagerTest, ApplyingHandsTheDownloadedPackageToTheUpdaterAndQuits) {
    for (const bool starts : {true, false}) {
        SCOPED_TRACE(starts ? "the updater starts" : "the updater cannot be started");
        updaterRuns_.clear();
        quits_ = 0;
        updaterStarts_ = starts;
        auto updates = manager(UpdateFeedLab::kChannel);
        QSignalSpy failed(updates.get(), &UpdateManager::updateError);
        updates->applyUpdate();
        ASSERT_EQ(failed.count(), 1);
        EXPECT_EQ(failed.at(0).at(0).toString(), "No update downloaded to apply");

        QSignalSpy available(updates.get(), &UpdateManager::updateAvailable);
        QSignalSpy downloaded(updates.get(), &UpdateManager::updateDownloaded);
        QSignalSpy applying(updates.get(), &UpdateManager::updateApplying);
        updates->checkForUpdates(false);
        ASSERT_TRUE(available.wait(30000));
        updates->downloadUpdate();
        ASSERT_TRUE(downloaded.wait(60000));
        updates->applyUpdate();
        EXPECT_EQ(applying.count(), 1);
        EXPECT_TRUE(updaterRuns_.isEmpty());  // not before the dialog could show it
        if (starts) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return quits_ == 1; }, 5000));
        } else {
            ASSERT_TRUE(failed.wait(5000));
            EXPECT_TRUE(failed.last().at(0).toString().startsWith("Could not start the updater"));
            QTest::qWait(200);
            EXPECT_EQ(quits_, 0);
        }
        ASSERT_EQ(updaterRuns_.size(), 1);
        EXPECT_EQ(
            updaterRuns_[0],
            (QStringList{install_.filePath("Update"), "--apply", updates->downloadedPackagePath(), "--version", "2.0.1",
                         "--wait-pid", QString::number(QCoreApplication::applicationPid()), "--wait-start",
                         QString::number(*Os::ProcessIdentity::startTime(QCoreApplication::applicationPid()))}));
        QDir(install_.filePath("packages")).removeRecursively();
    }
}

TEST_F(UpdateManagerTest, ChecksDownloadsAndInstallsAreReportedToAnalytics) {
    updaterStarts_ = false;
    auto updates = manager(UpdateFeedLab::kChannel);
    QSignalSpy available(updates.get(), &UpdateManager::updateAvailable);
    QSignalSpy downloaded(updates.get(), &UpdateManager::updateDownloaded);
    QSignalSpy failed(updates.get(), &UpdateManager::updateError);
    QObject::connect(updates.get(), &UpdateManager::updateApplying, [this] { analytics_->events << "applying"; });
    updates->checkForUpdates(false);
    ASSERT_TRUE(available.wait(30000));
    updates->downloadUpdate();
    ASSERT_TRUE(downloaded.wait(60000));
    updates->applyUpdate();
    ASSERT_TRUE(failed.wait(5000));
    auto missing = manager("missing");
    QSignalSpy checkFailed(missing.get(), &UpdateManager::updateError);
    missing->checkForUpdates(true);
    ASSERT_TRUE(checkFailed.wait(30000));

    EXPECT_EQ(analytics_->events.join('\n').toStdString(),
              (QStringList{"check started: manual settings_button", "available: 2.0.1 0 manual 2.0.0",
                           "download started: 2.0.1 update_dialog", "download completed: 2.0.1 -1", "applying",
                           "install started: 2.0.1 ready_to_install", "failed: 2.0.1 install Could not start",
                           "check started: automatic auto_timer",
                           "failed: unknown check Fetching releases.missing.json failed:"})
                  .join('\n')
                  .toStdString());
    ASSERT_EQ(analytics_->durations.size(), 1);
    EXPECT_GE(analytics_->durations[0], 0);
}

// The apply step never waits: with a check under way it refuses, and that refusal is no failed install.
TEST_F(UpdateManagerTest, InstallingWhileACheckRunsIsRefusedWithoutAFailedInstallReport) {
    IsolatedAppEnvironment environment;
    StallingUpdateServer stalling(UpdatePackageLab::readFile(lab_->feedPath()),
                                  UpdatePackageLab::readFile(lab_->packagePath()));
    stalling.sendPackageWhole();
    ASSERT_TRUE(stalling.listen());
    auto updates = manager(UpdateFeedLab::kChannel, stalling.base(), 60000, {2000, 60000, 8388608});
    QSignalSpy available(updates.get(), &UpdateManager::updateAvailable);
    QSignalSpy downloaded(updates.get(), &UpdateManager::updateDownloaded);
    QSignalSpy failed(updates.get(), &UpdateManager::updateError);
    updates->checkForUpdates(false);
    ASSERT_TRUE(available.wait(30000));
    updates->downloadUpdate();
    ASSERT_TRUE(downloaded.wait(60000));
    stalling.stopAnsweringForTheFeed();
    updates->checkForUpdates(true);
    updates->applyUpdate();
    ASSERT_TRUE(failed.wait(1500));
    EXPECT_EQ(failed.last().at(0).toString(), "An update check is still running. Please try again in a moment.");
    EXPECT_EQ(environment.countInLog("Executing Velopack update..."), 1);
    EXPECT_EQ(environment.countInLog("Velopack busy with a background operation - cannot apply update yet"), 1);
    EXPECT_TRUE(updaterRuns_.isEmpty());
    EXPECT_EQ(analytics_->events.filter("failed:").join('\n').toStdString(), "");
    EXPECT_EQ(analytics_->events.last().toStdString(), "install started: 2.0.1 ready_to_install");
}

// Where a check looked, and what a failed status may mean, go to the log for whoever reads it.
TEST_F(UpdateManagerTest, AFailedCheckLogsWhereItLookedAndWhatItsStatusMayMean) {
    {
        IsolatedAppEnvironment environment;
        const QUrl builtIn = DeploymentSettings::builtInDefaults().updateFeedUrl();
        auto updates = manager(UpdateFeedLab::kChannel, builtIn.toString());
        EXPECT_EQ(environment.countInLog("Using default update URL: " + builtIn.toString()), 1);
    }
    const struct {
        int status;
        QStringList logged;
        QStringList notLogged;
    } cases[] = {
        {403,
         {"HTTP 403 Forbidden - Possible causes:", "  1. S3 bucket permissions changed",
          "  4. IP address may be blocked by S3/CDN",
          "Please try the curl command above to diagnose the issue"},
         {"HTTP Error detected"}},
        {404, {"HTTP Error detected - check network connectivity and URL accessibility"}, {"HTTP 403 Forbidden"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        IsolatedAppEnvironment environment;
        CannedHttpServer canned;
        canned.answer(c.status, "text/plain", "no");
        const QString base = QStringLiteral("http://127.0.0.1:%1/feed").arg(canned.port());
        auto updates = manager(UpdateFeedLab::kChannel, base);
        QSignalSpy failed(updates.get(), &UpdateManager::updateError);
        updates->checkForUpdates(false);
        ASSERT_TRUE(failed.wait(30000));
        QStringList logged{"Using default update URL: " + base,
                           "Update URL: " + base,
                           "Channel: linux-release",
                           "Current version: 2.0.0",
                           "Platform: Linux",
                           "Equivalent curl command:",
                           "  curl -v -A 'Quillmere/2.0.0' '" + base + "/releases.linux-release.json'"};
        for (const QString& line : logged + c.logged) EXPECT_EQ(environment.countInLog(line), 1) << line.toStdString();
        for (const QString& line : c.notLogged) EXPECT_EQ(environment.countInLog(line), 0) << line.toStdString();
        // The update code's lines name no source file and line.
        EXPECT_EQ(environment.countInLog("UpdateManager.cpp:"), 0);
        EXPECT_EQ(environment.countInLog("UpdateFeedSource.cpp:"), 0);
    }
    // A package the feed lists but the server no longer has.
    IsolatedAppEnvironment environment;
    UpdateAsset vanishing = lab_->listedAsset();
    lab_->publish("vanishing", "vanishing.zip", UpdatePackageLab::readFile(lab_->packagePath()), vanishing);
    ASSERT_TRUE(QFile::remove(lab_->folder() + "/vanishing.zip"));
    auto updates = manager("vanishing");
    QSignalSpy available(updates.get(), &UpdateManager::updateAvailable);
    QSignalSpy failed(updates.get(), &UpdateManager::updateError);
    updates->checkForUpdates(false);
    ASSERT_TRUE(available.wait(30000));
    updates->downloadUpdate();
    ASSERT_TRUE(failed.wait(30000));
    EXPECT_TRUE(failed.last().at(0).toString().contains("StatusCode(404)")) << failed.last().at(0).toString().toStdString();
    EXPECT_EQ(environment.countInLog("Update URL: " + lab_->feedBase()), 2);
    EXPECT_EQ(environment.countInLog("HTTP Error - check network connectivity and S3 bucket access"), 1);
}

// A program that quit in the middle of a download leaves its partial file; the next start removes it.
TEST_F(UpdateManagerTest, AStartRemovesBrokenDownloadsAndKeepsPackages) {
    ASSERT_TRUE(QDir().mkpath(install_.filePath("packages")));
    const QString partial = QString(UpdateFeedLab::kPackageName) + ".partial";
    ASSERT_TRUE(UpdatePackageLab::writeFile(install_.filePath("packages/") + partial, "half"));
    ASSERT_TRUE(UpdatePackageLab::writeFile(install_.filePath("packages/") + UpdateFeedLab::kPackageName, "whole"));
    auto updates = manager(UpdateFeedLab::kChannel);
    EXPECT_EQ(packages(), QStringList{UpdateFeedLab::kPackageName});
}

TEST_F(UpdateManagerTest, AProgramNotRunFromAnInstallIsNotUpdated) {
    UpdateManager::Options options;
    options.feedUrl = QUrl(lab_->feedBase());
    options.channel = UpdateFeedLab::kChannel;
    UpdateManager updates(options);
    EXPECT_FALSE(updates.isInitialized());
    QSignalSpy failed(&updates, &UpdateManager::updateError);
    updates.checkForUpdates(false);
    updates.downloadUpdate();
    ASSERT_EQ(failed.count(), 2);
    EXPECT_TRUE(failed.at(0).at(0).toString().startsWith("Updates are not available in development builds."));
    EXPECT_EQ(failed.at(1).at(0).toString(), "UpdateManager not initialized");
}

// A deployment feed nobody answers at: a check that finds anything read the environment's feed.
constexpr const char* kUnansweredFeed = "https://127.0.0.1:9/unused";

// The environment's feed replaces the deployment's, whatever it names; without it the deployment's is the default.
TEST_F(UpdateManagerTest, TheEnvironmentsFeedReplacesTheDeploymentsAndTheLogSaysWhich) {
    const struct {
        const char* name;
        QString variable;
        QString deploymentFeed;
        QString logged;
    } cases[] = {
        {"unset", {}, lab_->feedBase(), "Using default update URL: " + lab_->feedBase()},
        {"a web address", lab_->feedBase(), kUnansweredFeed,
         "Using custom update URL from environment: " + lab_->feedBase()},
        {"a folder", lab_->folder(), kUnansweredFeed, "Using custom update URL from environment: " + lab_->folder()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedAppEnvironment environment;
        if (!c.variable.isEmpty()) environment.setEnvironment(UpdateManager::kFeedUrlVariable, c.variable.toUtf8());
        auto updates = manager(UpdateFeedLab::kChannel, c.deploymentFeed);
        EXPECT_EQ(environment.countInLog(c.logged), 1);
        EXPECT_EQ(environment.countInLog("Using default update URL"), c.variable.isEmpty() ? 1 : 0);
        QSignalSpy available(updates.get(), &UpdateManager::updateAvailable);
        updates->checkForUpdates(false);
        ASSERT_TRUE(available.wait(30000));
        EXPECT_EQ(available.at(0).at(0).toString(), UpdateFeedLab::kVersion);
    }
}

// A folder on this computer is a feed like the web's: its newest package is offered, and a package from it is
// checked against the maker's signature as one downloaded is.
TEST_F(UpdateManagerTest, AFolderFeedOffersItsNewestSignedPackageAndRefusesATamperedOne) {
    QTemporaryDir folder;
    const QString feed = folder.filePath(UpdateRelease::feedFileName(UpdateFeedLab::kChannel));
    const QString newest = "Quillmere-2.0.2-full.zip";
    for (const auto& [program, package] : {std::pair{QUILLMERE_TRIAL_PROGRAM_PATH, "Quillmere-2.0.1-full.zip"},
                                           std::pair{QUILLMERE_NEXT_PROGRAM_PATH, "Quillmere-2.0.2-full.zip"}}) {
        const auto made = UpdatePackageLab::runPackageTool({"--add", program, "--updater", QUILLMERE_UPDATER_PATH,
                                                            "--out", folder.filePath(package), "--feed", feed});
        ASSERT_TRUE(made.succeeded) << made.output.toStdString();
    }
    const struct {
        const char* name;
        QString variable;
        bool tampered;
    } cases[] = {{"signed, the folder as a path", folder.path(), false},
                 {"tampered, the folder as a file URL", QUrl::fromLocalFile(folder.path()).toString(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tampered) {
            // The newest package with one bit of its program changed, a sound archive listed with its own digest:
            // only the maker's signature tells.
            std::vector<ZipEntry> entries = UpdatePackageLab::readPackage(folder.filePath(newest));
            const auto program = std::ranges::find(entries, QString("lib/app/Quillmere"), &ZipEntry::name);
            ASSERT_NE(program, entries.end());
            program->data[program->data.size() - 1] = char(program->data.back() ^ 0x01);
            const QByteArray bytes = buildZip(entries).bytes;
            ASSERT_TRUE(UpdatePackageLab::writeFile(folder.filePath(newest), bytes));
            QJsonObject listing = QJsonDocument::fromJson(UpdatePackageLab::readFile(feed)).object();
            QJsonArray assets = listing["Assets"].toArray();
            for (qsizetype i = 0; i < assets.size(); ++i) {
                QJsonObject entry = assets[i].toObject();
                if (entry["FileName"] != newest) continue;
                entry["SHA256"] =
                    QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
                entry["Size"] = bytes.size();
                assets[i] = entry;
            }
            listing["Assets"] = assets;
            ASSERT_TRUE(UpdatePackageLab::writeFile(feed, QJsonDocument(listing).toJson()));
            QDir(install_.filePath("packages")).removeRecursively();
        }
        IsolatedAppEnvironment environment;
        environment.setEnvironment(UpdateManager::kFeedUrlVariable, c.variable.toUtf8());
        reports_.clear();
        auto updates = manager(UpdateFeedLab::kChannel, kUnansweredFeed);
        ASSERT_TRUE(updates->isInitialized());
        QSignalSpy available(updates.get(), &UpdateManager::updateAvailable);
        updates->checkForUpdates(false);
        ASSERT_TRUE(available.wait(30000));
        EXPECT_EQ(available.at(0).at(0).toString(), "2.0.2");

        QSignalSpy downloaded(updates.get(), &UpdateManager::updateDownloaded);
        QSignalSpy failed(updates.get(), &UpdateManager::updateError);
        updates->downloadUpdate();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !downloaded.isEmpty() || !failed.isEmpty(); }, 60000));
        if (c.tampered) {
            ASSERT_EQ(failed.size(), 1);
            const QString refusal = failed.at(0).at(0).toString();
            EXPECT_TRUE(refusal.startsWith("Update package refused: " + newest + ": ")) << refusal.toStdString();
            EXPECT_TRUE(refusal.contains("differs from its signed list of files")) << refusal.toStdString();
            EXPECT_TRUE(packages().isEmpty());
            ASSERT_EQ(reports_.size(), 1U);
            EXPECT_EQ(reports_[0].context["error_type"], "signature_check_failed");
        } else {
            ASSERT_EQ(downloaded.size(), 1) << failed.value(0).value(0).toString().toStdString();
            EXPECT_EQ(environment.countInLog(newest + " is signed by Ombrel as version 2.0.2"), 1);
            EXPECT_EQ(packages(), QStringList{newest});
        }
    }
}

}  // namespace
