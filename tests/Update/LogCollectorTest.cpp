#include <gtest/gtest.h>
#include <sys/time.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "IsolatedAppEnvironment.h"
#include "Update/LogCollector.h"
#include "Utils/Logger.h"

namespace {

constexpr auto kOwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOwnerGroupOtherBits =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
    QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther |
    QFileDevice::ExeOther;
const QString kPresharedKey = QStringLiteral("0b3a1f1c2d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8");

class LogCollectorTest : public ::testing::Test {
protected:
    QString writeFile(const QString& relativePath, const QByteArray& content = "line\n") {
        const QString path = environment.root() + "/" + relativePath;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }
    static void setModificationTime(const QString& path, const QDateTime& time) {
        const timeval times[2] = {{static_cast<time_t>(time.toSecsSinceEpoch()), 0},
                                  {static_cast<time_t>(time.toSecsSinceEpoch()), 0}};
        ASSERT_EQ(::utimes(path.toLocal8Bit().constData(), times), 0);
    }
    QStringList temporaryEntries() const {
        return QDir(QDir::tempPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    IsolatedAppEnvironment environment;
};

TEST_F(LogCollectorTest, CollectsByModificationTimeAndAlwaysTheCurrentLog) {
    const QString oldLog = writeFile("helper-logs/quillmere_helper_old.log");
    const QString newLog = writeFile("helper-logs/quillmere_helper_new.log");
    const QDateTime since = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 3600);
    setModificationTime(oldLog, since.addSecs(-1));
    setModificationTime(newLog, since);
    const QString current = Logger::getCurrentLogFilePath();

    EXPECT_EQ(LogCollector::collectLogFiles(QDateTime()), Logger::getLogFiles());
    const QStringList recent = LogCollector::collectLogFiles(since);
    EXPECT_TRUE(recent.contains(newLog)) << "a file changed exactly at the start time counts";
    EXPECT_FALSE(recent.contains(oldLog));
    EXPECT_EQ(recent.count(current), 1);
    EXPECT_EQ(LogCollector::collectLogFiles(QDateTime::currentDateTime().addDays(1)), QStringList{current});
}

TEST_F(LogCollectorTest, ClashingNamesGetNumberedCopies) {
    const QString target = environment.root() + "/copies";
    QDir().mkpath(target);
    const QStringList files{writeFile("a/app.log", "1"), writeFile("b/app.log", "2"),
                            writeFile("c/app.log", "3"), writeFile("a/README", "4"),
                            writeFile("b/README", "5"),  environment.root() + "/missing.log"};

    EXPECT_TRUE(LogCollector::copyLogFilesTo(files, target));

    QStringList copied = QDir(target).entryList(QDir::Files);
    copied.sort();
    EXPECT_EQ(copied, QStringList({"README", "README_2", "app.log", "app_2.log", "app_3.log"}));
    EXPECT_EQ(environment.countInLog("LogCollector: Log file does not exist: " + environment.root() + "/missing.log"),
              1);
    EXPECT_FALSE(LogCollector::copyLogFilesTo({environment.root() + "/missing.log"}, target));
}

TEST_F(LogCollectorTest, PackageHoldsRedactedCopiesWithoutKeyFiles) {
    const QString conf = writeFile("logs/tunnel.log", "PresharedKey = " + kPresharedKey.toLatin1() + "\nok\n");
    const QString keyFile = writeFile("keys/vpn_private_key_a.key", "private key material");
    const QString plain = writeFile("logs/plain.log", "nothing secret\n");

    const QString archive = LogCollector::createLogPackage({conf, keyFile, plain}, "PIPE_NOT_CONNECTED");

    ASSERT_FALSE(archive.isEmpty());
    EXPECT_EQ(QFileInfo(archive).absolutePath(), QDir::tempPath());
    EXPECT_TRUE(QRegularExpression("^quillmere_logs_PIPE_NOT_CONNECTED_\\d{8}_\\d{6}\\.zip$")
                    .match(QFileInfo(archive).fileName())
                    .hasMatch());
    EXPECT_EQ(QFileInfo(archive).permissions() & kOwnerGroupOtherBits, kOwnerOnlyFile);
    QStringList entries = runForTest({"unzip", "-Z1", archive}).split('\n', Qt::SkipEmptyParts);
    entries.sort();
    EXPECT_EQ(entries, QStringList({"./", "./plain.log", "./tunnel.log"}));
    const QString packed = runForTest({"unzip", "-p", archive});
    EXPECT_FALSE(packed.contains(kPresharedKey));
    EXPECT_FALSE(packed.contains("private key material"));
    EXPECT_TRUE(packed.contains("nothing secret"));
    EXPECT_EQ(environment.countInLog("LogCollector: Created log package: " + archive + " (3 files)"), 1);

    LogCollector::cleanupLogPackage(archive);
    EXPECT_FALSE(QFileInfo::exists(archive));
    EXPECT_EQ(environment.countInLog("LogCollector: Cleaned up log package: " + archive), 1);
    EXPECT_TRUE(temporaryEntries().isEmpty()) << temporaryEntries().join(' ').toStdString();
}

TEST_F(LogCollectorTest, FailuresLeaveNoFolderBehind) {
    struct FailureCase {
        const char* name;
        QStringList files;
        const char* pathValue;
        const char* logLine;
    };
    const QString emptyBin = environment.root() + "/empty-bin";
    QDir().mkpath(emptyBin);
    const FailureCase cases[] = {
        {"no files", {}, nullptr, "LogCollector::createLogPackage: No log files to package"},
        {"every file vanished",
         {environment.root() + "/gone.log"},
         nullptr,
         "LogCollector::createLogPackage: Could not copy any log file to the temp directory"},
        {"archiver missing",
         {writeFile("logs/a.log")},
         "empty-bin",
         "LogCollector: bsdtar process timed out or failed to start"},
    };
    const QByteArray originalPath = qgetenv("PATH");
    for (const FailureCase& failure : cases) {
        SCOPED_TRACE(failure.name);
        if (failure.pathValue) qputenv("PATH", (environment.root() + "/" + failure.pathValue).toUtf8());
        EXPECT_TRUE(LogCollector::createLogPackage(failure.files, "PIPE_NOT_CONNECTED").isEmpty());
        qputenv("PATH", originalPath);
        EXPECT_EQ(environment.countInLog(QString::fromLatin1(failure.logLine)), 1);
        EXPECT_TRUE(temporaryEntries().isEmpty()) << temporaryEntries().join(' ').toStdString();
    }
}

TEST_F(LogCollectorTest, NeverWritesThroughAPlantedLink) {
    const QString victim = writeFile("victim.txt", "precious");
    const QDateTime now = QDateTime::currentDateTime();
    for (int second = 0; second < 5; ++second) {
        const QString name = QStringLiteral("quillmere_logs_PIPE_NOT_CONNECTED_%1.zip")
                                 .arg(now.addSecs(second).toString("yyyyMMdd_HHmmss"));
        ASSERT_TRUE(QFile::link(victim, QDir::temp().filePath(name)));
    }
    EXPECT_TRUE(LogCollector::createLogPackage({writeFile("logs/a.log")}, "PIPE_NOT_CONNECTED").isEmpty());
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "precious");
}

TEST_F(LogCollectorTest, CleanupIgnoresEmptyAndMissingPaths) {
    LogCollector::cleanupLogPackage(QString());
    LogCollector::cleanupLogPackage(environment.root() + "/missing.zip");
    EXPECT_EQ(environment.countInLog("LogCollector: Cleaned up"), 0);
    EXPECT_EQ(environment.countInLog("LogCollector: Failed to clean up"), 0);
    EXPECT_FALSE(LogCollector::fileModificationTime(environment.root() + "/missing.zip").isValid());
}

}  // namespace
