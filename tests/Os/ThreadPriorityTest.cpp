/*
 * Checks that lowering a thread's priority changes the calling thread and leaves the main thread
 * alone. Each case runs in a new worker thread, because without privileges a raised niceness
 * cannot be taken back.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "Os/ThreadPriority.h"

namespace {

int nicenessOf(pid_t thread) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread)); }

}  // namespace

// A thread at the default niceness is lowered; one already lower is never raised; other threads keep theirs.
TEST(ThreadPriorityTest, LowersOnlyTheCallingThreadAndNeverRaisesIt) {
    struct Case {
        int startingNiceness;
        int lowestExpected;
        int highestExpected;
    };
    // A higher niceness means a lower priority: from 0 any value from 1 to 19 passes, while 15
    // must stay 15.
    for (const Case testCase : {Case{0, 1, 19}, Case{15, 15, 15}}) {
        SCOPED_TRACE(testCase.startingNiceness);
        const pid_t mainThread = ::gettid();
        const int mainBefore = nicenessOf(mainThread);
        int after = 0;
        bool lowered = false;
        std::thread worker([&] {
            // A failure here leaves just the lambda; lowered then stays false and fails the test
            // below.
            ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), testCase.startingNiceness), 0);
            lowered = Os::ThreadPriority::lowerForCurrentThread();
            after = nicenessOf(::gettid());
        });
        worker.join();
        EXPECT_TRUE(lowered);
        EXPECT_GE(after, testCase.lowestExpected);
        EXPECT_LE(after, testCase.highestExpected);
        EXPECT_EQ(nicenessOf(mainThread), mainBefore);
    }
}
