// The count of running-configuration fetches: one summary line per 1800 requests or per 300 seconds.
#include <gmock/gmock.h>

#include "RuntimeConfigRequestStats.h"

namespace {

using Clock = RuntimeConfigRequestStats::Clock;

// Drives RuntimeConfigRequestStats with a clock the tests move by hand: the lambda reads current
// on each call, so an advance counts from the next record. current is declared before stats so
// that it is initialised before the clock can read it.
class RuntimeConfigRequestStatsTest : public ::testing::Test {
protected:
    void advance(int seconds) { current += std::chrono::seconds(seconds); }

    Clock::time_point current{std::chrono::hours(1)};
    RuntimeConfigRequestStats stats{[this] { return current; }};
};

TEST_F(RuntimeConfigRequestStatsTest, FirstRequestClosesAWindowAtOnce) {
    const auto line = stats.record(true);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->toStdString(),
              "[MainApp] 1 GET_CONFIGURATION requests processed (1 from timers, 0 from events) in last 0 seconds");
}

TEST_F(RuntimeConfigRequestStatsTest, WindowClosesAtThreeHundredSeconds) {
    // This first request closes a window of its own, so the summary below counts only the two
    // after it: one timer, one event.
    stats.record(false);
    advance(299);
    EXPECT_FALSE(stats.record(true));
    advance(1);
    const auto line = stats.record(false);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->toStdString(),
              "[MainApp] 2 GET_CONFIGURATION requests processed (1 from timers, 1 from events) in last 300 seconds");
    advance(1);
    EXPECT_FALSE(stats.record(false)) << "the counts and the window restart with the summary";
}

TEST_F(RuntimeConfigRequestStatsTest, EighteenHundredRequestsCloseTheWindowEarly) {
    stats.record(false);
    std::optional<QString> line;
    int lines = 0;
    for (int request = 1; request <= 1800; ++request) {
        // The clock moves 18 times, 18 seconds in all and far below 300, so only the count can
        // close the window. Multiples of 3 are events: 600 of 1800.
        if (request % 100 == 0) advance(1);
        if (auto each = stats.record(request % 3 != 0)) {
            line = each;
            ++lines;
        }
    }
    EXPECT_EQ(lines, 1);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->toStdString(),
              "[MainApp] 1800 GET_CONFIGURATION requests processed (1200 from timers, 600 from events) in last 18 "
              "seconds");
    EXPECT_FALSE(stats.record(false));
}

}  // namespace
