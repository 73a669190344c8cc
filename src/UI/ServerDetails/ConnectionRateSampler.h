#pragma once

#include <QDateTime>
#include <QString>
#include <optional>
#include <vector>

#include "Connection/ConnectionStats.h"

// The transfer rates of the client's connection, from the tunnel's cumulative counters read once a second.
// Rates come only from consecutive samples of the same connection: the first reading of a connection, or of
// a tunnel whose counters went backwards, is a new baseline and never a spike or a negative rate.
class ConnectionRateSampler {
public:
    static constexpr double kMaxRateBytesPerSecond = 1073741824.0;
    static constexpr size_t kMaxSamples = 120;
    static constexpr qint64 kMinimumSampleGapMs = 500;

    struct Rates {
        double rxBytesPerSecond = 0;
        double txBytesPerSecond = 0;
    };

    // connection names the tunnel the counters belong to (server and peer key); nothing when the reading
    // came too soon after the last sample.
    std::optional<Rates> add(const QString& connection, const QDateTime& now, quint64 rxBytes, quint64 txBytes);
    void reset();

    const std::vector<ConnectionStats::RateSample>& history() const { return samples; }
    bool hasBaseline() const { return baseline.has_value(); }

private:
    QString connectionKey;
    std::optional<ConnectionStats::RateSample> baseline;
    std::vector<ConnectionStats::RateSample> samples;
};

// The texts of the one-second refresh.
namespace ConnectionFigures {

// Hours, minutes and seconds, each at least two digits: 01:02:05, 100:00:00.
QString durationText(qint64 seconds);
// The age of the last handshake; handshake times of a day after the epoch or earlier mean none.
QString lastActiveText(std::optional<qint64> lastHandshakeTimeSec, const QDateTime& now);

}  // namespace ConnectionFigures
