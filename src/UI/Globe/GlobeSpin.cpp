/*
 * Smooths the moves of a drag into one velocity, caps it at the release, and then lets each tick
 * apply and shrink it until it falls below kStopSpeed.
 */
#include "UI/Globe/GlobeSpin.h"

#include <cmath>

double GlobeSpin::speed() const { return std::hypot(velocityYaw, velocityPitch); }

void GlobeSpin::trackMove(double yawChange, double pitchChange, double seconds) {
    if (seconds <= 0) return;
    // Each move weighs 0.4 against 0.6 for the past: from rest, 2 degrees in 0.016 s (125 per
    // second) give 50.
    velocityYaw = 0.4 * yawChange / seconds + 0.6 * velocityYaw;
    velocityPitch = 0.4 * pitchChange / seconds + 0.6 * velocityPitch;
}

bool GlobeSpin::fling(double msSinceLastMove) {
    const double current = speed();
    if (msSinceLastMove > kFlingWindowMs || current < kStopSpeed) {
        stop();
        return false;
    }
    if (current > kMaxSpeed) {
        velocityYaw *= kMaxSpeed / current;
        velocityPitch *= kMaxSpeed / current;
    }
    return true;
}

bool GlobeSpin::tick(double& yawChange, double& pitchChange) {
    const double seconds = kTickMs / 1000.0;
    // The angles are set before the decay, so the last tick, which returns false, still carries a
    // movement to apply.
    yawChange = seconds * velocityYaw;
    pitchChange = seconds * velocityPitch;
    const double decay = std::exp(-seconds / kDecaySeconds);
    velocityYaw *= decay;
    velocityPitch *= decay;
    if (speed() < kStopSpeed) {
        stop();
        return false;
    }
    return true;
}

void GlobeSpin::stop() {
    velocityYaw = 0;
    velocityPitch = 0;
}
