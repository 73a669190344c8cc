/*
 * Feeds drag steps into a spin, flings it and ticks it by hand, so the results depend on tick
 * counts and not on a clock.
 */
#include <gtest/gtest.h>

#include "UI/Globe/GlobeSpin.h"

TEST(GlobeSpinTest, FlingIsCappedAndDecaysToAStop) {
    GlobeSpin spin;
    for (int i = 0; i < 30; ++i) spin.trackMove(5, 0, 0.01);  // 500 degrees per second
    EXPECT_NEAR(spin.yawVelocity(), 500, 1e-3);
    ASSERT_TRUE(spin.fling(10));
    EXPECT_NEAR(spin.speed(), 240, 1e-9);

    double yaw = 0, yawChange = 0, pitchChange = 0;
    int ticks = 1;
    spin.tick(yawChange, pitchChange);
    EXPECT_NEAR(yawChange, 240 * 0.016, 1e-9);
    yaw += yawChange;
    while (spin.tick(yawChange, pitchChange)) {
        yaw += yawChange;
        ASSERT_LT(++ticks, 200) << "the spin never ended";
    }
    // ln(240 / 2) / (0.016 / 0.22) is about 66 ticks from the cap down to the least speed of 2.
    EXPECT_NEAR(ticks, 66, 2);
    EXPECT_NEAR(yaw, 240 * 0.22, 3) << "the spin covers about speed times the time constant";
    EXPECT_EQ(spin.speed(), 0);
}

TEST(GlobeSpinTest, HoldingStillOrMovingSlowlyDoesNotSpin) {
    GlobeSpin late;
    late.trackMove(5, 0, 0.01);
    EXPECT_FALSE(late.fling(100));
    EXPECT_EQ(late.speed(), 0);

    GlobeSpin slow;
    // 0.01 degrees in 0.01 s is only 1 degree per second.
    slow.trackMove(0.01, 0, 0.01);
    EXPECT_FALSE(slow.fling(10));
}
