#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "Os/ThreadSchedulingTimes.h"

// How late the event loop of the thread it lives on runs a short timer. For each second it appends the
// longest lateness in milliseconds to a file, one number a line, and it logs every lateness over the
// threshold so that the log shows what ran around it, with how much of it the thread spent on a processor and
// how much waiting for one. Off unless QUILLMERE_EVENT_LOOP_PROBE_FILE names
// the file: benchmarks read it.
class EventLoopStallProbe : public QObject {
public:
    static constexpr const char* kFileVariable = "QUILLMERE_EVENT_LOOP_PROBE_FILE";
    static constexpr int kTickMs = 10;
    static constexpr int kReportPeriodMs = 1000;
    static constexpr int kLoggedLatenessMs = 50;

    // Milliseconds of a monotonic clock.
    using Clock = std::function<qint64()>;
    using SchedulingTimes = std::function<std::optional<Os::ThreadSchedulingTimes>()>;

    // Started when the variable names a file it can append to; else nullptr.
    static std::unique_ptr<EventLoopStallProbe> startFromEnvironment();

    EventLoopStallProbe(const QString& path, Clock clock,
                        SchedulingTimes schedulingTimes = &Os::ThreadSchedulingTimes::ofCurrentThread);
    bool isOpen() const { return file.isOpen(); }
    void start();
    // One run of the timer; public so that a test drives it on its own clock.
    void tick();

private:
    void flush(qint64 now);

    QFile file;
    Clock clock;
    SchedulingTimes schedulingTimes;
    std::optional<Os::ThreadSchedulingTimes> lastTimes;
    QTimer timer;
    qint64 lastTick = -1;
    qint64 periodStart = -1;
    qint64 longestInPeriod = 0;
};
