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
constexpr double kMaxRate = 104857600.0;

// One point per usable pair of consecutive samples among the newest `keep` ones; a counter that went backwards
// (tunnel restart) gives 0 for that interval.
std::vector<RatePoint> fromSamples(const std::vector<ConnectionStats::RateSample>& samples, std::size_t keep);
std::vector<RatePoint> fromSamples(const std::deque<ConnectionStats::RateSample>& samples, std::size_t keep);

// The devices' own rates added per sample time, oldest first, limited to the window before now.
std::vector<RatePoint> summed(const std::vector<const ConnectionStats*>& devices, const QDateTime& now,
                              qint64 windowMs);

}  // namespace RateSeries
