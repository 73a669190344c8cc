#pragma once

#include <QDateTime>
#include <deque>
#include <vector>

#include "Connection/ConnectionStats.h"

// Rates derived from cumulative byte counters. A rate is only taken between two samples of the same device, so
// devices that come and go never produce a jump.
struct RatePoint {
    QDateTime time;
    quint64 rxRate = 0;
    quint64 txRate = 0;
};

namespace RateSeries {

// Gaps shorter than this are noise, longer ones span an outage; neither gives a point.
constexpr double kMinGapSeconds = 0.1;
constexpr double kMaxGapSeconds = 5.0;
// The statistics' tick: a trace drawn as one point a tick has one point for each.
constexpr qint64 kTickMs = 1000;

// One point per usable pair of consecutive samples among the newest `keep` ones; a counter that went backwards
// (tunnel restart) gives 0 for that interval.
std::vector<RatePoint> fromSamples(const std::vector<ConnectionStats::RateSample>& samples, std::size_t keep);
std::vector<RatePoint> fromSamples(const std::deque<ConnectionStats::RateSample>& samples, std::size_t keep);

// The devices' own rates added per sample time, oldest first, limited to the window before now, with a point of
// no traffic for each tick that has none (see append).
std::vector<RatePoint> summed(const std::vector<const ConnectionStats*>& devices, const QDateTime& now,
                              qint64 windowMs);

// Adds the point at the trace's end, after a point of no traffic for each tick missed since the last one (at most
// a window's worth), so that a gap takes its own width where the trace is drawn one point a tick.
void append(std::vector<RatePoint>& trace, const RatePoint& point, qint64 windowMs);

}  // namespace RateSeries
