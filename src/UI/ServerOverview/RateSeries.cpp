/*
 * Turns cumulative byte counters into rates and joins them into traces. Rates are first taken
 * within one device's samples; only then does the sum add them up across devices, in buckets keyed
 * and sorted by sample time. The buckets pass through the same append that a live trace uses, so
 * both fill gaps alike.
 */
#include "UI/ServerOverview/RateSeries.h"

#include <algorithm>
#include <map>

namespace {

quint64 rateOf(quint64 previous, quint64 current, double seconds) {
    // The comparison keeps the unsigned subtraction from wrapping to a huge value when the counter
    // restarted.
    const double delta = current >= previous ? double(current - previous) : 0.0;
    return quint64(delta / seconds);
}

template <typename Samples>
std::vector<RatePoint> ratesOf(const Samples& samples, std::size_t keep) {
    std::vector<RatePoint> points;
    const std::size_t first = samples.size() > keep ? samples.size() - keep : 0;
    // The first kept sample serves only as a base, so `keep` samples give at most `keep` - 1
    // points.
    for (std::size_t i = first + 1; i < samples.size(); ++i) {
        const auto& previous = samples[i - 1];
        const auto& current = samples[i];
        const double seconds = previous.time.msecsTo(current.time) / 1000.0;
        // This also keeps the division in rateOf away from zero.
        if (seconds <= RateSeries::kMinGapSeconds || seconds > RateSeries::kMaxGapSeconds) continue;
        points.push_back({current.time, rateOf(previous.rxBytes, current.rxBytes, seconds),
                          rateOf(previous.txBytes, current.txBytes, seconds)});
    }
    return points;
}

}  // namespace

namespace RateSeries {

std::vector<RatePoint> fromSamples(const std::vector<ConnectionStats::RateSample>& samples, std::size_t keep) {
    return ratesOf(samples, keep);
}

std::vector<RatePoint> fromSamples(const std::deque<ConnectionStats::RateSample>& samples, std::size_t keep) {
    return ratesOf(samples, keep);
}

std::vector<RatePoint> summed(const std::vector<const ConnectionStats*>& devices, const QDateTime& now,
                              qint64 windowMs) {
    const qint64 oldest = now.toMSecsSinceEpoch() - windowMs;
    std::map<qint64, RatePoint> buckets;
    for (const ConnectionStats* device : devices) {
        for (const RatePoint& point : fromSamples(device->history, device->history.size())) {
            const qint64 key = point.time.toMSecsSinceEpoch();
            if (key < oldest) continue;
            // A new bucket starts with zero rates; devices share one only when their sample times
            // match to the millisecond.
            RatePoint& bucket = buckets[key];
            bucket.time = point.time;
            bucket.rxRate += point.rxRate;
            bucket.txRate += point.txRate;
        }
    }
    std::vector<RatePoint> points;
    points.reserve(buckets.size());
    for (const auto& [key, point] : buckets) append(points, point, windowMs);
    return points;
}

void append(std::vector<RatePoint>& trace, const RatePoint& point, qint64 windowMs) {
    if (!trace.empty()) {
        const qint64 gapMs = trace.back().time.msecsTo(point.time);
        // Rounds the gap to whole ticks: 3000 ms gives 3500 / 1000 - 1 = 2 missed ticks, 1400 ms
        // gives none. A gap of zero gives -1, so the loop adds nothing.
        const qint64 missed = std::min((gapMs + kTickMs / 2) / kTickMs - 1, windowMs / kTickMs);
        for (qint64 tick = missed; tick >= 1; --tick) trace.push_back({point.time.addMSecs(-tick * kTickMs), 0, 0});
    }
    trace.push_back(point);
}

}  // namespace RateSeries
