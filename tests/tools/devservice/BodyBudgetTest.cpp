// Large request bodies under way, on an injected clock: each network and the place around it hold one at a time,
// and a body dropped before its end keeps its network out for as long again as it held its bytes.

#include <gtest/gtest.h>

#include "BodyBudget.h"

using namespace DevService;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

TEST(BodyBudgetTest, ANetworkHoldsOneLargeBodyAtATimeAndOneDroppedUnfinishedCountsForAWhile) {
    qint64 now = 0;
    BodyBudget budget(256 * kMiB, 50 * kMiB, [&] { return now; });  // a network's large share: 14 MiB
    auto first = budget.take("198.51.100.1", 40 * kMiB);
    ASSERT_TRUE(first) << "a network holding none takes one body of any size";
    const struct {
        const char* caller;
        qint64 bytes;
        bool fits;
        const char* why;
    } whileHeld[] = {
        {"198.51.100.2", 2 * kMiB, false, "a second large body of the network"},
        {"198.51.101.1", 2 * kMiB, false, "a large body of another network of the /16"},
        {"198.51.100.3", kMiB, true, "a small body of the network, within its share of all bodies"},
        {"198.52.0.1", 50 * kMiB, true, "a large body of another /16"},
    };
    for (const auto& step : whileHeld)
        EXPECT_EQ(budget.take(step.caller, step.bytes) != nullptr, step.fits) << step.why;

    now += 60'000;
    first.reset();  // dropped before its end
    EXPECT_FALSE(budget.take("198.51.100.1", 2 * kMiB)) << "its network, while the unfinished body counts";
    EXPECT_FALSE(budget.take("198.51.101.1", 2 * kMiB)) << "the /16 too";
    now += 60'000;
    auto second = budget.take("198.51.100.1", 50 * kMiB);
    ASSERT_TRUE(second) << "as long again as it was held, it counts no more";
    now += 60'000;
    second->arrived();
    second.reset();
    EXPECT_TRUE(budget.take("198.51.100.1", 50 * kMiB)) << "a body that arrived whole counts against nobody";
}

}  // namespace
