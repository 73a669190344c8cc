/*
 * Lets forked children crash under the application's crash handler and checks from the parent how
 * they ended and what they left on standard error, in the log file and in the system log. The
 * syslog capture and the application environment are made before the fork, so both processes use
 * the same ones; the child then calls initializeInChild() and raises its fault. Unlike the
 * helper's handler, which exits with code 1, this one lets the process end by a signal. The last
 * test installs and removes the handler in the test process itself, without a crash.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>
#include <QtGlobal>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <thread>

#include "IsolatedAppEnvironment.h"
#include "SyslogCapture.h"
#include "Utils/CrashHandler.h"
#include "Utils/Logger.h"
#include "support/RealFault.h"

namespace {

constexpr unsigned kHandlerDeadlockGuardSeconds = 10;

// Each crash runs in a forked child that really receives the signal; the parent reads what it left.
class CrashHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "fast");
        syslog.emplace();
        environment.emplace();
    }
    // Takes the two down in the reverse order of SetUp, so the capture outlives the environment.
    void TearDown() override {
        environment.reset();
        syslog.reset();
    }

    static void initializeInChild() {
        alarm(kHandlerDeadlockGuardSeconds);  // a handler that deadlocks ends by SIGALRM and fails the test
        CrashHandler::initialize();
    }

    QString currentLog() const { return environment->currentLog(); }

    std::optional<SyslogCapture> syslog;
    std::optional<IsolatedAppEnvironment> environment;
};

TEST_F(CrashHandlerTest, SegmentationFaultIsLoggedWithBacktraceAndEndsTheProcessBySignal) {
    // The child has to die of the original signal, so that whoever waits for the process still
    // sees a segmentation fault and not an ordinary exit.
    EXPECT_EXIT(
        {
            initializeInChild();
            writeToInaccessiblePage();
        },
        ::testing::KilledBySignal(SIGSEGV),
        "\\[CRITICAL\\] \\[MainThread\\] \\[CrashHandler:79\\] Application crashed: SIGSEGV \\(Segmentation fault\\)\n"
        "==== CRASH BACKTRACE ====\nReason: SIGSEGV \\(Segmentation fault\\)\n0: .*\n=========================\n");

    const QString log = currentLog();
    EXPECT_TRUE(log.contains(QStringLiteral("] [INFO] [MainThread] [CrashHandler:34] Crash handler initialized\n")));
    // Frame 1 has to name the test program, which shows that the trace reaches the code that
    // crashed. The program's name is escaped because it may contain characters with a meaning in a
    // pattern.
    const QRegularExpression crashLines(
        QStringLiteral(
            R"(\n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[CRITICAL\] \[MainThread\] \[CrashHandler:79\] )"
            R"(Application crashed: SIGSEGV \(Segmentation fault\)\n)"
            R"(\[[^\]]+\] \[CRITICAL\] \[MainThread\] \[CrashHandler:210\] Backtrace for crash \(SIGSEGV \(Segmentation fault\)\):\n)"
            R"(0: .*\n1: .*)") +
        QRegularExpression::escape(QString::fromLocal8Bit(program_invocation_short_name)));
    EXPECT_TRUE(crashLines.match(log).hasMatch()) << log.toStdString();

    const std::vector<std::string> entries = syslog->receive();
    // The whole backtrace is one entry with line breaks inside, so there are two entries however
    // deep the stack is.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].find("Quillmere["), std::string::npos);
    EXPECT_TRUE(entries[0].ends_with("]: Application crashed: SIGSEGV (Segmentation fault)")) << entries[0];
    EXPECT_NE(entries[1].find("]: Backtrace for crash (SIGSEGV (Segmentation fault)):\n0x"), std::string::npos)
        << entries[1];
}

TEST_F(CrashHandlerTest, AbortIsLoggedAndEndsTheProcessByAbort) {
    EXPECT_EXIT(
        {
            initializeInChild();
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "Application crashed: SIGABRT \\(Abort\\)");
    EXPECT_TRUE(currentLog().contains(QStringLiteral("[CrashHandler:79] Application crashed: SIGABRT (Abort)\n")));
}

TEST_F(CrashHandlerTest, FaultWhileTheLoggerHoldsItsLockIsStillLogged) {
    // The logger writes a warning to standard output while it holds its mutex: an output nobody reads holds it
    // there, and a fault of another thread meanwhile must still reach the log.
    EXPECT_EXIT(
        {
            initializeInChild();
            int output[2];
            if (::pipe2(output, O_NONBLOCK) != 0) std::_Exit(3);
            const char byte = 'x';
            while (::write(output[1], &byte, 1) == 1) {
            }
            ::fcntl(output[1], F_SETFL, 0);
            ::dup2(output[1], STDOUT_FILENO);
            std::thread([] {
                // Meanwhile the main thread fills a pipe until a write would block, makes the pipe
                // blocking again and turns it into standard output. The warning's echo then waits
                // forever, as the read end stays open but unread. The 300 ms give it time to get
                // there, so the fault happens while the mutex is held.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                writeToInaccessiblePage();
            }).detach();
            Logger::warning(QStringLiteral("this line waits for its output"), QString(), 0);
        },
        ::testing::KilledBySignal(SIGSEGV), "Application crashed: SIGSEGV");
    // The main thread never lets go of the mutex, so this line can only be there if the handler
    // does not wait for it.
    EXPECT_TRUE(currentLog().contains(QStringLiteral("Application crashed: SIGSEGV (Segmentation fault)\n")));
}

TEST_F(CrashHandlerTest, CallbackReceivesTheMessageAndItsExceptionIsLogged) {
    EXPECT_EXIT(
        {
            initializeInChild();
            CrashHandler::setCrashCallback([](const QString& message) {
                fprintf(stderr, "callback got <%s>\n", message.toUtf8().constData());
                // An exception from the callback must not leave the handler: it is logged as an
                // error, and the process still ends by SIGSEGV.
                throw std::runtime_error("callback failed");
            });
            writeToInaccessiblePage();
        },
        ::testing::KilledBySignal(SIGSEGV),
        "callback got <Application crashed: SIGSEGV \\(Segmentation fault\\)>\n.*\\[ERROR\\] \\[MainThread\\] "
        "\\[CrashHandler:89\\] Error in custom crash handler");
    EXPECT_TRUE(currentLog().contains(
        QStringLiteral("] [ERROR] [MainThread] [CrashHandler:89] Error in custom crash handler\n")));
}

TEST_F(CrashHandlerTest, SecondFaultInsideTheHandlerIsDetected) {
    // The callback runs after the first crash has been reported, and its own fault enters the
    // handler again. The handler then stops with SIGABRT instead of starting another report, so
    // the short notice is the last thing written.
    EXPECT_EXIT(
        {
            initializeInChild();
            CrashHandler::setCrashCallback([](const QString&) { writeToInaccessiblePage(); });
            writeToInaccessiblePage();
        },
        ::testing::KilledBySignal(SIGABRT), "=========================\nRecursive crash detected\n$");
    const QString log = currentLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Application crashed: SIGSEGV (Segmentation fault)\n")));
    EXPECT_TRUE(log.endsWith(QStringLiteral("Recursive crash detected\n")));
}

TEST_F(CrashHandlerTest, CleanupPutsThePreviousHandlersBack) {
    // The word struct is needed because a function has the same name. Called with a null new
    // action, sigaction() only reads the current one.
    struct sigaction before {};
    sigaction(SIGSEGV, nullptr, &before);
    CrashHandler::initialize();
    struct sigaction installed {};
    sigaction(SIGSEGV, nullptr, &installed);
    // The handler is now active in the test process, so this comparison also makes sure that the
    // check after cleanup() has a change to undo.
    EXPECT_NE(installed.sa_handler, before.sa_handler);

    CrashHandler::cleanup();
    struct sigaction after {};
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_TRUE(currentLog().contains(QStringLiteral("[CrashHandler:51] Crash handler cleanup complete\n")));
}

}  // namespace
