/*
 * Runs timers on simulated time, so that a test can pass hours without waiting. The clock makes
 * each timer and hands over its ownership, keeping a plain pointer in a list whose positions serve
 * as the timer numbers. Advancing picks the earliest due timer, moves the time to it and lets it
 * fire, until none is due by the target. The clock must outlive its timers, since they read its
 * time and their destructors write to its list.
 */
#include "FakeLinkClock.h"

#include <algorithm>
#include <stdexcept>

class FakeLinkTimer : public LinkTimer {
public:
    FakeLinkTimer(FakeLinkClock& clock, bool singleShot) : clock(clock), singleShot(singleShot) {}
    // The slot is set to null, not erased, so the numbers of the later timers stay valid.
    ~FakeLinkTimer() override { std::replace(clock.timers.begin(), clock.timers.end(), this, static_cast<FakeLinkTimer*>(nullptr)); }

    void start(int intervalMs) override {
        period = intervalMs;
        due = clock.now + intervalMs;
        active = true;
        started.append(intervalMs);
    }
    void stop() override { active = false; }
    bool isActive() const override { return active; }
    int remainingTime() const override { return active ? static_cast<int>(due - clock.now) : -1; }
    int interval() const override { return period; }

    void expire() {
        // The state is settled before fire(), so a handler that calls start() or stop() has the
        // last word. A repeating timer counts from its due time, not from the target of the
        // advance.
        if (singleShot)
            active = false;
        else
            due += period;
        fire();
    }

    FakeLinkClock& clock;
    bool singleShot;
    bool active = false;
    int period = 0;
    qint64 due = 0;
    QList<int> started;
};

std::unique_ptr<LinkTimer> FakeLinkClock::createTimer(bool singleShot) {
    auto timer = std::make_unique<FakeLinkTimer>(*this, singleShot);
    timers.push_back(timer.get());
    return timer;
}

void FakeLinkClock::advance(qint64 ms) {
    const qint64 target = now + ms;
    for (;;) {
        FakeLinkTimer* next = nullptr;
        // The search starts afresh after each firing, because a handler may start, stop, make or
        // destroy timers. On equal due times the timer made first wins. A repeating timer of 30
        // under advance(100) fires at 30, 60 and 90, and the time then ends at 100.
        for (FakeLinkTimer* timer : timers)
            if (timer && timer->active && timer->due <= target && (!next || timer->due < next->due)) next = timer;
        if (!next) break;
        now = next->due;
        next->expire();
    }
    now = target;
}

LinkTimer& FakeLinkClock::timer(int index) const {
    if (!timers.at(index)) throw std::logic_error("timer destroyed");
    return *timers.at(index);
}

QList<int> FakeLinkClock::starts(int index) const {
    return timers.at(index) ? timers.at(index)->started : QList<int>{};
}
