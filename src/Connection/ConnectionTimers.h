#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <vector>

#include "Signalling/LinkClock.h"

// The connection ladder's timers on an injectable clock. A timer is never destroyed while its own callback
// runs: a retired timer is stopped at once and freed later from the event loop.
class ConnectionTimers : public QObject {
public:
    explicit ConnectionTimers(LinkClock& clock, QObject* parent = nullptr) : QObject(parent), clock(clock) {}

    qint64 nowMs() const { return clock.nowMs(); }
    // Fires once after ms; its context is the owner of these timers, so it never fires after the owner is gone.
    void singleShot(int ms, std::function<void()> callback);
    // A stopped single-shot timer, owned here until retired.
    LinkTimer* create(std::function<void()> callback);
    void retire(LinkTimer* timer);
    // A stopped repeating timer, owned by the caller.
    std::unique_ptr<LinkTimer> createRepeating(std::function<void()> callback);

private:
    void sweepLater();

    LinkClock& clock;
    std::vector<std::unique_ptr<LinkTimer>> live;
    std::vector<std::unique_ptr<LinkTimer>> retired;
    bool sweepQueued = false;
};
