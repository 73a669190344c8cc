/*
 * Turns cumulative byte counters into rates by dividing the growth since the last accepted reading
 * by the time between them, and turns seconds into short texts. A reading that comes too soon
 * leaves the baseline alone, so the next one is measured over the longer gap.
 */
#include "UI/ServerDetails/ConnectionRateSampler.h"

#include <QCoreApplication>
#include <algorithm>

namespace {

constexpr qint64 kNoHandshakeUpToSeconds = 86400;

// Growth from 1000 to 3000 bytes in 2 seconds gives 1000. A counter that fell gives 0, where the
// unsigned subtraction would wrap to a huge number.
double rateOf(quint64 previous, quint64 current, double seconds) {
    if (current < previous) return 0;
    return std::min(static_cast<double>(current - previous) / seconds, ConnectionRateSampler::kMaxRateBytesPerSecond);
}

QString trController(const char* text) { return QCoreApplication::translate("UIController", text); }

}  // namespace

std::optional<ConnectionRateSampler::Rates> ConnectionRateSampler::add(const QString& connection, const QDateTime& now,
                                                                       quint64 rxBytes, quint64 txBytes) {
    const ConnectionStats::RateSample reading{now, rxBytes, txBytes};
    if (connection != connectionKey) {
        reset();
        connectionKey = connection;
    }
    // The first reading returns zero rates, not nullopt, and stays out of the history.
    if (!baseline || !baseline->time.isValid()) {
        baseline = reading;
        return Rates{};
    }
    const qint64 gapMs = baseline->time.msecsTo(now);
    // Also rejects a negative gap and keeps the divisor above half a second.
    if (gapMs <= kMinimumSampleGapMs) return std::nullopt;
    const double seconds = static_cast<double>(gapMs) / 1000.0;
    const Rates rates{rateOf(baseline->rxBytes, rxBytes, seconds), rateOf(baseline->txBytes, txBytes, seconds)};
    samples.push_back(reading);
    if (samples.size() > kMaxSamples) samples.erase(samples.begin(), samples.end() - kMaxSamples);
    baseline = reading;
    return rates;
}

void ConnectionRateSampler::reset() {
    connectionKey.clear();
    baseline.reset();
    samples.clear();
}

QString ConnectionFigures::durationText(qint64 seconds) {
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QChar('0'))
        .arg((seconds % 3600) / 60, 2, 10, QChar('0'))
        .arg(seconds % 60, 2, 10, QChar('0'));
}

QString ConnectionFigures::lastActiveText(std::optional<qint64> lastHandshakeTimeSec, const QDateTime& now) {
    if (!lastHandshakeTimeSec || *lastHandshakeTimeSec <= kNoHandshakeUpToSeconds) return trController("Never");
    const qint64 age = now.toSecsSinceEpoch() - *lastHandshakeTimeSec;
    if (age < 0) return trController("Never");
    // Units are rounded down: 119 seconds gives 1 minute.
    if (age < 60) return trController("%1 seconds ago").arg(age);
    if (age < 3600) return trController("%1 minutes ago").arg(age / 60);
    if (age < 86400) return trController("%1 hours ago").arg(age / 3600);
    return trController("%1 days ago").arg(age / 86400);
}
