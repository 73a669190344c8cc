// Attempt windows on an injected clock, and the hashing queue's share per caller.

#include <gtest/gtest.h>

#include <QTest>

#include "PasswordHasher.h"
#include "ServiceProcess.h"
#include "SignInThrottle.h"

using namespace DevService;

namespace {

struct Attempts {
    SignInThrottle throttle;
    // The delay of an admitted attempt that then ran its check, or nothing when refused.
    std::optional<qint64> attempt(const QString& address, const QString& account, bool succeeds) {
        const auto delay = throttle.admit(address, account);
        if (!delay || !throttle.begin(account)) return std::nullopt;
        throttle.finish(address, account, succeeds);
        return delay;
    }
};

TEST(SignInThrottleTest, CountsAttemptsPerAddressInASlidingWindow) {
    qint64 now = 1'000'000;
    Attempts a{SignInThrottle({3, 2, 8, 1000}, [&] { return now; })};

    for (int i = 0; i < 3; ++i) EXPECT_TRUE(a.attempt("198.51.100.1", "a@x", true));
    EXPECT_FALSE(a.attempt("198.51.100.1", "b@x", true)) << "the address has used its attempts";
    EXPECT_TRUE(a.attempt("198.51.100.2", "b@x", true)) << "another address has its own";

    now += 999;
    EXPECT_FALSE(a.attempt("198.51.100.1", "a@x", true)) << "still inside the window";
    now += 1;
    EXPECT_TRUE(a.attempt("198.51.100.1", "a@x", true)) << "the oldest attempts left the window";
}

TEST(SignInThrottleTest, FailuresRefuseTheirOwnAddressAndOnlySlowDownOthers) {
    qint64 now = 0;
    SignInThrottle::Limits limits{100, 2, 8, 1000};
    limits.firstDelayMs = 100;
    limits.maxDelayMs = 800;
    Attempts a{SignInThrottle(limits, [&] { return now; })};

    EXPECT_EQ(a.attempt("guesser", "owner@x", false), 0);
    EXPECT_EQ(a.attempt("guesser", "owner@x", false), 0);
    EXPECT_FALSE(a.attempt("guesser", "owner@x", true)) << "the guessing address has failed too often";
    EXPECT_EQ(a.attempt("owner", "owner@x", true), 0) << "the owner's address is neither refused nor slowed";

    // Guessers on many addresses: beyond one address's allowance every further failure doubles the wait.
    const std::vector<std::pair<const char*, qint64>> delays = {{"second", 0},  {"third", 100}, {"fourth", 200},
                                                                {"fifth", 400}, {"sixth", 800}, {"seventh", 800}};
    for (const auto& [address, delay] : delays) {
        SCOPED_TRACE(address);
        EXPECT_EQ(a.attempt(address, "owner@x", false), delay);
    }
    EXPECT_EQ(a.attempt("owner", "owner@x", true), 800) << "slowed, never refused";
    EXPECT_EQ(a.attempt("owner", "other@x", true), 0) << "other accounts are untouched";
    now += 1000;
    EXPECT_EQ(a.attempt("guesser", "owner@x", true), 0) << "the failures left the window";
}

TEST(SignInThrottleTest, ChecksOneAttemptOfAnAccountAtATime) {
    qint64 now = 0;
    SignInThrottle throttle({20, 10, 1, 1000}, [&] { return now; });
    ASSERT_TRUE(throttle.admit("198.51.100.1", "busy@x"));
    ASSERT_TRUE(throttle.begin("busy@x"));
    EXPECT_FALSE(throttle.begin("busy@x"));
    EXPECT_TRUE(throttle.begin("other@x"));
    throttle.finish("198.51.100.1", "busy@x", false);
    EXPECT_TRUE(throttle.begin("busy@x"));
}

TEST(PasswordHasherTest, GivesEachCallerAShareOfTheQueue) {
    DevServiceTest::ensureApplication();
    PasswordHasher hasher(1, 4, 2);
    int done = 0;
    auto count = [&](bool) { ++done; };
    EXPECT_TRUE(hasher.verify("!x", "p", "a", count));
    EXPECT_TRUE(hasher.verify("!x", "p", "a", count));
    EXPECT_FALSE(hasher.verify("!x", "p", "a", count)) << "the caller's share is full";
    EXPECT_TRUE(hasher.verify("!x", "p", "b", count));
    EXPECT_TRUE(hasher.verify("!x", "p", "c", count));
    EXPECT_FALSE(hasher.verify("!x", "p", "d", count)) << "the whole queue is full";
    ASSERT_TRUE(QTest::qWaitFor([&] { return done == 4; }, 5000));
    EXPECT_TRUE(hasher.verify("!x", "p", "a", count)) << "finished checks free their share";
    ASSERT_TRUE(QTest::qWaitFor([&] { return done == 5; }, 5000));
}

}  // namespace
