#pragma once

#include <QList>
#include <vector>

#include "Signalling/LinkClock.h"

class FakeLinkTimer;

// A clock that stands still until the test advances it; due timers fire in time order as it passes them.
// Timers are numbered in the order they were made.
class FakeLinkClock : public LinkClock {
public:
    std::unique_ptr<LinkTimer> createTimer(bool singleShot) override;
    qint64 nowMs() const override { return now + systemTimeStep; }
    qint64 steadyMs() const override { return now; }

    void advance(qint64 ms);
    // The system time is set forward (or back, negative): the steady clock and the timers do not move.
    void stepSystemTime(qint64 ms) { systemTimeStep += ms; }
    LinkTimer& timer(int index) const;
    // Every interval a timer was started with, in order.
    QList<int> starts(int index) const;

private:
    friend class FakeLinkTimer;
    qint64 now = 1'800'000'000'000;
    qint64 systemTimeStep = 0;
    std::vector<FakeLinkTimer*> timers;
};
