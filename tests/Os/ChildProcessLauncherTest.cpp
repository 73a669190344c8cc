/*
 * Starts real programs through Os::ChildProcessLauncher and judges them from outside, by process
 * group, exit code and errno. Destroying the launcher kills the children it started, so it has to
 * outlive them; the last test destroys it on purpose while a child still runs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "Os/ChildProcessLauncher.h"

namespace {

constexpr auto kLaunchedExitLimit = std::chrono::seconds(5);

Os::ChildProcess startOrFail(Os::ChildProcessLauncher& launcher, const std::vector<std::string>& argv) {
    int error = 0;
    auto child = launcher.start(argv, error);
    EXPECT_TRUE(child) << "errno " << error;
    // The expectation above has already marked a failed start; a default ChildProcess lets the
    // caller go on.
    return child ? std::move(*child) : Os::ChildProcess();
}

TEST(ChildProcessLauncherTest, ChildLeadsItsOwnGroupAndReadsNothing) {
    Os::ChildProcessLauncher launcher;
    auto sleeper = startOrFail(launcher, {"/bin/sleep", "30"});
    EXPECT_EQ(::getpgid(sleeper.processId()), sleeper.processId());
    EXPECT_NE(::getpgid(sleeper.processId()), ::getpgrp());

    // With standard input at its end, read fails at once and the shell exits with 7; an input left
    // open could block it past the limit.
    auto reader = startOrFail(launcher, {"/bin/sh", "-c", "read line || exit 7"});
    ASSERT_TRUE(reader.waitForExit(kLaunchedExitLimit));
    EXPECT_EQ(reader.exitCode(), 7);
}

TEST(ChildProcessLauncherTest, ProgramsThatCannotRunGiveTheirErrno) {
    Os::ChildProcessLauncher launcher;
    // A directory cannot be executed, hence EACCES; a bare name gives EINVAL, so PATH is not
    // searched.
    const struct {
        std::vector<std::string> argv;
        int error;
    } cases[] = {
        {{"/nonexistent/quillmere-wireguard-go", "utun0"}, ENOENT},
        {{"/tmp"}, EACCES},
        {{"sleep", "1"}, EINVAL},
        {{}, EINVAL},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.argv.empty() ? "(empty)" : testCase.argv.front());
        int error = 0;
        EXPECT_FALSE(launcher.start(testCase.argv, error));
        EXPECT_EQ(error, testCase.error);
    }
}

TEST(ChildProcessLauncherTest, NoDescriptorOfTheParentReachesTheChild) {
    // Opened the careless way, without close-on-exec.
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 0);
    Os::ChildProcessLauncher launcher;
    auto child = startOrFail(launcher, {"/bin/sh", "-c", "test -e /proc/self/fd/" + std::to_string(inheritable)});
    ASSERT_TRUE(child.waitForExit(kLaunchedExitLimit));
    // test exits with 1 when the path is missing, so 1 means the shell has no such descriptor.
    EXPECT_EQ(child.exitCode(), 1);
    ::close(inheritable);
}

TEST(ChildProcessLauncherTest, ChildrenOutliveTheCallingThreadButNotTheLauncher) {
    auto launcher = std::make_unique<Os::ChildProcessLauncher>();
    Os::ChildProcess child;
    // The death signal follows the thread that forked, so a caller's short-lived thread must not matter.
    std::thread caller([&] { child = startOrFail(*launcher, {"/bin/sleep", "30"}); });
    caller.join();
    EXPECT_FALSE(child.waitForExit(std::chrono::milliseconds(300)));

    launcher.reset();
    ASSERT_TRUE(child.waitForExit(kLaunchedExitLimit));
    // 128 + 9 = 137: the child was killed and did not end by itself.
    EXPECT_EQ(child.exitCode(), 128 + SIGKILL);
}

}  // namespace
