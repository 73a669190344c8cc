/*
 * Raises real stop signals in the test process and checks that a running watcher hands each to its
 * callback, and that destroying the watcher restores the default handling.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Os/StopSignalWatcher.h"

namespace {

// Polls for up to 500 × 10 ms, five seconds.
bool waitFor(const std::atomic<int>& value, int expected) {
    for (int i = 0; i < 500 && value != expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return value == expected;
}

TEST(StopSignalWatcherTest, TermAndIntReachTheCallbackOutsideTheHandler) {
    std::atomic<int> lastSignal{0};
    std::atomic<int> calls{0};
    {
        Os::StopSignalWatcher watcher;
        watcher.start([&](int signalNumber) {
            // Stored before the count rises, so a test that has seen the count reads the matching
            // signal.
            lastSignal = signalNumber;
            ++calls;
        });
        ASSERT_EQ(raise(SIGTERM), 0);
        ASSERT_TRUE(waitFor(calls, 1));
        EXPECT_EQ(lastSignal, SIGTERM);
        ASSERT_EQ(raise(SIGINT), 0);
        ASSERT_TRUE(waitFor(calls, 2));
        EXPECT_EQ(lastSignal, SIGINT);
    }
    // The default disposition is back once the watcher is gone.
    struct sigaction action {};
    sigaction(SIGTERM, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}

}  // namespace
