/*
 * Lets child processes crash for real and checks what Os::CrashSignals leaves behind: text on
 * standard error, the report file and the signal that ended the process. EXPECT_EXIT runs its
 * block in a child, so handlers and report paths set there do not touch the test program, while
 * files the child writes can be read here afterwards. In each child, install must come before the
 * fault.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Os/CrashSignals.h"
#include "support/RealFault.h"

namespace {

namespace fs = std::filesystem;

// Nothing sets it; being volatile, it keeps the compiler from treating the recursion as endless.
volatile bool stopRecursion = false;

[[gnu::noinline]] int overflowStack(int depth) {
    // Each call takes at least 4 KiB, so a stack of 8 MiB is used up within 2048 calls.
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (stopRecursion) return frame[0];
    // The addition after the call keeps it from becoming a loop, which would use no more stack.
    return overflowStack(depth + 1) + frame[0];
}

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// The report has to be written before reraise, which ends the process by the same signal that the
// tests then expect.
void reportAndEnd(int signalNumber) {
    Os::SignalSafeText text;
    text.append("reported signal ").appendDecimal(signalNumber).append('\n');
    Os::CrashSignals::writeToReportFile(text);
    Os::CrashSignals::writeToStandardError(text);
    Os::CrashSignals::writeBacktrace(false, true);
    Os::CrashSignals::reraise(signalNumber);
}

void faultAgain(int) { writeToInaccessiblePage(); }

class CrashSignalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fast style only forks, so the child sees this fixture's root; the threadsafe style
        // would run SetUp again in the child and get another directory.
        GTEST_FLAG_SET(death_test_style, "fast");
        char pattern[] = "/tmp/quillmere-crash-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    std::string root;
};

TEST_F(CrashSignalsTest, RealFaultIsReportedWithBacktraceAndEndsByTheSameSignal) {
    EXPECT_EXIT(
        {
            Os::CrashSignals::install(reportAndEnd);
            writeToInaccessiblePage();
        },
        ::testing::KilledBySignal(SIGSEGV),
        // The backtrace's first frame is in this program.
        std::string("reported signal 11\n0: .*") + program_invocation_short_name);
    EXPECT_EXIT(
        {
            Os::CrashSignals::install(reportAndEnd);
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "reported signal 6\n");
    EXPECT_EXIT(
        {
            Os::CrashSignals::install(reportAndEnd);
            readPastMappedFile();
        },
        ::testing::KilledBySignal(SIGBUS), "reported signal 7\n");
}

TEST_F(CrashSignalsTest, FaultInsideTheReportIsDetectedAsRecursive) {
    const std::string logPath = root + "/current.log";
    std::ofstream(logPath) << "";
    // The anchors demand that standard error holds this one line and nothing else; the second
    // fault ends in SIGABRT, not SIGSEGV.
    EXPECT_EXIT(
        {
            Os::CrashSignals::setReportFile(logPath);
            Os::CrashSignals::install(faultAgain);
            writeToInaccessiblePage();
        },
        ::testing::KilledBySignal(SIGABRT), "^Recursive crash detected\n$");
    EXPECT_EQ(readFile(logPath), "Recursive crash detected\n");
}

TEST_F(CrashSignalsTest, StackOverflowIsReportedOnTheAlternateStack) {
    EXPECT_EXIT(
        {
            Os::CrashSignals::install(reportAndEnd);
            overflowStack(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "reported signal 11\n");
}

TEST_F(CrashSignalsTest, ReportFileFollowsTheLoggersCurrentFile) {
    const std::string first = root + "/first.log";
    const std::string second = root + "/second.log";
    std::ofstream(first) << "";
    std::ofstream(second) << "";
    EXPECT_EXIT(
        {
            Os::CrashSignals::setReportFile(first);
            Os::CrashSignals::setReportFile(second);
            Os::CrashSignals::install(reportAndEnd);
            writeToInaccessiblePage();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    // The later setReportFile call replaces the earlier one, so the first file stays empty.
    EXPECT_EQ(readFile(first), "");
    EXPECT_EQ(readFile(second), "reported signal 11\n");
}

TEST_F(CrashSignalsTest, ReportFileIsNeverReachedThroughASymbolicLink) {
    const std::string target = root + "/target";
    std::ofstream(target) << "";
    fs::create_symlink(target, root + "/link.log");
    EXPECT_EXIT(
        {
            Os::CrashSignals::setReportFile(root + "/link.log");
            Os::CrashSignals::install(reportAndEnd);
            writeToInaccessiblePage();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    // The process still ends by SIGSEGV; only the report must not reach the link's target.
    EXPECT_EQ(readFile(target), "");
}

}  // namespace
