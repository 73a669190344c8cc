/*
 * Measures how late a repeating timer fires on the event loop and appends the longest lateness of
 * a period to a file, one number per line. start sets the baselines and must run before the first
 * tick; tick compares the clock with the previous tick, logs long stalls and calls flush when the
 * period is over.
 */
#include "Utils/EventLoopStallProbe.h"

#include <QtGlobal>
#include <algorithm>

#include "Utils/Logger.h"

std::unique_ptr<EventLoopStallProbe> EventLoopStallProbe::startFromEnvironment() {
    const QString path = qEnvironmentVariable(kFileVariable);
    if (path.isEmpty()) return nullptr;
    // The clock lambda shares ownership of the timer, which therefore outlives this function.
    auto steady = std::make_shared<QElapsedTimer>();
    steady->start();
    auto probe = std::make_unique<EventLoopStallProbe>(path, [steady] { return steady->elapsed(); });
    if (!probe->isOpen()) {
        Logger::warning(QStringLiteral("Event loop probe: cannot write %1").arg(path), __FILE__, __LINE__);
        return nullptr;
    }
    probe->start();
    Logger::info(QStringLiteral("Event loop probe: writing the longest lateness of each second to %1").arg(path),
                 __FILE__, __LINE__);
    return probe;
}

namespace {

QString schedulingNote(const std::optional<Os::ThreadSchedulingTimes>& before,
                       const std::optional<Os::ThreadSchedulingTimes>& after) {
    // The counters are running totals, so the stall's share is their difference: 5000000 ns before
    // and 12000000 ns after give 7 ms.
    if (!before || !after) return {};
    constexpr qint64 kNsPerMs = 1000000;
    return QStringLiteral(" (on a processor %1 ms, waiting for one %2 ms)")
        .arg((after->runningNs - before->runningNs) / kNsPerMs)
        .arg((after->waitingForProcessorNs - before->waitingForProcessorNs) / kNsPerMs);
}

}  // namespace

EventLoopStallProbe::EventLoopStallProbe(const QString& path, Clock clock, SchedulingTimes schedulingTimes)
    : file(path), clock(std::move(clock)), schedulingTimes(std::move(schedulingTimes)) {
    file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
    // Qt's default coarse timer may be off by about 5 percent, which would show up as lateness.
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(kTickMs);
    connect(&timer, &QTimer::timeout, this, &EventLoopStallProbe::tick);
}

void EventLoopStallProbe::start() {
    lastTick = periodStart = clock();
    lastTimes = schedulingTimes();
    timer.start();
}

void EventLoopStallProbe::tick() {
    const qint64 now = clock();
    const auto times = schedulingTimes();
    // With a tick of 50 ms, a gap of 180 ms counts as 130; an early tick counts as 0.
    const qint64 lateness = std::max<qint64>(0, now - lastTick - kTickMs);
    lastTick = now;
    longestInPeriod = std::max(longestInPeriod, lateness);
    if (lateness > kLoggedLatenessMs) {
        Logger::warning(QStringLiteral("Event loop probe: the event loop stalled for %1 ms%2")
                            .arg(lateness)
                            .arg(schedulingNote(lastTimes, times)),
                        __FILE__, __LINE__);
    }
    lastTimes = times;
    if (now - periodStart >= kReportPeriodMs) flush(now);
}

void EventLoopStallProbe::flush(qint64 now) {
    file.write(QByteArray::number(longestInPeriod) + '\n');
    file.flush();
    // The next period starts now, so a stall spanning several periods yields one line.
    periodStart = now;
    longestInPeriod = 0;
}
