#pragma once

#include <QtGlobal>
#include <functional>
#include <memory>

// A timer of the signalling link. The link's back-off, refresh retries, pings, pong deadline and network
// debounce all run on these, so tests drive them with a fake clock instead of waiting.
class LinkTimer {
public:
    virtual ~LinkTimer() = default;
    virtual void start(int intervalMs) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    // Milliseconds left, or -1 when stopped.
    virtual int remainingTime() const = 0;
    virtual int interval() const = 0;
    void setCallback(std::function<void()> onTimeout) { callback = std::move(onTimeout); }

protected:
    void fire() {
        if (callback) callback();
    }

private:
    std::function<void()> callback;
};

// Makes the link's timers and tells the time.
class LinkClock {
public:
    virtual ~LinkClock() = default;
    virtual std::unique_ptr<LinkTimer> createTimer(bool singleShot) = 0;
    // Milliseconds since the epoch.
    virtual qint64 nowMs() const = 0;
    // Milliseconds of a clock that only moves on, whatever the system time is set to: for waits and ages.
    virtual qint64 steadyMs() const = 0;
};

// The real clock: QTimer, the system time and the monotonic clock.
class SystemLinkClock : public LinkClock {
public:
    std::unique_ptr<LinkTimer> createTimer(bool singleShot) override;
    qint64 nowMs() const override;
    qint64 steadyMs() const override;
};
