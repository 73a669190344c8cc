#include <gtest/gtest.h>
#include <sys/time.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "IsolatedAppEnvironment.h"
#include "Utils/Logger.h"
#include "Utils/SentryLogUploadManager.h"

namespace {

constexpr int kWaitMs = 20000;

class ManualClock {
public:
    ManualClock() : now(QDateTime::currentDateTime()) {}
    QDateTime read() const {
        std::lock_guard lock(mutex);
        return now;
    }
    void advance(qint64 seconds) {
        std::lock_guard lock(mutex);
        now = now.addSecs(seconds);
    }

private:
    mutable std::mutex mutex;
    QDateTime now;
};

// Records each upload and its package's entries; can refuse uploads or hold them until released.
class FakeUploader : public ICrashReportUploader {
public:
    struct Call {
        CriticalErrorType type;
        QString packagePath;
        QStringList entries;
        QMap<QString, QString> context;
    };

    bool isEnabled() const override { return enabled; }
    bool uploadLogs(CriticalErrorType type, const QString&, const QString& packagePath,
                    const QMap<QString, QString>& context) override {
        const QStringList entries = runForTest({"unzip", "-Z1", packagePath}).split('\n', Qt::SkipEmptyParts);
        std::unique_lock lock(mutex);
        calls.push_back({type, packagePath, entries, context});
        released.wait(lock, [this] { return !holding; });
        return succeed;
    }
    void hold() {
        std::lock_guard lock(mutex);
        holding = true;
    }
    void release() {
        std::lock_guard lock(mutex);
        holding = false;
        released.notify_all();
    }
    std::vector<Call> recordedCalls() {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::atomic<bool> enabled{true};
    std::atomic<bool> succeed{true};

private:
    std::mutex mutex;
    std::condition_variable released;
    bool holding = false;
    std::vector<Call> calls;
};

void setModificationTime(const QString& path, const QDateTime& time) {
    const timeval times[2] = {{static_cast<time_t>(time.toSecsSinceEpoch()), 0},
                              {static_cast<time_t>(time.toSecsSinceEpoch()), 0}};
    ASSERT_EQ(::utimes(path.toLocal8Bit().constData(), times), 0);
}

class SentryLogUploadManagerTest : public ::testing::Test {
protected:
    std::unique_ptr<SentryLogUploadManager> makeManager() {
        auto manager = std::make_unique<SentryLogUploadManager>(uploader, [this] { return clock.read(); });
        QObject::connect(manager.get(), &SentryLogUploadManager::uploadStarted, [this] { ++started; });
        // Counted from the event loop. A signal spy made later is called on the worker after this is queued, so
        // tests wait for their spies too.
        QObject::connect(
            manager.get(), &SentryLogUploadManager::uploadCompleted, &endReceiver, [this] { ++finished; },
            Qt::QueuedConnection);
        QObject::connect(
            manager.get(), &SentryLogUploadManager::uploadFailed, &endReceiver, [this] { ++finished; },
            Qt::QueuedConnection);
        return manager;
    }

    // Reports and, when the report was accepted, waits until its upload has ended.
    bool report(SentryLogUploadManager& manager, CriticalErrorType type) {
        const int startedBefore = started;
        const int finishedBefore = finished;
        manager.reportError(type, QStringLiteral("something failed"), {{"key", "value"}});
        if (started == startedBefore) return false;
        EXPECT_TRUE(QTest::qWaitFor([&] { return finished > finishedBefore; }, kWaitMs));
        return true;
    }

    IsolatedAppEnvironment environment;
    QObject endReceiver;
    ManualClock clock;
    std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

struct ThrottleStep {
    qint64 advanceSeconds;
    int type;
    bool accepted;
    const char* logLine;
};

struct ThrottleScenario {
    const char* name;
    std::vector<ThrottleStep> steps;
};

class SentryLogUploadManagerThrottleTest : public SentryLogUploadManagerTest,
                                           public ::testing::WithParamInterface<ThrottleScenario> {};

TEST_P(SentryLogUploadManagerThrottleTest, AcceptsAndRefusesInOrder) {
    auto manager = makeManager();
    int stepNumber = 0;
    for (const ThrottleStep& step : GetParam().steps) {
        SCOPED_TRACE(++stepNumber);
        clock.advance(step.advanceSeconds);
        EXPECT_EQ(report(*manager, static_cast<CriticalErrorType>(step.type)), step.accepted);
        if (step.logLine) {
            EXPECT_EQ(environment.countInLog(QString::fromLatin1(step.logLine)), 1);
        }
    }
}

std::vector<ThrottleStep> tenDifferentTypesThenOneMore() {
    std::vector<ThrottleStep> steps;
    for (int type = PIPE_BROKEN_AFTER_CONNECT; type <= TUNNEL_ACTIVATION_TIMEOUT; ++type) {
        steps.push_back({300, type, true, nullptr});
    }
    steps.push_back({300, HELPER_CRASH_DETECTED, false, "Global session limit reached (10/10)"});
    steps.push_back({3600, UNKNOWN_CRITICAL_ERROR, false, nullptr});
    return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, SentryLogUploadManagerThrottleTest,
    ::testing::Values(
        ThrottleScenario{"GlobalSessionLimit", tenDifferentTypesThenOneMore()},
        ThrottleScenario{"GlobalCooldown",
                         {{0, PIPE_NOT_CONNECTED, true, nullptr},
                          {100, TUNNEL_CREATION_FAILED, false, "Global cooldown active (200s remaining)"},
                          {200, TUNNEL_CREATION_FAILED, true, nullptr}}},
        ThrottleScenario{
            "HelperCrashFivePerSession",
            {{0, HELPER_CRASH_DETECTED, true, nullptr},
             {300, HELPER_CRASH_DETECTED, true, nullptr},
             {300, HELPER_CRASH_DETECTED, true, nullptr},
             {300, HELPER_CRASH_DETECTED, true, nullptr},
             {300, HELPER_CRASH_DETECTED, true, nullptr},
             {300, HELPER_CRASH_DETECTED, false, "Error type HELPER_CRASH_DETECTED session limit reached (5/5)"}}},
        ThrottleScenario{
            "ServerNatHourlyTwicePerSession",
            {{0, SERVER_NAT_UNAVAILABLE, true, nullptr},
             {1800, SERVER_NAT_UNAVAILABLE, false,
              "Error type SERVER_NAT_UNAVAILABLE cooldown active (1800s remaining)"},
             {1800, SERVER_NAT_UNAVAILABLE, true, nullptr},
             {3600, SERVER_NAT_UNAVAILABLE, false, "Error type SERVER_NAT_UNAVAILABLE session limit reached (2/2)"}}},
        ThrottleScenario{"UnknownTypesShareOneEntry",
                         {{0, 99, true, "SentryLogUploadManager::reportError: UNKNOWN_ERROR_TYPE - something failed"},
                          {300, -5, false, "Error type UNKNOWN_ERROR_TYPE cooldown active (1500s remaining)"},
                          {1500, 1000, true, nullptr},
                          {1800, 99, false, "Error type UNKNOWN_ERROR_TYPE session limit reached (2/2)"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SentryLogUploadManagerTest, FirstUploadCarriesTheLastDayOfLogsAndRemovesThePackage) {
    const QString helperLogs = environment.root() + "/helper-logs";
    for (const char* name : {"quillmere_helper_old.log", "quillmere_helper_new.log"}) {
        QFile file(helperLogs + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("line\n");
    }
    setModificationTime(helperLogs + "/quillmere_helper_old.log", clock.read().addDays(-2));
    auto manager = makeManager();

    ASSERT_TRUE(report(*manager, PIPE_INVALID_MESSAGE));

    const auto calls = uploader->recordedCalls();
    ASSERT_EQ(calls.size(), 1u);
    QStringList entries = calls[0].entries;
    entries.sort();
    const QString currentLog = QFileInfo(Logger::getCurrentLogFilePath()).fileName();
    QStringList expected{"./", "./" + currentLog, "./quillmere_helper_new.log"};
    expected.sort();
    EXPECT_EQ(entries, expected);
    EXPECT_TRUE(calls[0].packagePath.contains("quillmere_logs_PIPE_INVALID_MESSAGE_"));
    EXPECT_FALSE(QFileInfo::exists(calls[0].packagePath));
}

TEST_F(SentryLogUploadManagerTest, ReportsNameTheSignedInUserUntilItIsCleared) {
    auto manager = makeManager();
    manager->setUser("user-1", "ada@lab.test", "");
    ASSERT_TRUE(manager->forceUpload(PIPE_INVALID_MESSAGE, "first"));
    manager->setUser("", "", "");
    ASSERT_TRUE(manager->forceUpload(PIPE_INVALID_MESSAGE, "second"));

    const auto calls = uploader->recordedCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].context.value("user.id"), "user-1");
    EXPECT_EQ(calls[0].context.value("user.email"), "ada@lab.test");
    EXPECT_FALSE(calls[0].context.contains("user.username")) << "an empty name is left out";
    EXPECT_EQ(calls[0].context.value("forced"), "true") << "the report's own context stays";
    EXPECT_FALSE(calls[1].context.contains("user.id"));
}

TEST_F(SentryLogUploadManagerTest, StateIsKeptInSettingsAcrossRestarts) {
    const QDateTime firstUpload = clock.read();
    {
        auto manager = makeManager();
        ASSERT_TRUE(report(*manager, PIPE_INVALID_MESSAGE));
        clock.advance(1800);
        ASSERT_TRUE(report(*manager, PIPE_INVALID_MESSAGE));
    }
    const QDateTime secondUpload = clock.read();
    QSettings settings(QStringLiteral("Ombrel"), QStringLiteral("Quillmere"));
    EXPECT_EQ(settings.value("SentryLogUpload/lastUploadTime").toDateTime(), secondUpload);
    EXPECT_EQ(settings.value("SentryLogUpload/errorTypeLastUpload/PIPE_INVALID_MESSAGE").toDateTime(), secondUpload);
    EXPECT_NE(firstUpload, secondUpload);

    auto restarted = makeManager();
    clock.advance(600);
    EXPECT_FALSE(report(*restarted, PIPE_INVALID_MESSAGE));
    EXPECT_EQ(environment.countInLog("Error type PIPE_INVALID_MESSAGE cooldown active (1200s remaining)"), 1);
    clock.advance(1200);
    EXPECT_TRUE(report(*restarted, PIPE_INVALID_MESSAGE)) << "the session count starts again at zero";
}

TEST_F(SentryLogUploadManagerTest, FailedUploadChangesNoCounterAndStillRemovesThePackage) {
    uploader->succeed = false;
    auto manager = makeManager();
    QSignalSpy completed(manager.get(), &SentryLogUploadManager::uploadCompleted);

    ASSERT_TRUE(report(*manager, PIPE_INVALID_MESSAGE));
    ASSERT_TRUE(QTest::qWaitFor([&] { return completed.count() == 1; }, kWaitMs));
    EXPECT_EQ(completed[0][1].toBool(), false);
    EXPECT_FALSE(QFileInfo::exists(uploader->recordedCalls().at(0).packagePath));
    EXPECT_EQ(environment.countInLog("SentryLogUploadManager: Failed to upload logs for PIPE_INVALID_MESSAGE"), 1);

    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_TRUE(report(*manager, PIPE_INVALID_MESSAGE)) << "attempt " << attempt;
    }
    uploader->succeed = true;
    EXPECT_TRUE(report(*manager, PIPE_INVALID_MESSAGE));
    EXPECT_FALSE(report(*manager, PIPE_INVALID_MESSAGE));
    manager.reset();
    QSettings settings(QStringLiteral("Ombrel"), QStringLiteral("Quillmere"));
    EXPECT_EQ(settings.value("SentryLogUpload/lastUploadTime").toDateTime(), clock.read());
}

TEST_F(SentryLogUploadManagerTest, PackageFailureGivesTheSlotBack) {
    auto manager = makeManager();
    QSignalSpy failed(manager.get(), &SentryLogUploadManager::uploadFailed);
    const QString emptyBin = environment.root() + "/empty-bin";
    QDir().mkpath(emptyBin);
    environment.setEnvironment("PATH", emptyBin.toUtf8());

    ASSERT_TRUE(report(*manager, TUNNEL_CREATION_FAILED));
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.count() == 1; }, kWaitMs));
    EXPECT_EQ(failed[0][1].toString(), QStringLiteral("Failed to create ZIP file"));
    EXPECT_EQ(environment.countInLog("SentryLogUploadManager: Failed to create log package"), 1);
    EXPECT_TRUE(uploader->recordedCalls().empty());
    EXPECT_TRUE(manager->isUploadAllowed(TUNNEL_CREATION_FAILED));
}

TEST_F(SentryLogUploadManagerTest, BurstFromManyThreadsPassesTheLimitsOnce) {
    auto manager = makeManager();
    for (const bool uploadSucceeds : {false, true}) {
        SCOPED_TRACE(uploadSucceeds);
        uploader->succeed = uploadSucceeds;
        uploader->hold();
        const int startedBefore = started;
        const int finishedBefore = finished;
        std::vector<std::thread> reporters;
        for (int thread = 0; thread < 8; ++thread) {
            reporters.emplace_back([&] { manager->reportError(TUNNEL_CREATION_FAILED, "burst", {}); });
        }
        for (auto& reporter : reporters) reporter.join();
        EXPECT_EQ(started - startedBefore, 1);
        uploader->release();
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished > finishedBefore; }, kWaitMs));
        EXPECT_EQ(manager->isUploadAllowed(TUNNEL_CREATION_FAILED), !uploadSucceeds);
    }
}

TEST_F(SentryLogUploadManagerTest, WithoutIngestionUrlReportingIsOffAndSaysSoOnce) {
    uploader->enabled = false;
    auto manager = makeManager();
    EXPECT_FALSE(report(*manager, PIPE_NOT_CONNECTED));
    EXPECT_FALSE(report(*manager, TUNNEL_CREATION_FAILED));
    EXPECT_EQ(environment.countInLog("SentryLogUploadManager: Crash reports are off: no ingestion URL is set"), 1);
    EXPECT_TRUE(uploader->recordedCalls().empty());
}

TEST_F(SentryLogUploadManagerTest, ForcedUploadBypassesTheLimits) {
    auto manager = makeManager();
    ASSERT_TRUE(report(*manager, PIPE_NOT_CONNECTED));
    EXPECT_TRUE(manager->forceUpload(PIPE_NOT_CONNECTED, "forced"));
    EXPECT_EQ(uploader->recordedCalls().size(), 2u);
}

}  // namespace
