/*
 * Runs the wait for a service to stop against scripted answers and a counted sleep, so that its
 * limits on queries and time are checked without real waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "IsolatedAppEnvironment.h"
#include "Platform/ServiceStopWait.h"

namespace {

using namespace std::chrono_literals;
using Status = ServiceStopWait::Status;

struct Case {
    const char* name;
    std::vector<Status> answers;  // one per query; the last one repeats
    bool expectedStopped;
    int expectedQueries;
    int expectedFailureLines;
};

// The fields say whether the query succeeded, whether the service has stopped, and the error text.
const Status running{true, false, {}};
const Status stopped{true, true, {}};

// Puts the stop after the given number of running answers: stoppedAfter(2) stops at the third
// query, and stoppedAfter(20) only at a 21st that is never made.
std::vector<Status> stoppedAfter(std::size_t runningAnswers) {
    std::vector<Status> answers(runningAnswers, running);
    answers.push_back(stopped);
    return answers;
}

TEST(ServiceStopWaitTest, PollsEveryHalfSecondForAtMostTenSeconds) {
    const Status failed{false, false, "access denied"};
    const Case cases[] = {
        {"stops at the third query", stoppedAfter(2), true, 3, 0},
        {"stops at the last query", stoppedAfter(19), true, 20, 0},
        {"would stop one query too late", stoppedAfter(20), false, 20, 0},
        {"never stops", {running}, false, 20, 0},
        {"query fails", {running, failed}, false, 2, 1},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        IsolatedAppEnvironment environment;
        int queries = 0;
        std::chrono::milliseconds slept{0};
        const bool result = ServiceStopWait::waitUntilStopped(
            [&] {
                // Counts the query and holds the index at the last answer, so a single entry
                // serves all 20 queries.
                const std::size_t index = std::min<std::size_t>(queries++, testCase.answers.size() - 1);
                return testCase.answers[index];
            },
            [&](std::chrono::milliseconds duration) {
                EXPECT_EQ(duration, 500ms);
                slept += duration;
            });
        EXPECT_EQ(result, testCase.expectedStopped);
        EXPECT_EQ(queries, testCase.expectedQueries);
        // One pause belongs to each query, including the one that ends the wait: 3 queries take
        // 1500 ms and 20 take the full 10 seconds.
        EXPECT_EQ(slept, 500ms * testCase.expectedQueries);
        EXPECT_EQ(environment.countInLog("Failed to query service status while waiting. Error: access denied"),
                  testCase.expectedFailureLines);
    }
}

}  // namespace
