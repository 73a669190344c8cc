#pragma once

// The globe's inertia after a drag: the velocity a drag builds up, the fling that starts a spin and
// the decay that ends it by itself.
class GlobeSpin {
public:
    static constexpr int kTickMs = 16;
    static constexpr double kMaxSpeed = 240.0;      // degrees per second
    static constexpr double kStopSpeed = 2.0;       // degrees per second
    static constexpr double kFlingWindowMs = 90.0;  // a release later than this after the last move holds still
    static constexpr double kDecaySeconds = 0.22;

    double yawVelocity() const { return velocityYaw; }
    double pitchVelocity() const { return velocityPitch; }
    double speed() const;

    // A drag moved the globe by these angles over `seconds`.
    void trackMove(double yawChange, double pitchChange, double seconds);
    // The button came up `msSinceLastMove` after the last move: true when a spin starts.
    bool fling(double msSinceLastMove);
    // One timer tick: the angles to add; false when the spin has died down.
    bool tick(double& yawChange, double& pitchChange);
    void stop();

private:
    double velocityYaw = 0;
    double velocityPitch = 0;
};
