/*
 * Turns cumulative byte counters into download and upload rates and hands them to the base chart
 * as two series. setSamples derives a rate from each usable pair of neighbouring samples and
 * passes on to setRates. That method also takes ready rates, trims them and decides whether the
 * update is animated.
 */
#include "UI/Widgets/ThroughputSparkline.h"

#include "Connection/RuntimeStatsManager.h"

namespace {

// A counter that went backwards (the tunnel was made again) gives 0 for that interval, never a negative rate.
double rateBetween(quint64 previous, quint64 current, qint64 elapsedMs) {
    if (current < previous) return 0;
    // Needs elapsedMs above 0, which setSamples ensures; 2048 bytes in 500 ms give 4096 bytes per
    // second.
    return static_cast<double>(current - previous) * 1000.0 / static_cast<double>(elapsedMs);
}

}  // namespace

ThroughputSparkline::ThroughputSparkline(QWidget* parent) : Sparkline(parent) {
    setValueFormatter(&RuntimeStatsManager::formatRate);
    setMinimumScale(1024);
    setSecondsPerSample(1.0);
}

ThroughputSparkline::~ThroughputSparkline() = default;

void ThroughputSparkline::setSamples(const std::vector<ConnectionStats::RateSample>& samples) {
    std::vector<double> download;
    std::vector<double> upload;
    for (size_t i = 1; i < samples.size(); ++i) {
        const ConnectionStats::RateSample& previous = samples[i - 1];
        const ConnectionStats::RateSample& current = samples[i];
        const qint64 elapsedMs = previous.time.msecsTo(current.time);
        // Equal times or a clock set back give no rate. Skipping before either push keeps both
        // series equally long.
        if (elapsedMs <= 0) continue;
        download.push_back(rateBetween(previous.rxBytes, current.rxBytes, elapsedMs));
        upload.push_back(rateBetween(previous.txBytes, current.txBytes, elapsedMs));
    }
    setRates(std::move(download), std::move(upload), samples.empty() ? QDateTime() : samples.back().time);
}

void ThroughputSparkline::setRates(std::vector<double> download, std::vector<double> upload, const QDateTime& newest) {
    const size_t limit = static_cast<size_t>(maxSamples());
    // Drops the oldest: 130 rates with a limit of 120 lose the first 10.
    if (download.size() > limit) download.erase(download.begin(), download.end() - static_cast<std::ptrdiff_t>(limit));
    if (upload.size() > limit) upload.erase(upload.begin(), upload.end() - static_cast<std::ptrdiff_t>(limit));
    // Compared before lastSampleTime is overwritten, so handing in the same newest sample again
    // does not animate a second time.
    const bool animate = newest.isValid() && newest != lastSampleTime;
    lastSampleTime = newest;
    setSeries({Series{trScreen("Download"), QStringLiteral("\u2193"), downloadColor(true), downloadColor(false),
                      std::move(download)},
               Series{trScreen("Upload"), QStringLiteral("\u2191"), uploadColor(true), uploadColor(false),
                      std::move(upload)}},
              animate);
}

QColor ThroughputSparkline::downloadColor(bool dark) {
    return dark ? QColor::fromRgbF(0.42, 0.80, 0.95) : QColor::fromRgbF(0.06, 0.35, 0.52);
}

QColor ThroughputSparkline::uploadColor(bool dark) {
    return dark ? QColor::fromRgbF(0.40, 0.86, 0.62) : QColor::fromRgbF(0.06, 0.38, 0.22);
}
