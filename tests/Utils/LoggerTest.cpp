#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>
#include <optional>
#include <string>
#include <vector>

#include "IsolatedAppEnvironment.h"
#include "Os/ProcessIdentity.h"
#include "SampleSecrets.h"
#include "SyslogCapture.h"
#include "Utils/LogFileRotation.h"
#include "Utils/Logger.h"
#include "support/Nobody.h"
#include "support/ReadFileBytes.h"

namespace {

const QString kTime = QStringLiteral(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");

QString readText(const QString& path) { return QString::fromUtf8(QuillmereTest::readFileBytes(path)); }

QStringList linesOf(const QString& text) { return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

bool matchesWhole(const QString& text, const QString& pattern) {
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}

void setFileTime(const QString& path, const QDateTime& time) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
}

void createFile(const QString& path, const QDateTime& time) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    setFileTime(path, time);
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { environment.emplace(); }
    void TearDown() override { environment.reset(); }

    // Starts a new session, so that settings read at initialisation take effect.
    void restartLogger() {
        Logger::shutdown();
        Logger::initialize(false);
    }

    QString currentLog() const { return readText(Logger::getCurrentLogFilePath()); }

    std::optional<IsolatedAppEnvironment> environment;
};

TEST_F(LoggerTest, SessionFileIsNamedAndStartsWithBannerThenInitialisationLine) {
    const QString path = Logger::getCurrentLogFilePath();
    const QString expectedDirectory = environment->root() + QStringLiteral("/data/Ombrel/Quillmere/logs");
    EXPECT_EQ(Logger::getLogDirectory(), expectedDirectory);
    EXPECT_TRUE(matchesWhole(path, QRegularExpression::escape(expectedDirectory) +
                                       QStringLiteral(R"(/quillmere_main_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_\S+_)") +
                                       QString::number(QCoreApplication::applicationPid()) +
                                       QStringLiteral(R"(_\d+\.log)")))
        << path.toStdString();

    const QString banner =
        QStringLiteral("\n\n=== NEW SESSION: ") + kTime + QStringLiteral(" ===\n") +
        QStringLiteral("Application Version: 1\\.2\\.3\nProcess Type: main\nProcess ID: ") +
        QString::number(QCoreApplication::applicationPid()) + QStringLiteral("\nOS: ") +
        QRegularExpression::escape(QSysInfo::prettyProductName()) + QStringLiteral(" \\(") +
        QRegularExpression::escape(QSysInfo::kernelVersion()) + QStringLiteral("\\)\n") +
        QStringLiteral("CPU Architecture: ") + QRegularExpression::escape(QSysInfo::currentCpuArchitecture()) +
        QStringLiteral("\n\n") + QStringLiteral(R"(\[)") + kTime +
        QStringLiteral(R"(\.\d{3}\] \[INFO\] \[MainThread\] \[Logger:139\] Logging system initialized\n)");
    EXPECT_TRUE(matchesWhole(currentLog(), banner)) << currentLog().toStdString();

    Logger::shutdown();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\n=== SESSION END: ") + kTime + QStringLiteral(" ===\n\n$"))
                    .match(currentLog())
                    .hasMatch());
}

TEST_F(LoggerTest, LinesFollowTheLayoutAndKeepPercentSignsLiterally) {
    struct Case {
        const char* name;
        int level;
        QString message;
        QString sourceFile;
        int line;
        QString expectedTail;
    };
    const Case cases[] = {
        {"directories dropped", Logger::Info, QStringLiteral("hello"), QStringLiteral("/src/WireGuard/Foo.cpp"), 12,
         QStringLiteral("] [INFO] [MainThread] [Foo.cpp:12] hello")},
        {"no source file", Logger::Debug, QStringLiteral("short"), QString(), 99,
         QStringLiteral("] [DEBUG] [MainThread] short")},
        {"unknown level", 9, QStringLiteral("odd"), QStringLiteral("a.cpp"), 1,
         QStringLiteral("] [UNKNOWN] [MainThread] [a.cpp:1] odd")},
        {"placeholders are text", Logger::Info, QStringLiteral("100%1 %2"), QStringLiteral("x%6.cpp"), 3,
         QStringLiteral("] [INFO] [MainThread] [x%6.cpp:3] 100%1 %2")},
    };
    ::testing::internal::CaptureStderr();
    for (const Case& testCase : cases)
        Logger::write(testCase.level, testCase.message, testCase.sourceFile, testCase.line);
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().empty()) << "only warnings and above are echoed";

    const QStringList lines = linesOf(currentLog());
    ASSERT_GE(lines.size(), static_cast<qsizetype>(std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const QString& line =
            lines[lines.size() - static_cast<qsizetype>(std::size(cases)) + static_cast<qsizetype>(i)];
        EXPECT_TRUE(matchesWhole(line, QStringLiteral(R"(\[)") + kTime + QStringLiteral(R"(\.\d{3}\] .*)")))
            << line.toStdString();
        EXPECT_TRUE(line.endsWith(cases[i].expectedTail)) << line.toStdString();
    }
}

TEST_F(LoggerTest, WorkerThreadsCarryTheirPaddedOperatingSystemThreadId) {
    std::uint32_t workerId = 0;
    QThread* worker = QThread::create([&] {
        workerId = Os::ProcessIdentity::currentThreadId();
        Logger::info(QStringLiteral("from worker"), QString(), 0);
    });
    worker->start();
    worker->wait();
    delete worker;
    const QString label = QStringLiteral("[0x%1] from worker").arg(workerId, 16, 16, QLatin1Char('0'));
    EXPECT_TRUE(currentLog().contains(label)) << currentLog().toStdString();
    EXPECT_EQ(label.size(), QStringLiteral("[0x] from worker").size() + 16);
}

TEST_F(LoggerTest, RotatesOnlyPastTenMebibytesIntoAFileWithoutBanner) {
    const QString firstPath = Logger::getCurrentLogFilePath();
    ASSERT_TRUE(QFile::resize(firstPath, static_cast<qint64>(LogFileRotation::kRotateAboveBytes)));
    Logger::info(QStringLiteral("still the first file"), QString(), 0);
    EXPECT_EQ(Logger::getCurrentLogFilePath(), firstPath);
    Logger::info(QStringLiteral("first line of the second file"), QString(), 0);

    const QString secondPath = Logger::getCurrentLogFilePath();
    ASSERT_NE(secondPath, firstPath);
    const int firstSequence =
        QRegularExpression(QStringLiteral(R"(_(\d+)\.log$)")).match(firstPath).captured(1).toInt();
    EXPECT_TRUE(secondPath.endsWith(QStringLiteral("_%1.log").arg(firstSequence + 1))) << secondPath.toStdString();
    EXPECT_TRUE(readText(firstPath).endsWith(QStringLiteral("] [INFO] [MainThread] still the first file\n")));
    const QStringList secondLines = linesOf(readText(secondPath));
    ASSERT_EQ(secondLines.size(), 1);
    EXPECT_TRUE(secondLines[0].endsWith(QStringLiteral("] [INFO] [MainThread] first line of the second file")));
}

TEST_F(LoggerTest, RotationKeepsTheNewest29ProgramFilesAndLeavesHelperFilesAlone) {
    const QString directory = Logger::getLogDirectory();
    const QDateTime past = QDateTime::currentDateTime().addSecs(-3600);
    for (int i = 0; i < 40; ++i) {
        createFile(directory + QStringLiteral("/quillmere_main_2026-01-01_00-00-00_UTC_1_%1.log").arg(i),
                   past.addSecs(i));
    }
    const QString helperFile = directory + QStringLiteral("/quillmere_helper_2026-01-01_00-00-00_1_1.log");
    createFile(helperFile, past.addDays(-1));
    const QString rotatedPath = Logger::getCurrentLogFilePath();
    ASSERT_TRUE(QFile::resize(rotatedPath, static_cast<qint64>(LogFileRotation::kRotateAboveBytes) + 1));
    Logger::info(QStringLiteral("after rotation"), QString(), 0);

    const QDir dir(directory);
    EXPECT_EQ(dir.entryList({QStringLiteral("quillmere_main_2026-01-01_*.log")}, QDir::Files).size(), 28);
    EXPECT_EQ(dir.entryList({QStringLiteral("quillmere_main_*.log")}, QDir::Files).size(), 30);
    EXPECT_TRUE(QFile::exists(rotatedPath));
    EXPECT_FALSE(QFile::exists(directory + QStringLiteral("/quillmere_main_2026-01-01_00-00-00_UTC_1_11.log")));
    EXPECT_TRUE(QFile::exists(directory + QStringLiteral("/quillmere_main_2026-01-01_00-00-00_UTC_1_12.log")));
    EXPECT_TRUE(QFile::exists(helperFile));
}

TEST_F(LoggerTest, WithoutDebugEchoOnlyWarningsAndAboveReachTheConsole) {
    for (const char* setting : {"0", "true"}) {
        SCOPED_TRACE(setting);
        environment->setEnvironment("QUILLMERE_DEBUG", setting);
        restartLogger();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        Logger::debug(QStringLiteral("debug line"), QString(), 0);
        Logger::info(QStringLiteral("info line"), QString(), 0);
        Logger::warning(QStringLiteral("warning line"), QString(), 0);
        Logger::error(QStringLiteral("error line"), QString(), 0);
        Logger::critical(QStringLiteral("critical line"), QString(), 0);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.find("debug line"), std::string::npos);
        EXPECT_EQ(err.find("info line"), std::string::npos);
        EXPECT_NE(out.find("] [WARNING] [MainThread] warning line\n"), std::string::npos) << out;
        EXPECT_EQ(err.find("warning line"), std::string::npos);
        EXPECT_NE(err.find("] [ERROR] [MainThread] error line\n"), std::string::npos) << err;
        EXPECT_NE(err.find("] [CRITICAL] [MainThread] critical line\n"), std::string::npos) << err;
    }
}

TEST_F(LoggerTest, DebugEchoSendsEveryLevelToTheConsole) {
    environment->setEnvironment("QUILLMERE_DEBUG", "1");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    restartLogger();
    Logger::debug(QStringLiteral("debug line"), QString(), 0);
    Logger::info(QStringLiteral("info line"), QString(), 0);
    Logger::error(QStringLiteral("error line"), QString(), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.empty()) << out;
    for (const char* expected :
         {"] [INFO] [MainThread] [Logger:139] Logging system initialized", "] [DEBUG] [MainThread] debug line",
          "] [INFO] [MainThread] info line", "] [ERROR] [MainThread] error line"}) {
        EXPECT_NE(err.find(expected), std::string::npos) << expected << "\n" << err;
    }

    Logger::shutdown();
    ::testing::internal::CaptureStderr();
    Logger::info(QStringLiteral("after shutdown"), QString(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "after shutdown\n");
}

// Qt's messages, and the program's own qDebug() lines, are the log's lines at their level: the console shows what
// the logger shows of any line, once.
TEST_F(LoggerTest, QtMessagesAreLogLinesAtTheirLevelAndReachTheConsoleOnce) {
    struct Setting {
        const char* debug;
        std::vector<std::string> shown;
        std::vector<std::string> notShown;
    };
    const Setting settings[] = {
        {"0", {"qt warning line", "qt critical line", "[qt.lab] category line"}, {"qt debug line", "qt info line"}},
        {"1", {"qt debug line", "qt info line", "qt warning line", "qt critical line", "[qt.lab] category line"}, {}},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.debug);
        environment->setEnvironment("QUILLMERE_DEBUG", setting.debug);
        restartLogger();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        qDebug() << "qt debug line";
        qInfo() << "qt info line";
        qWarning() << "qt warning line";
        qCritical() << "qt critical line";
        QMessageLogger(nullptr, 0, nullptr, "qt.lab").warning() << "category line";
        const std::string console = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
        for (const std::string& line : setting.shown) {
            const auto first = console.find(line);
            EXPECT_NE(first, std::string::npos) << line << "\n" << console;
            EXPECT_EQ(console.find(line, first + 1), std::string::npos) << line << " twice\n" << console;
        }
        for (const std::string& line : setting.notShown) EXPECT_EQ(console.find(line), std::string::npos) << line;

        // This session's part of the file (a session started within the same second goes on in it); a build with
        // Qt's message context adds the source position.
        const QString log = currentLog().section(QStringLiteral("=== NEW SESSION"), -1);
        for (const char* expected : {R"(\[DEBUG\] \[MainThread\] (\[\S+\] )?qt debug line\n)",
                                     R"(\[INFO\] \[MainThread\] (\[\S+\] )?qt info line\n)",
                                     R"(\[WARNING\] \[MainThread\] (\[\S+\] )?qt warning line\n)",
                                     R"(\[ERROR\] \[MainThread\] (\[\S+\] )?qt critical line\n)",
                                     R"(\[WARNING\] \[MainThread\] (\[\S+\] )?\[qt\.lab\] category line\n)"}) {
            EXPECT_EQ(log.count(QRegularExpression(QString::fromLatin1(expected))), 1) << expected << "\n"
                                                                                       << log.toStdString();
        }
    }
}

TEST_F(LoggerTest, AfterShutdownWithoutDebugEchoMessagesAreDropped) {
    Logger::shutdown();
    const QString endedLog = currentLog();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Logger::critical(QStringLiteral("late message"), QString(), 0);
    EXPECT_TRUE(::testing::internal::GetCapturedStdout().empty());
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().empty());
    EXPECT_EQ(currentLog(), endedLog);
}

TEST_F(LoggerTest, OnlyCriticalMessagesReachTheSystemLogAsBareRedactedText) {
    SyslogCapture syslog;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    Logger::warning(QStringLiteral("warning message"), QStringLiteral("a.cpp"), 1);
    Logger::error(QStringLiteral("error message"), QStringLiteral("a.cpp"), 2);
    Logger::critical(QStringLiteral("critical message ") + SampleSecretTexts::kWebToken, QStringLiteral("a.cpp"), 3);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();

    const std::vector<std::string> received = syslog.receive();
    ASSERT_EQ(received.size(), 1u);
    const QString entry = QString::fromStdString(received[0]);
    EXPECT_TRUE(matchesWhole(entry, QStringLiteral(R"(<11>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+ Quillmere\[)") +
                                        QString::number(QCoreApplication::applicationPid()) +
                                        QStringLiteral(R"(\]: critical message \(redacted\))")))
        << received[0];
}

TEST_F(LoggerTest, NoSecretOfConfUapiOrSignInTokenSurvivesALoggedLine) {
    Logger::info(QStringLiteral("Saving configuration:\n[Interface]\nPrivateKey = ") + SampleSecretTexts::kBase64Key +
                     QStringLiteral("\n[Peer]\nPresharedKey = ") + SampleSecretTexts::kBase64Key,
                 QStringLiteral("a.cpp"), 1);
    Logger::debug(QStringLiteral("Sending SET_CONFIGURATION set=1\nprivate_key=") + SampleSecretTexts::kHexKey +
                      QStringLiteral("\npreshared_key=") + SampleSecretTexts::kHexKey,
                  QStringLiteral("a.cpp"), 2);
    Logger::info(QStringLiteral(R"(WebSocket message {"type":"auth","refresh_token":"opaque-refresh"})"),
                 QStringLiteral("a.cpp"), 3);
    Logger::info(QStringLiteral("Sign-in callback quillmere://auth?x=1 with Bearer ") + SampleSecretTexts::kWebToken,
                 QStringLiteral("a.cpp"), 4);
    const QString log = currentLog();
    EXPECT_FALSE(log.contains(SampleSecretTexts::kBase64Key));
    EXPECT_FALSE(log.contains(SampleSecretTexts::kHexKey));
    EXPECT_FALSE(log.contains(QStringLiteral("eyJhbGci")));
    EXPECT_FALSE(log.contains(QStringLiteral("opaque-refresh")));
    EXPECT_EQ(log.count(QStringLiteral("(redacted)")), 6);
}

TEST_F(LoggerTest, LogFilesListProgramFilesNewestFirstThenHelperFilesOnce) {
    const QString mainDirectory = Logger::getLogDirectory();
    const QDateTime past = QDateTime::currentDateTime().addSecs(-600);
    createFile(mainDirectory + QStringLiteral("/older.log"), past);
    const QString helperDirectory = environment->root() + QStringLiteral("/helper-logs");
    createFile(helperDirectory + QStringLiteral("/quillmere_helper_a.log"), past);
    createFile(helperDirectory + QStringLiteral("/quillmere_helper_b.log"), past.addSecs(10));
    createFile(helperDirectory + QStringLiteral("/notes.log"), past);

    const QStringList files = Logger::getLogFiles();
    ASSERT_EQ(files.size(), 4) << files.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(files[0], Logger::getCurrentLogFilePath());
    EXPECT_EQ(files[1], mainDirectory + QStringLiteral("/older.log"));
    EXPECT_EQ(files[2], helperDirectory + QStringLiteral("/quillmere_helper_b.log"));
    EXPECT_EQ(files[3], helperDirectory + QStringLiteral("/quillmere_helper_a.log"));
    EXPECT_EQ(Logger::getHelperLogFiles(), files.mid(2));
}

// The log dialog lists the logs as the desktop user: listing makes no folder, and a Quillmere folder in the shared
// temporary folder is whoever made it first, with their files in it, never this user's logs.
TEST_F(LoggerTest, ListingLogsAsAUserMakesNoFolderAndReadsNoSharedTemporaryOne) {
    if (!Os::ProcessIdentity::runsAsRoot()) GTEST_SKIP() << "needs root to list as another user";
    ASSERT_EQ(::chmod(QFile::encodeName(environment->root()).constData(), 0755), 0);
    struct Case {
        const char* name;
        bool anotherUsersLog;
    };
    for (const Case& shared : {Case{"empty-shared-tmp", false}, Case{"shared-tmp", true}}) {
        SCOPED_TRACE(shared.name);
        const QString temporary = environment->root() + QLatin1Char('/') + QLatin1String(shared.name);
        const QString otherUsersLog = temporary + QStringLiteral("/Quillmere/logs/quillmere_helper_other.log");
        QDir().mkpath(temporary);
        ASSERT_EQ(::chmod(QFile::encodeName(temporary).constData(), 01777), 0);
        if (shared.anotherUsersLog) {
            QDir().mkpath(QFileInfo(otherUsersLog).absolutePath());
            createFile(otherUsersLog, QDateTime::currentDateTime());
        }
        const pid_t lister = ::fork();
        if (lister == 0) {
            ::setenv("TMPDIR", QFile::encodeName(temporary).constData(), 1);
            ::unsetenv("XDG_RUNTIME_DIR");
            if (!QuillmereTest::becomeNobody()) ::_exit(3);
            const QStringList files = Logger::getLogFiles();
            ::_exit(files.contains(otherUsersLog) ? 1 : 0);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(lister, &status, 0), lister);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << "could not become another user";
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "another user's log is listed";
        if (!shared.anotherUsersLog) {
            EXPECT_FALSE(QFileInfo::exists(temporary + QStringLiteral("/Quillmere")));
        }
    }
}

TEST_F(LoggerTest, AsRootNoSharedTemporaryDirectoryIsUsed) {
    if (!Os::ProcessIdentity::runsAsRoot()) GTEST_SKIP() << "needs root";
    EXPECT_TRUE(Logger::getFallbackLogDirectory().isEmpty());

    const QString blocker = environment->root() + QStringLiteral("/not-a-directory");
    createFile(blocker, QDateTime::currentDateTime());
    environment->setEnvironment("XDG_DATA_HOME", blocker.toUtf8());
    Logger::shutdown();
    ::testing::internal::CaptureStderr();
    Logger::initialize(false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to open log file:"), std::string::npos) << err;
    EXPECT_FALSE(QFile::exists(QDir::tempPath() + QStringLiteral("/Quillmere/logs")));
}

}  // namespace
