/*
 * Checks the logger from the outside: each test logs through static calls on Logger and then looks
 * at what landed in the log file, on the console, in Qt's message output or in the system log. The
 * fixture gives each test its own application environment, and the tests reach the logs through
 * the paths that Logger reports. Logger keeps one session for the whole process, so a changed
 * environment variable counts only after a shutdown followed by an initialisation. The listing
 * tests that need another user fork a child, which reports back through its exit code.
 */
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
#include <atomic>
#include <cstdint>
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
#include "support/QtMessageRecord.h"
#include "support/ReadFileBytes.h"

namespace {

// A regular expression fragment, not plain text: it matches a stamp such as "2026-01-01 00:00:00"
// and has to be joined into patterns unescaped.
const QString kTime = QStringLiteral(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");

QString readText(const QString& path) { return QString::fromUtf8(QuillmereTest::readFileBytes(path)); }

// Empty parts are skipped, so the blank lines around the session banner and the newline at the end
// of the file do not count as lines.
QStringList linesOf(const QString& text) { return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

// Anchoring makes the pattern cover the text from start to end, so extra output before or after
// the expected part fails the match.
bool matchesWhole(const QString& text, const QString& pattern) {
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}

// Opens with ReadWrite because WriteOnly alone would truncate the file. A failed ASSERT in this
// helper marks the test as failed but returns only from the helper, so the calling test runs on.
void setFileTime(const QString& path, const QDateTime& time) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
}

// The folder must exist already, since opening a file does not create it. The file is closed
// before its time is set, as a later flush of the written byte would replace that time with the
// current one.
void createFile(const QString& path, const QDateTime& time) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    setFileTime(path, time);
}

// The tests log without initialising anything themselves, so they rely on a session being open
// once the environment has been built.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { environment.emplace(); }
    void TearDown() override { environment.reset(); }

    // Starts a new session, so that settings read at initialisation take effect.
    void restartLogger() {
        // The running session is closed first, and the new one starts under the environment
        // variables as they are now. Tests therefore set their variables before calling this.
        Logger::shutdown();
        Logger::initialize(false);
    }

    // Asks for the path on each call, so after a rotation this reads the new file. Tests also call
    // it after shutdown, which needs the logger to go on naming the file of the ended session.
    QString currentLog() const { return readText(Logger::getCurrentLogFilePath()); }

    // Optional so that it can be built in SetUp and destroyed in TearDown, around each test body,
    // instead of with the fixture object.
    std::optional<IsolatedAppEnvironment> environment;
};

TEST_F(LoggerTest, SessionFileIsNamedAndStartsWithBannerThenInitialisationLine) {
    const QString path = Logger::getCurrentLogFilePath();
    const QString expectedDirectory = environment->root() + QStringLiteral("/data/Ombrel/Quillmere/logs");
    EXPECT_EQ(Logger::getLogDirectory(), expectedDirectory);
    // The directory is escaped because a path may hold characters with a meaning in patterns, such
    // as dots. After the time come a part without spaces, the process ID and the sequence number
    // that rotation counts up.
    EXPECT_TRUE(matchesWhole(path, QRegularExpression::escape(expectedDirectory) +
                                       QStringLiteral(R"(/quillmere_main_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_\S+_)") +
                                       QString::number(QCoreApplication::applicationPid()) +
                                       QStringLiteral(R"(_\d+\.log)")))
        << path.toStdString();

    // The pattern has to match the whole file, so a new session may write nothing beyond the
    // banner and one line. The system's own strings are escaped because they can hold dots and
    // parentheses. The label "Logger:139" is matched literally, so a change to that name or number
    // in the logger has to be repeated here.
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

    // Shutdown appends the closing line to the same file, and the pattern's end anchor requires it
    // to be the last thing there.
    Logger::shutdown();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\n=== SESSION END: ") + kTime + QStringLiteral(" ===\n\n$"))
                    .match(currentLog())
                    .hasMatch());
}

// Logs a batch of unusual messages first and compares the last lines of the file with the table
// afterwards, one row for each line.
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
    // The row with the unknown level belongs to this batch too, so it must also stay off standard
    // error.
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().empty()) << "only warnings and above are echoed";

    const QStringList lines = linesOf(currentLog());
    // Keeps the index below from going negative when lines are missing.
    ASSERT_GE(lines.size(), static_cast<qsizetype>(std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Counts from the end because the banner comes first. The banner and the initialisation
        // line make 7 non-empty lines, so with 4 cases there are 11 lines and case 0 is at index
        // 11 - 4 + 0 = 7.
        const QString& line =
            lines[lines.size() - static_cast<qsizetype>(std::size(cases)) + static_cast<qsizetype>(i)];
        // The changing time is checked by pattern and the rest by plain comparison, so special
        // characters in the messages need no escaping.
        EXPECT_TRUE(matchesWhole(line, QStringLiteral(R"(\[)") + kTime + QStringLiteral(R"(\.\d{3}\] .*)")))
            << line.toStdString();
        EXPECT_TRUE(line.endsWith(cases[i].expectedTail)) << line.toStdString();
    }
}

TEST_F(LoggerTest, WorkerThreadsCarryTheirPaddedOperatingSystemThreadId) {
    std::uint32_t workerId = 0;
    // The worker stores its own ID from inside the thread. Reading it afterwards is free of a race
    // because wait() returns only once the thread has finished.
    QThread* worker = QThread::create([&] {
        workerId = Os::ProcessIdentity::currentThreadId();
        Logger::info(QStringLiteral("from worker"), QString(), 0);
    });
    worker->start();
    worker->wait();
    delete worker;
    // The ID is written as 16 lowercase hexadecimal digits filled with zeros: thread 4660 becomes
    // "[0x0000000000001234]". With no source file, the message follows the label directly.
    const QString label = QStringLiteral("[0x%1] from worker").arg(workerId, 16, 16, QLatin1Char('0'));
    EXPECT_TRUE(currentLog().contains(label)) << currentLog().toStdString();
    // Checks the expected text itself: the padding has to add exactly 16 characters, or the
    // comparison above would be looking for another layout.
    EXPECT_EQ(label.size(), QStringLiteral("[0x] from worker").size() + 16);
}

// Whether the thread sleeps (a line it logs waits on the logger's lock).
bool threadSleeps(std::uint32_t threadId) {
    // The thread's name stands in parentheses before the state letter and may itself contain
    // spaces or a closing parenthesis, so the search runs from the end. Two characters further on,
    // past ") ", is the state. If no text could be read there is no parenthesis, and the answer is
    // false.
    const QString stat = readText(QStringLiteral("/proc/self/task/%1/stat").arg(threadId));
    const qsizetype nameEnd = stat.lastIndexOf(QLatin1Char(')'));
    return nameEnd > 0 && stat.mid(nameEnd + 2, 1) == QLatin1String("S");
}

// While the logs are held (the support package copies them), a line logged from another thread is not written
// into them; it is written once they are released.
TEST_F(LoggerTest, ALineLoggedWhileTheLogsAreHeldIsWrittenOnceTheyAreReleased) {
    // Fetched before the logs are held, so that the polling below reads only the file and makes no
    // call into the logger.
    const QString path = Logger::getCurrentLogFilePath();
    const QString line = QStringLiteral("logged while the logs are held");
    // Zero means that the writer has not started yet. It is atomic because this thread polls it
    // while the writer stores it.
    std::atomic<std::uint32_t> writerId{0};
    QThread* writer = QThread::create([&] {
        // Stored before logging: once the writer is stuck in the next call it could no longer tell
        // anyone which thread to look at.
        writerId = Os::ProcessIdentity::currentThreadId();
        Logger::info(line, QString(), 0);
    });
    QString whileHeld;
    // The logs stay held for as long as this callback runs, so both the polling and the snapshot
    // have to happen inside it.
    Logger::whileNoLineIsWritten([&] {
        writer->start();
        // Until the line is written anyway, or its writer waits.
        const auto settled = [&] {
            return readText(path).contains(line) || (writerId.load() != 0 && threadSleeps(writerId.load()));
        };
        // Bounded to 10000 checks with a pause of 1000 microseconds each, at least 10 seconds in
        // total, so a writer that never settles cannot hang the test.
        for (int check = 0; check < 10000 && !settled(); ++check) QThread::usleep(1000);
        whileHeld = readText(path);
    });
    // Waiting has to come after the hold. Inside the callback it would deadlock, because the
    // writer cannot finish before the logs are released.
    writer->wait();
    delete writer;
    EXPECT_FALSE(whileHeld.contains(line)) << "written while the logs were held";
    EXPECT_TRUE(currentLog().contains(line)) << currentLog().toStdString();
}

TEST_F(LoggerTest, RotatesOnlyPastTenMebibytesIntoAFileWithoutBanner) {
    const QString firstPath = Logger::getCurrentLogFilePath();
    // Grows the file to exactly the limit, which must not rotate yet. The next line still goes
    // into this file and pushes it over the limit, so the line after that is the first to rotate.
    ASSERT_TRUE(QFile::resize(firstPath, static_cast<qint64>(LogFileRotation::kRotateAboveBytes)));
    Logger::info(QStringLiteral("still the first file"), QString(), 0);
    EXPECT_EQ(Logger::getCurrentLogFilePath(), firstPath);
    Logger::info(QStringLiteral("first line of the second file"), QString(), 0);

    const QString secondPath = Logger::getCurrentLogFilePath();
    ASSERT_NE(secondPath, firstPath);
    // Takes the digits before ".log" as the sequence number: a first file ending in "_1.log" must
    // be followed by one ending in "_2.log".
    const int firstSequence =
        QRegularExpression(QStringLiteral(R"(_(\d+)\.log$)")).match(firstPath).captured(1).toInt();
    EXPECT_TRUE(secondPath.endsWith(QStringLiteral("_%1.log").arg(firstSequence + 1))) << secondPath.toStdString();
    // Holds only if the logger appends at the file's present end. Writing at the position from
    // before the resize would leave the filler bytes after the line.
    EXPECT_TRUE(readText(firstPath).endsWith(QStringLiteral("] [INFO] [MainThread] still the first file\n")));
    const QStringList secondLines = linesOf(readText(secondPath));
    // A single non-empty line proves that no banner was written into the second file.
    ASSERT_EQ(secondLines.size(), 1);
    EXPECT_TRUE(secondLines[0].endsWith(QStringLiteral("] [INFO] [MainThread] first line of the second file")));
}

TEST_F(LoggerTest, RotationKeepsTheNewest29ProgramFilesAndLeavesHelperFilesAlone) {
    const QString directory = Logger::getLogDirectory();
    // An hour back, so that the 40 files made below are all older than the session's own file.
    const QDateTime past = QDateTime::currentDateTime().addSecs(-3600);
    // Each file is one second newer than the one before, which makes number 0 the oldest and fixes
    // which ones must go.
    for (int i = 0; i < 40; ++i) {
        createFile(directory + QStringLiteral("/quillmere_main_2026-01-01_00-00-00_UTC_1_%1.log").arg(i),
                   past.addSecs(i));
    }
    const QString helperFile = directory + QStringLiteral("/quillmere_helper_2026-01-01_00-00-00_1_1.log");
    // A day older than the rest, so it would be the first to go if the clean-up counted helper
    // files.
    createFile(helperFile, past.addDays(-1));
    const QString rotatedPath = Logger::getCurrentLogFilePath();
    // One byte above the limit, so the very next line rotates.
    ASSERT_TRUE(QFile::resize(rotatedPath, static_cast<qint64>(LogFileRotation::kRotateAboveBytes) + 1));
    Logger::info(QStringLiteral("after rotation"), QString(), 0);

    const QDir dir(directory);
    // The 29 files kept are the one just rotated out, which is the newest, and 28 of the 40 made
    // here. The file opened by the rotation comes on top, which gives 30.
    EXPECT_EQ(dir.entryList({QStringLiteral("quillmere_main_2026-01-01_*.log")}, QDir::Files).size(), 28);
    EXPECT_EQ(dir.entryList({QStringLiteral("quillmere_main_*.log")}, QDir::Files).size(), 30);
    EXPECT_TRUE(QFile::exists(rotatedPath));
    // 40 - 28 = 12 files are removed, numbers 0 to 11, so 11 is the last one gone and 12 the
    // oldest survivor.
    EXPECT_FALSE(QFile::exists(directory + QStringLiteral("/quillmere_main_2026-01-01_00-00-00_UTC_1_11.log")));
    EXPECT_TRUE(QFile::exists(directory + QStringLiteral("/quillmere_main_2026-01-01_00-00-00_UTC_1_12.log")));
    EXPECT_TRUE(QFile::exists(helperFile));
}

TEST_F(LoggerTest, WithoutDebugEchoOnlyWarningsAndAboveReachTheConsole) {
    // "true" does not switch the echo on: it has to behave just like "0".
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
        // Warnings go to standard output, while errors and critical messages go to standard error.
        // The time in front is left out of the search because it changes.
        EXPECT_NE(out.find("] [WARNING] [MainThread] warning line\n"), std::string::npos) << out;
        EXPECT_EQ(err.find("warning line"), std::string::npos);
        EXPECT_NE(err.find("] [ERROR] [MainThread] error line\n"), std::string::npos) << err;
        EXPECT_NE(err.find("] [CRITICAL] [MainThread] critical line\n"), std::string::npos) << err;
    }
}

// Debug echo: each line goes to Qt's message output at its level, none to standard output; without a file (after
// shutdown) the bare message goes there as a quoted debug message.
TEST_F(LoggerTest, DebugEchoSendsEveryLevelToQtMessageOutputAtItsLevel) {
    // Has to be set before the restart, as the running session would not pick it up.
    environment->setEnvironment("QUILLMERE_DEBUG", "1");
    restartLogger();
    ::testing::internal::CaptureStdout();
    {
        const QuillmereTest::QtMessageRecord output;
        Logger::debug(QStringLiteral("debug line"), QString(), 0);
        Logger::info(QStringLiteral("info line"), QString(), 0);
        Logger::warning(QStringLiteral("warning line"), QString(), 0);
        Logger::error(QStringLiteral("error line"), QString(), 0);
        Logger::critical(QStringLiteral("critical line"), QString(), 0);
        // Qt has no level between critical and fatal, and a fatal message ends the program, so
        // error and critical lines share QtCriticalMsg.
        const std::pair<const char*, QtMsgType> expected[] = {{"] [DEBUG] [MainThread] debug line", QtDebugMsg},
                                                              {"] [INFO] [MainThread] info line", QtInfoMsg},
                                                              {"] [WARNING] [MainThread] warning line", QtWarningMsg},
                                                              {"] [ERROR] [MainThread] error line", QtCriticalMsg},
                                                              {"] [CRITICAL] [MainThread] critical line", QtCriticalMsg}};
        for (const auto& [line, type] : expected) {
            EXPECT_EQ(output.typeOf(QString::fromLatin1(line)), type) << line << "\n"
                                                                       << output.texts().join('\n').toStdString();
        }
        // Done while the record still exists, so that the message logged without a file is
        // recorded too.
        Logger::shutdown();
        Logger::info(QStringLiteral("after shutdown"), QString(), 0);
        // The quotes are part of the text because QDebug puts them around a QString. The message
        // was logged as info but arrives at debug level.
        EXPECT_EQ(output.typeOf(QStringLiteral("\"after shutdown\"")), QtDebugMsg)
            << output.texts().join('\n').toStdString();
    }
    // Read after the whole block, so it covers the echoed lines as well as the message logged
    // after shutdown.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// The logger hands its lines to Qt's output and takes nothing back: Qt's own messages never enter the log.
TEST_F(LoggerTest, QtMessagesStayOutOfTheLog) {
    // With the echo on, a logger that also took in Qt's messages would get its own lines back, so
    // both settings are tried.
    for (const char* setting : {"0", "1"}) {
        SCOPED_TRACE(setting);
        environment->setEnvironment("QUILLMERE_DEBUG", setting);
        restartLogger();
        ::testing::internal::CaptureStderr();
        qDebug() << "qt debug line";
        qWarning() << "qt warning line";
        qCritical() << "qt critical line";
        ::testing::internal::GetCapturedStderr();
        const QString log = currentLog();
        for (const char* text : {"qt debug line", "qt warning line", "qt critical line"})
            EXPECT_FALSE(log.contains(QLatin1String(text))) << text << "\n" << log.toStdString();
    }
}

TEST_F(LoggerTest, AfterShutdownWithoutDebugEchoMessagesAreDropped) {
    Logger::shutdown();
    // Taken after shutdown, so it already holds the closing line. The comparison at the end then
    // shows that nothing was added behind it.
    const QString endedLog = currentLog();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Uses the critical level, which otherwise reaches both the console and the system log.
    Logger::critical(QStringLiteral("late message"), QString(), 0);
    EXPECT_TRUE(::testing::internal::GetCapturedStdout().empty());
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().empty());
    EXPECT_EQ(currentLog(), endedLog);
}

TEST_F(LoggerTest, OnlyCriticalMessagesReachTheSystemLogAsBareRedactedText) {
    // Set up before the first message, so that a warning or error sent to the system log would be
    // counted below.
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
    // The number in front is the syslog priority, facility times 8 plus severity: 11 = 1 * 8 + 3,
    // a user-level message of severity error. The day of the month may be padded with a space.
    // Matching the whole entry shows that level, thread and source label are left out and that the
    // token was replaced.
    EXPECT_TRUE(matchesWhole(entry, QStringLiteral(R"(<11>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+ Quillmere\[)") +
                                        QString::number(QCoreApplication::applicationPid()) +
                                        QStringLiteral(R"(\]: critical message \(redacted\))")))
        << received[0];
}

TEST_F(LoggerTest, NoSecretOfConfUapiOrSignInTokenSurvivesALoggedLine) {
    // The keys stand on separate lines within one message, so redaction must reach past the first
    // line.
    Logger::info(QStringLiteral("Saving configuration:\n[Interface]\nPrivateKey = ") + SampleSecretTexts::kBase64Key +
                     QStringLiteral("\n[Peer]\nPresharedKey = ") + SampleSecretTexts::kBase64Key,
                 QStringLiteral("a.cpp"), 1);
    // The same two keys in the other notation, with underscores and no spaces around the equals
    // sign.
    Logger::debug(QStringLiteral("Sending SET_CONFIGURATION set=1\nprivate_key=") + SampleSecretTexts::kHexKey +
                      QStringLiteral("\npreshared_key=") + SampleSecretTexts::kHexKey,
                  QStringLiteral("a.cpp"), 2);
    // This value does not look like a key, so only the name of its JSON field can give it away.
    Logger::info(QStringLiteral(R"(WebSocket message {"type":"auth","refresh_token":"opaque-refresh"})"),
                 QStringLiteral("a.cpp"), 3);
    Logger::info(QStringLiteral("Sign-in callback quillmere://auth?x=1 with Bearer ") + SampleSecretTexts::kWebToken,
                 QStringLiteral("a.cpp"), 4);
    const QString log = currentLog();
    EXPECT_FALSE(log.contains(SampleSecretTexts::kBase64Key));
    EXPECT_FALSE(log.contains(SampleSecretTexts::kHexKey));
    EXPECT_FALSE(log.contains(QStringLiteral("eyJhbGci")));
    EXPECT_FALSE(log.contains(QStringLiteral("opaque-refresh")));
    // Absence alone would also hold if the lines had been lost. The count shows that each secret
    // was replaced: two in the configuration, two in the second message, one refresh token and one
    // bearer token.
    EXPECT_EQ(log.count(QStringLiteral("(redacted)")), 6);
}

TEST_F(LoggerTest, LogFilesListProgramFilesNewestFirstThenHelperFilesOnce) {
    const QString mainDirectory = Logger::getLogDirectory();
    const QDateTime past = QDateTime::currentDateTime().addSecs(-600);
    // Any name ending this way will do in the program's folder, whereas "notes.log" in the
    // helper's folder below must be left out.
    createFile(mainDirectory + QStringLiteral("/older.log"), past);
    const QString helperDirectory = environment->root() + QStringLiteral("/helper-logs");
    createFile(helperDirectory + QStringLiteral("/quillmere_helper_a.log"), past);
    createFile(helperDirectory + QStringLiteral("/quillmere_helper_b.log"), past.addSecs(10));
    createFile(helperDirectory + QStringLiteral("/notes.log"), past);

    const QStringList files = Logger::getLogFiles();
    ASSERT_EQ(files.size(), 4) << files.join(QLatin1Char(' ')).toStdString();
    // The running session's file was just written, so it comes before the one dated ten minutes
    // back.
    EXPECT_EQ(files[0], Logger::getCurrentLogFilePath());
    EXPECT_EQ(files[1], mainDirectory + QStringLiteral("/older.log"));
    // File b is 10 seconds newer than file a, so it comes first within the helper's part.
    EXPECT_EQ(files[2], helperDirectory + QStringLiteral("/quillmere_helper_b.log"));
    EXPECT_EQ(files[3], helperDirectory + QStringLiteral("/quillmere_helper_a.log"));
    EXPECT_EQ(Logger::getHelperLogFiles(), files.mid(2));

    // Looking for the helper's files makes its folder when it is missing.
    ASSERT_TRUE(QDir(helperDirectory).removeRecursively());
    EXPECT_TRUE(Logger::getHelperLogFiles().isEmpty());
    EXPECT_TRUE(QFileInfo(helperDirectory).isDir());
}

// A user's listing takes the helper's files from the helper's folder, then from the user's own fallback folder.
TEST_F(LoggerTest, AUsersListingHoldsTheHelperFilesOfItsFallbackFolderAfterTheHelpersOwn) {
    if (!Os::ProcessIdentity::runsAsRoot()) GTEST_SKIP() << "needs root to list as another user";
    // Lets other users pass through the environment's root folder, which the child needs to reach
    // the folders beneath it.
    ASSERT_EQ(::chmod(QFile::encodeName(environment->root()).constData(), 0755), 0);
    const QDateTime past = QDateTime::currentDateTime().addSecs(-600);
    const QString helperDirectory = environment->root() + QStringLiteral("/helper-logs");
    createFile(helperDirectory + QStringLiteral("/quillmere_helper_a.log"), past);
    createFile(helperDirectory + QStringLiteral("/quillmere_helper_b.log"), past.addSecs(10));
    const QString runtime = environment->root() + QStringLiteral("/runtime");
    const QString fallbackLog = runtime + QStringLiteral("/Quillmere/logs/quillmere_helper_c.log");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(fallbackLog).absolutePath()));
    // The newest of the three helper files, yet expected last: the order of the folders counts
    // before the age of the files.
    createFile(fallbackLog, past.addSecs(20));
    // Hands over every folder from the runtime folder downwards, because the mode set next shuts
    // out everyone but the owner and root.
    for (const QString& path : {runtime, runtime + QStringLiteral("/Quillmere"), QFileInfo(fallbackLog).absolutePath()})
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), QuillmereTest::kNobody, QuillmereTest::kNobody), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);
    const QStringList expected{helperDirectory + QStringLiteral("/quillmere_helper_b.log"),
                               helperDirectory + QStringLiteral("/quillmere_helper_a.log"), fallbackLog};

    // Giving up root happens in a child, so the test process keeps its rights for the tests that
    // follow.
    const pid_t lister = ::fork();
    if (lister == 0) {
        ::setenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime).constData(), 1);
        // Exit code 3 means the user could not be changed, 1 a wrong list and 0 the expected one.
        // Leaving through _exit skips the exit handlers inherited from the test program.
        if (!QuillmereTest::becomeNobody()) ::_exit(3);
        ::_exit(Logger::getHelperLogFiles() == expected ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(lister, &status, 0), lister);
    // Separates a failed preparation from a wrong result. The exit code has a meaning only if the
    // child ended normally, hence the check in front of it.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << "could not become another user";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the helper's files are not listed in order";
}

// The log dialog lists the logs as the desktop user: listing makes no folder, and a Quillmere folder in the shared
// temporary folder is whoever made it first, with their files in it, never this user's logs.
TEST_F(LoggerTest, ListingLogsAsAUserMakesNoFolderAndReadsNoSharedTemporaryOne) {
    if (!Os::ProcessIdentity::runsAsRoot()) GTEST_SKIP() << "needs root to list as another user";
    ASSERT_EQ(::chmod(QFile::encodeName(environment->root()).constData(), 0755), 0);
    struct Case {
        // Also used as the name of the folder that plays the shared temporary folder.
        const char* name;
        // Whether a foreign helper log is put there before listing.
        bool anotherUsersLog;
    };
    for (const Case& shared : {Case{"empty-shared-tmp", false}, Case{"shared-tmp", true}}) {
        SCOPED_TRACE(shared.name);
        const QString temporary = environment->root() + QLatin1Char('/') + QLatin1String(shared.name);
        const QString otherUsersLog = temporary + QStringLiteral("/Quillmere/logs/quillmere_helper_other.log");
        QDir().mkpath(temporary);
        // Writable by everyone with the sticky bit set, like the usual /tmp. It is set explicitly
        // because the mode of a new folder depends on the process's umask.
        ASSERT_EQ(::chmod(QFile::encodeName(temporary).constData(), 01777), 0);
        if (shared.anotherUsersLog) {
            QDir().mkpath(QFileInfo(otherUsersLog).absolutePath());
            // Created while still root, so for the child it is another user's file.
            createFile(otherUsersLog, QDateTime::currentDateTime());
        }
        const pid_t lister = ::fork();
        // Only the child's environment changes: the temporary path now leads to the prepared
        // folder, and without a runtime folder there is no private place to fall back on.
        if (lister == 0) {
            ::setenv("TMPDIR", QFile::encodeName(temporary).constData(), 1);
            ::unsetenv("XDG_RUNTIME_DIR");
            if (!QuillmereTest::becomeNobody()) ::_exit(3);
            const QStringList files = Logger::getLogFiles();
            ::_exit(files.contains(otherUsersLog) ? 1 : 0);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(lister, &status, 0), lister);
        // A child killed by a signal fails here, which matters because the next check would let it
        // pass.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << "could not become another user";
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "another user's log is listed";
        // Can be checked only in the empty case, since the other one makes that folder itself.
        if (!shared.anotherUsersLog) {
            EXPECT_FALSE(QFileInfo::exists(temporary + QStringLiteral("/Quillmere")));
        }
    }
}

TEST_F(LoggerTest, AsRootNoSharedTemporaryDirectoryIsUsed) {
    if (!Os::ProcessIdentity::runsAsRoot()) GTEST_SKIP() << "needs root";
    EXPECT_TRUE(Logger::getFallbackLogDirectory().isEmpty());

    const QString blocker = environment->root() + QStringLiteral("/not-a-directory");
    // A plain file where the data folder should be: no folder can be made beneath it, so opening
    // the log must fail even for root.
    createFile(blocker, QDateTime::currentDateTime());
    environment->setEnvironment("XDG_DATA_HOME", blocker.toUtf8());
    Logger::shutdown();
    ::testing::internal::CaptureStderr();
    Logger::initialize(false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The failure has to be reported on the console instead of the logs moving quietly to a
    // temporary folder.
    EXPECT_NE(err.find("Failed to open log file:"), std::string::npos) << err;
    EXPECT_FALSE(QFile::exists(QDir::tempPath() + QStringLiteral("/Quillmere/logs")));
}

}  // namespace
