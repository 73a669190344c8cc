/*
 * Follows Os::ChildProcess from start to reaping, with shell scripts run through the fixture's
 * launcher. A running child has no exit code; once waitForExit has seen it end, the exit code and
 * description are set and terminate gives ESRCH. Terminate reaches the whole process group, and
 * the destructor ends a child that still runs.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Os/ChildProcess.h"
#include "Os/ChildProcessLauncher.h"

namespace {

constexpr auto kExitLimit = std::chrono::seconds(5);

// Reads the state letter from /proc. The program name stands in parentheses and may itself contain
// one, so the last ')' is taken: in "42 (sh) S" it is at 6 and the state at 8. A zombie (Z) counts
// as gone, as does a process whose file cannot be read.
bool processExists(pid_t processId) {
    std::ifstream stat("/proc/" + std::to_string(processId) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class ChildProcessTest : public ::testing::Test {
protected:
    Os::ChildProcess start(const std::string& script) {
        int error = 0;
        auto child = launcher_.start({"/bin/sh", "-c", script}, error);
        EXPECT_TRUE(child) << "errno " << error;
        return child ? std::move(*child) : Os::ChildProcess();
    }

    Os::ChildProcessLauncher launcher_;
};

TEST_F(ChildProcessTest, ExitCodesAndEndingSignals) {
    const struct {
        const char* script;
        int exitCode;
        const char* description;
    } cases[] = {
        {"exit 0", 0, "exit code 0"},
        {"exit 3", 3, "exit code 3"},
        {"kill -TERM $$", 128 + SIGTERM, "ended by signal 15"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.script);
        auto child = start(testCase.script);
        ASSERT_TRUE(child.waitForExit(kExitLimit));
        EXPECT_FALSE(child.isRunning());
        EXPECT_EQ(child.exitCode(), testCase.exitCode);
        EXPECT_EQ(child.describeExit(), testCase.description);
        // Reaped: its id may belong to a stranger now, so nothing is sent any more.
        EXPECT_EQ(child.terminate(), ESRCH);
    }
}

TEST_F(ChildProcessTest, TerminateReachesTheWholeGroup) {
    const std::string pidFile =
        std::filesystem::temp_directory_path() / ("quillmere-child-" + std::to_string(getpid()));
    // The shell writes the background sleep's id to the file and waits, so the group holds two
    // processes.
    auto child = start("sleep 30 & echo $! > " + pidFile + "; wait");
    pid_t grandchild = 0;
    ASSERT_TRUE([&] {
        for (int attempt = 0; attempt < 250 && grandchild == 0; ++attempt) {
            std::ifstream(pidFile) >> grandchild;
            if (grandchild == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return grandchild != 0;
    }());
    std::filesystem::remove(pidFile);
    EXPECT_FALSE(child.waitForExit(std::chrono::milliseconds(100)));
    EXPECT_TRUE(child.isRunning());
    EXPECT_FALSE(child.exitCode());

    EXPECT_EQ(child.terminate(), 0);
    ASSERT_TRUE(child.waitForExit(kExitLimit));
    EXPECT_EQ(child.exitCode(), 128 + SIGTERM);
    // The grandchild is not ours to reap, so its end is polled for, up to 250 times 20 ms, or 5
    // seconds.
    for (int attempt = 0; attempt < 250 && processExists(grandchild); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(processExists(grandchild));
}

TEST_F(ChildProcessTest, KillEndsAChildThatIgnoresTerminate) {
    auto child = start("trap '' TERM; while :; do sleep 1; done");
    // Gives the shell time to set its trap; a SIGTERM before that would end it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(child.terminate(), 0);
    EXPECT_FALSE(child.waitForExit(std::chrono::milliseconds(300)));
    EXPECT_EQ(child.kill(), 0);
    ASSERT_TRUE(child.waitForExit(kExitLimit));
    EXPECT_EQ(child.exitCode(), 128 + SIGKILL);
}

TEST_F(ChildProcessTest, DestroyingARunningChildEndsAndReapsIt) {
    pid_t processId = 0;
    {
        auto child = start("sleep 30");
        processId = child.processId();
        Os::ChildProcess movedTo = std::move(child);
        EXPECT_TRUE(movedTo.isRunning());
        EXPECT_FALSE(child.isRunning());
    }
    // No polling here: the child must be gone by the time the destructor returns.
    EXPECT_FALSE(processExists(processId));
}

}  // namespace
