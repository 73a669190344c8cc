// Attempt windows on an injected clock.

#include <gtest/gtest.h>

#include "SignInThrottle.h"

using namespace DevService;

namespace {

TEST(SignInThrottleTest, CountsAttemptsPerAddressAndFailuresPerAccountInASlidingWindow) {
    qint64 now = 1'000'000;
    SignInThrottle throttle({3, 2, 1000}, [&] { return now; });

    for (int i = 0; i < 3; ++i) EXPECT_TRUE(throttle.allow("198.51.100.1", "a@x"));
    EXPECT_FALSE(throttle.allow("198.51.100.1", "b@x")) << "the address has used its attempts";
    EXPECT_TRUE(throttle.allow("198.51.100.2", "b@x")) << "another address has its own";

    throttle.recordFailure("c@x");
    throttle.recordFailure("c@x");
    EXPECT_FALSE(throttle.allow("198.51.100.3", "c@x")) << "the account has failed too often";
    EXPECT_TRUE(throttle.allow("198.51.100.3", "d@x"));

    now += 999;
    EXPECT_FALSE(throttle.allow("198.51.100.1", "a@x")) << "still inside the window";
    now += 1;
    EXPECT_TRUE(throttle.allow("198.51.100.1", "a@x")) << "the oldest attempts left the window";
    EXPECT_TRUE(throttle.allow("198.51.100.4", "c@x"));
}

TEST(SignInThrottleTest, ARefusedAttemptDoesNotCount) {
    qint64 now = 0;
    SignInThrottle throttle({2, 1, 1000}, [&] { return now; });
    throttle.recordFailure("locked@x");
    EXPECT_FALSE(throttle.allow("198.51.100.1", "locked@x"));
    EXPECT_FALSE(throttle.allow("198.51.100.1", "locked@x"));
    EXPECT_TRUE(throttle.allow("198.51.100.1", "open@x"));
    EXPECT_TRUE(throttle.allow("198.51.100.1", "open@x"));
}

}  // namespace
