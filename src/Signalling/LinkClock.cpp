/*
 * Backs the link's timers and times with Qt and the standard library: each timer wraps a QTimer
 * whose timeout goes through fire to whatever callback is set at that moment, and a timeout with
 * none set does nothing.
 */
#include "Signalling/LinkClock.h"

#include <QDateTime>
#include <QTimer>
#include <chrono>

namespace {

class QtLinkTimer : public LinkTimer {
public:
    explicit QtLinkTimer(bool singleShot) {
        timer.setSingleShot(singleShot);
        // No context object is needed: the timer is a member, so the connection ends with it.
        QObject::connect(&timer, &QTimer::timeout, [this] { fire(); });
    }
    void start(int intervalMs) override { timer.start(intervalMs); }
    void stop() override { timer.stop(); }
    bool isActive() const override { return timer.isActive(); }
    int remainingTime() const override { return timer.remainingTime(); }
    int interval() const override { return timer.interval(); }

private:
    QTimer timer;
};

}  // namespace

std::unique_ptr<LinkTimer> SystemLinkClock::createTimer(bool singleShot) {
    return std::make_unique<QtLinkTimer>(singleShot);
}

qint64 SystemLinkClock::nowMs() const { return QDateTime::currentMSecsSinceEpoch(); }

qint64 SystemLinkClock::steadyMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
