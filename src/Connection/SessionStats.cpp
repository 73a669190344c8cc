/*
 * Gathers a session's latencies and health changes in plain fields, then condenses them into one
 * JSON report, with traffic counted from the starting counters.
 */
#include "Connection/SessionStats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

// One decimal place, halves away from zero.
double roundToTenth(double value) {
    // The cast truncates toward zero, so the half is added with the value's own sign: 12.25
    // becomes 123.0 and then 12.3, -12.25 becomes -12.3.
    const double scaled = value * 10.0 + (value >= 0 ? 0.5 : -0.5);
    return static_cast<double>(static_cast<qint64>(scaled)) / 10.0;
}

qint64 sinceStart(quint64 current, quint64 initial) {
    // Subtracts as signed numbers, because unsigned ones would wrap: 100 now against 500 at the
    // start gives -400, reported as 0.
    const qint64 difference = static_cast<qint64>(current) - static_cast<qint64>(initial);
    return std::max<qint64>(difference, 0);
}

}  // namespace

void SessionStats::addLatencySample(double latencyMs) {
    // Removes one more than the excess to make room: with 1000 held, one goes and the push
    // restores 1000.
    if (latencySamples.size() >= kMaxLatencySamples)
        latencySamples.erase(latencySamples.begin(),
                             latencySamples.begin() + (latencySamples.size() - kMaxLatencySamples + 1));
    latencySamples.push_back(latencyMs);
}

void SessionStats::recordDegradation() {
    if (!healthy) return;
    ++degradationCount;
    healthy = false;
}

void SessionStats::recordRecovery() {
    if (healthy) return;
    ++recoveryCount;
    healthy = true;
}

QJsonObject SessionStats::toJson(quint64 currentTx, quint64 currentRx) const {
    QJsonObject json;
    json["bytesSent"] = sinceStart(currentTx, initialTxBytes);
    json["bytesReceived"] = sinceStart(currentRx, initialRxBytes);
    json["degradationCount"] = degradationCount;
    json["recoveryCount"] = recoveryCount;
    json["hadIntermittentIssues"] = degradationCount > 0 || recoveryCount > 0;
    json["latencySampleCount"] = static_cast<qint64>(latencySamples.size());
    // Without samples the latency fields are left out; the mean would otherwise divide by zero.
    if (latencySamples.empty()) return json;
    const double count = static_cast<double>(latencySamples.size());
    const double mean = std::accumulate(latencySamples.begin(), latencySamples.end(), 0.0) / count;
    const auto [lowest, highest] = std::minmax_element(latencySamples.begin(), latencySamples.end());
    json["avgLatencyMs"] = roundToTenth(mean);
    json["maxLatencyMs"] = roundToTenth(*highest);
    json["minLatencyMs"] = roundToTenth(*lowest);
    if (latencySamples.size() < 2) return json;
    double squares = 0;
    for (const double sample : latencySamples) squares += (sample - mean) * (sample - mean);
    // Divides by the full count, not one less: samples 10 and 20 have mean 15, squares summing to
    // 50, variance 25 and deviation 5.
    const double variance = squares / count;
    json["latencyVariance"] = roundToTenth(variance);
    json["latencyStdDev"] = roundToTenth(std::sqrt(variance));
    return json;
}
