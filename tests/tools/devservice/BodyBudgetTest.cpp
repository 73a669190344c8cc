// Large request bodies under way, on an injected clock: each network and the place around it hold one at a time,
// a body beyond a network's share leaves room for bodies within theirs, and a body dropped before its end keeps its
// network out for as long again as it held its bytes.

#include <gtest/gtest.h>

#include <vector>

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

TEST(BodyBudgetTest, BodiesBeyondANetworksShareLeaveRoomForReportsOfNetworksHoldingNone) {
    BodyBudget budget(256 * kMiB, 50 * kMiB, [] { return 0; });  // large room 224 MiB, a network's share 14 MiB
    // Five networks, each in a /16 of its own, declare 44 MiB reports they send at the due rate.
    std::vector<std::shared_ptr<BodyBudget::Hold>> held;
    for (int network = 0; network < 5; ++network) {
        if (auto hold = budget.take(QStringLiteral("10.%1.0.1").arg(network), 44 * kMiB)) held.push_back(hold);
    }
    EXPECT_EQ(held.size(), 3U) << "the fourth would leave less than four shares free";
    const struct {
        const char* caller;
        qint64 bytes;
        bool fits;
        const char* why;
    } newcomers[] = {
        {"192.0.2.1", 5 * kMiB, true, "a report within the share"},
        {"198.51.100.1", 14 * kMiB, true, "a report of a whole share"},
        {"203.0.113.1", 50 * kMiB, false, "a largest report, beyond the share, while the kept room is all that is left"},
        {"100.64.0.1", 14 * kMiB, true, "another report of a whole share"},
        {"100.65.0.1", 14 * kMiB, true, "and one more, in the room kept"},
    };
    for (const auto& newcomer : newcomers) {
        auto hold = budget.take(newcomer.caller, newcomer.bytes);
        EXPECT_EQ(hold != nullptr, newcomer.fits) << newcomer.why;
        if (hold) held.push_back(hold);
    }
}

TEST(BodyBudgetTest, AnUploadBehindItsDueRateIsCutOnlyWhenThatLetsTheNewBodyIn) {
    // Other networks hold 44 MiB bodies beside the one behind its due rate; a fresh network asks for 44 MiB.
    const struct {
        int others;
        qint64 laggardBytes;
        bool cut;
        const char* why;
    } cases[] = {
        {3, 5 * kMiB, false, "cutting a report within its share would still leave no room"},
        {2, 44 * kMiB, true, "cutting a body as large as the new one makes its room"},
    };
    for (const auto& step : cases) {
        BodyBudget budget(256 * kMiB, 50 * kMiB, [] { return 0; });
        std::vector<std::shared_ptr<BodyBudget::Hold>> held;
        for (int network = 0; network < step.others; ++network) {
            held.push_back(budget.take(QStringLiteral("10.%1.0.1").arg(network), 44 * kMiB));
        }
        auto laggard = budget.take("192.0.2.1", step.laggardBytes);
        ASSERT_TRUE(laggard) << step.why;
        bool cut = false;
        budget.laggards()->add(&laggard, {[] { return 1.0; },
                                          [&] {
                                              cut = true;
                                              laggard.reset();
                                              return true;
                                          },
                                          step.laggardBytes});
        EXPECT_EQ(budget.take("10.9.0.1", 44 * kMiB) != nullptr, step.cut) << step.why;
        EXPECT_EQ(cut, step.cut) << step.why;
    }
}

}  // namespace
