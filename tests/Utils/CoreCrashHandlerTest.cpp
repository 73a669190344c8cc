/*
 * Crashes forked children under the helper's crash handler and checks their exit code, standard
 * error, log file and system log entries. The directory and the syslog capture are made before the
 * fork, so the parent can read afterwards what the child left there. A child first calls
 * startInChild(), then sets the context values it wants reported, and then crashes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "Os/ProcessIdentity.h"
#include "SyslogCapture.h"
#include "Utils/CoreCrashHandler.h"
#include "Utils/CoreLogger.h"
#include "Utils/HelperThreadLabel.h"
#include "support/ReadFile.h"
#include "support/RealFault.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned kDeadlockGuardSeconds = 10;
const std::string kLinePrefix = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [A-Z+-][A-Z0-9]{3,4}\] \[CRITICAL\] )";

// Each crash runs in a forked child that really receives the signal; the parent reads the helper log.
class CoreCrashHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The "fast" style only forks, so the child inherits root and the capture. The
        // "threadsafe" style would run the test again from its start, and SetUp would then make
        // another directory that the parent does not know.
        GTEST_FLAG_SET(death_test_style, "fast");
        char pattern[] = "/tmp/quillmere-corecrash-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        syslog.emplace();
    }
    void TearDown() override {
        syslog.reset();
        fs::remove_all(root);
    }

    // Runs in the child, whose main thread is not the parent's: the logger starts there, as in the helper.
    void startInChild() const {
        alarm(kDeadlockGuardSeconds);  // a handler that deadlocks ends by SIGALRM and fails the test
        // The directory has to be set before init(), which opens the log file there.
        CoreLogger::setLogDirectory(root + "/logs");
        CoreLogger::init(true);
        installCrashHandlers();
    }

    // The child's one log file.
    std::string childLog() const {
        // Reads whatever the directory holds, because the file name contains the child's process
        // id, which the parent does not have.
        std::string content;
        for (const auto& entry : fs::directory_iterator(root + "/logs"))
            content += QuillmereTest::readTextFile(entry.path());
        return content;
    }

    std::string root;
    std::optional<SyslogCapture> syslog;
};

TEST_F(CoreCrashHandlerTest, SegmentationFaultWritesCrashAndContextLinesThenExitsWithOne) {
    EXPECT_EXIT(
        {
            startInChild();
            setCrashVersionInfo("2.4.1", "731");
            setCrashReleaseStage("beta");
            writeToInaccessiblePage();
        },
        ::testing::ExitedWithCode(1), "Application crashed with signal: SIGSEGV \\(Segmentation Violation\\)");

    const std::string log = childLog();
    EXPECT_NE(log.find("] [INFO] [MainThread] Core crash handler installed\n"), std::string::npos);
    // The crash lines must follow one another without a gap and close the log. Frame 0 is
    // required, further frames are optional, so the depth of the stack does not matter.
    const std::regex crashBlock(
        kLinePrefix + R"(\[MainThread\] Application crashed with signal: SIGSEGV \(Segmentation Violation\)\n)" +
        kLinePrefix + R"(\[MainThread\] Stack trace information:\n0: .*\n(\d+: .*\n)*)" + kLinePrefix +
        R"(\[MainThread\] Version: 2\.4\.1 \(Build: 731\)\n)" + kLinePrefix +
        R"(\[MainThread\] Release stage: beta\n$)");
    EXPECT_TRUE(std::regex_search(log, crashBlock)) << log;

    const std::vector<std::string> entries = syslog->receive();
    // The five entries are the message, the heading, the frames, the version and the stage. The
    // frames share one entry, so the count does not depend on the stack's depth.
    ASSERT_EQ(entries.size(), 5u);
    // A syslog priority is facility times 8 plus severity: 3 * 8 + 3 = 27 is a daemon's error.
    const std::string header = "<27>QuillmereHelper[";
    EXPECT_TRUE(entries[0].starts_with(header));
    EXPECT_TRUE(entries[0].ends_with("]: Application crashed with signal: SIGSEGV (Segmentation Violation)"));
    EXPECT_TRUE(entries[1].ends_with("]: Stack trace information:"));
    EXPECT_NE(entries[2].find("]: 0x"), std::string::npos) << entries[2];
    EXPECT_TRUE(entries[3].ends_with("]: Version: 2.4.1 (Build: 731)"));
    EXPECT_TRUE(entries[4].ends_with("]: Release stage: beta"));
}

TEST_F(CoreCrashHandlerTest, AbortOnAWorkerThreadCarriesTheThreadsLabel) {
    EXPECT_EXIT(
        {
            startInChild();
            std::thread([] { std::abort(); }).join();
        },
        ::testing::ExitedWithCode(1), "Application crashed with signal: SIGABRT \\(Abort\\)");
    // abort() raises its signal on the calling thread, so the handler runs there and the label is
    // the worker's hash, not MainThread.
    const std::regex line(kLinePrefix + R"(\[0x[0-9a-f]+\] Application crashed with signal: SIGABRT \(Abort\)\n)");
    EXPECT_TRUE(std::regex_search(childLog(), line)) << childLog();
}

TEST_F(CoreCrashHandlerTest, UnnamedSignalIsWrittenAsItsNumberAndEmptyContextShowsDefaults) {
    // The handler is called directly here, without a signal being delivered, and SIGINT has no
    // text of its own, so its number 2 is printed. As no context was set, version and build stay
    // empty and the stage is "development".
    EXPECT_EXIT(
        {
            startInChild();
            onCrashSignal(SIGINT);
        },
        ::testing::ExitedWithCode(1), "Application crashed with signal: 2\n");
    const std::string log = childLog();
    EXPECT_NE(log.find("] [CRITICAL] [MainThread] Version:  (Build: )\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] [CRITICAL] [MainThread] Release stage: development\n"), std::string::npos);
}

TEST_F(CoreCrashHandlerTest, LongContextValuesAreCutNotOverflowed) {
    // Of the 10000 characters 255 remain. The space that follows v{255} in the pattern rules out a
    // longer value, and the build still printed behind it shows that the cut did not damage its
    // neighbour.
    EXPECT_EXIT(
        {
            startInChild();
            setCrashVersionInfo(std::string(10000, 'v'), "1");
            writeToInaccessiblePage();
        },
        ::testing::ExitedWithCode(1), "Version: v{255} \\(Build: 1\\)");
}

}  // namespace
