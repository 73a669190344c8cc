/*
 * Hands out timers and defers their destruction. Owned timers sit in live until retire() moves
 * them to retired, which a queued call empties once the running callback has returned.
 */
#include "Connection/ConnectionTimers.h"

#include <QMetaObject>
#include <algorithm>

void ConnectionTimers::singleShot(int ms, std::function<void()> callback) {
    // Created without a callback first, because the callback needs the timer's own pointer to
    // retire it.
    LinkTimer* timer = create({});
    timer->setCallback([this, timer, callback = std::move(callback)] {
        retire(timer);
        callback();
    });
    timer->start(ms);
}

LinkTimer* ConnectionTimers::create(std::function<void()> callback) {
    live.push_back(clock.createTimer(true));
    live.back()->setCallback(std::move(callback));
    return live.back().get();
}

std::unique_ptr<LinkTimer> ConnectionTimers::createRepeating(std::function<void()> callback) {
    auto timer = clock.createTimer(false);
    timer->setCallback(std::move(callback));
    return timer;
}

void ConnectionTimers::retire(LinkTimer* timer) {
    if (!timer) return;
    timer->stop();
    const auto found =
        std::find_if(live.begin(), live.end(), [timer](const auto& owned) { return owned.get() == timer; });
    // A timer not in live, such as a repeating one, is only stopped.
    if (found == live.end()) return;
    retired.push_back(std::move(*found));
    live.erase(found);
    sweepLater();
}

void ConnectionTimers::sweepLater() {
    // One queued sweep frees every timer retired before it runs.
    if (sweepQueued) return;
    sweepQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            sweepQueued = false;
            retired.clear();
        },
        Qt::QueuedConnection);
}
