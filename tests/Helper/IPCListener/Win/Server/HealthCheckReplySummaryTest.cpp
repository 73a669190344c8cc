/*
 * Checks how blank health check replies are recognized and how replies are counted into a report
 * every thirty minutes, with time points passed in so that nothing waits.
 */
#include <gtest/gtest.h>

#include "Helper/IPCListener/Win/Server/HealthCheckReplySummary.h"

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(HealthCheckReplySummaryTest, EmptyDocuments) {
    EXPECT_TRUE(isEmptyHealthChecksJson(R"({"healthChecks":[]})"));
    EXPECT_TRUE(isEmptyHealthChecksJson(" { \"healthChecks\" : [ ] }\n"));
    // White space alone counts as empty too.
    EXPECT_TRUE(isEmptyHealthChecksJson(" \n\t"));
    EXPECT_FALSE(isEmptyHealthChecksJson(R"({"healthChecks":[{"sourceIP":"10.8.0.2"}]})"));
}

TEST(HealthCheckReplySummaryTest, ReportsWithTheFirstReplyAfterThirtyMinutes) {
    HealthCheckReplySummary summary;
    const auto start = std::chrono::steady_clock::time_point() + minutes(5);
    // True marks an empty reply. This first call opens the window.
    EXPECT_FALSE(summary.count(true, start));
    EXPECT_FALSE(summary.count(false, start + minutes(10)));
    EXPECT_FALSE(summary.count(true, start + minutes(30) - seconds(1)));
    // The reporting reply is itself counted: four in all, two of them passed as false.
    const auto report = summary.count(false, start + minutes(45));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->totalRequests, 4u);
    EXPECT_EQ(report->nonEmptyResponses, 2u);
    // The next window starts with the report.
    EXPECT_FALSE(summary.count(true, start + minutes(74)));
    // Exactly 30 minutes after the report at 45; minute 74 was only 29.
    const auto next = summary.count(true, start + minutes(75));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->totalRequests, 2u);
    EXPECT_EQ(next->nonEmptyResponses, 0u);
}

}  // namespace
