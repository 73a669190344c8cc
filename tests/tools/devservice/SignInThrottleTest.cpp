// Attempt windows on an injected clock.

#include <gtest/gtest.h>

#include "SignInThrottle.h"

using namespace DevService;

namespace {

TEST(SignInThrottleTest, CountsAttemptsPerAddressAndFailuresPerAccountInASlidingWindow) {
    qint64 now = 1'000'000;
    SignInThrottle throttle({3, 2, 8, 1000}, [&] { return now; });
    auto attempt = [&](const QString& address, const QString& account, bool succeeds) {
        if (!throttle.allow(address, account)) return false;
        throttle.finish(account, succeeds);
        return true;
    };

    for (int i = 0; i < 3; ++i) EXPECT_TRUE(attempt("198.51.100.1", "a@x", true));
    EXPECT_FALSE(attempt("198.51.100.1", "b@x", true)) << "the address has used its attempts";
    EXPECT_TRUE(attempt("198.51.100.2", "b@x", true)) << "another address has its own";

    EXPECT_TRUE(attempt("198.51.100.3", "c@x", false));
    EXPECT_TRUE(attempt("198.51.100.4", "c@x", false));
    EXPECT_FALSE(attempt("198.51.100.5", "c@x", true)) << "the account has failed too often";
    EXPECT_TRUE(attempt("198.51.100.5", "d@x", true)) << "a refused attempt did not count for its address";

    now += 999;
    EXPECT_FALSE(attempt("198.51.100.1", "a@x", true)) << "still inside the window";
    now += 1;
    EXPECT_TRUE(attempt("198.51.100.1", "a@x", true)) << "the oldest attempts left the window";
    EXPECT_TRUE(attempt("198.51.100.6", "c@x", true));
}

TEST(SignInThrottleTest, ChecksOneAttemptOfAnAccountAtATime) {
    qint64 now = 0;
    SignInThrottle throttle({20, 10, 1, 1000}, [&] { return now; });
    ASSERT_TRUE(throttle.allow("198.51.100.1", "busy@x"));
    EXPECT_FALSE(throttle.allow("198.51.100.2", "busy@x"));
    EXPECT_TRUE(throttle.allow("198.51.100.2", "other@x"));
    throttle.finish("busy@x", false);
    EXPECT_TRUE(throttle.allow("198.51.100.2", "busy@x"));
}

}  // namespace
