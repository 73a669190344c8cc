/*
 * Keeps a bounded history of latencies and hands it to the base chart as a single series.
 * setLatency only stores the newest value; addSample turns it into a point, so a value that hasn't
 * changed still adds one per tick.
 */
#include "UI/Widgets/LatencySparkline.h"

#include <cmath>

LatencySparkline::LatencySparkline(QWidget* parent) : Sparkline(parent) {
    setValueFormatter([](double value) {
        // Values that would round to 0 ms appear as a dash.
        if (value < 0.5) return QStringLiteral("\u2013");
        return trScreen("%1 ms").arg(std::lround(value));
    });
    setMinimumScale(20);
    setSecondsPerSample(1.0);
    showHistory(false);
}

LatencySparkline::~LatencySparkline() = default;

void LatencySparkline::setLatency(int ms) {
    currentLatencyMs = std::max(ms, 0);
    // Stays set until reset: ticks before the first positive latency add nothing, while a later
    // zero is charted as zero.
    if (ms > 0) hasLatency = true;
}

void LatencySparkline::addSample(const QDateTime& time) {
    if (!hasLatency) return;
    if (time.isValid() && time == lastSampleTime) return;
    lastSampleTime = time;
    samples.push_back(currentLatencyMs);
    if (samples.size() > static_cast<size_t>(maxSamples())) samples.erase(samples.begin());
    showHistory(true);
}

void LatencySparkline::reset() {
    samples.clear();
    currentLatencyMs = 0;
    hasLatency = false;
    lastSampleTime = QDateTime();
    showHistory(false);
}

void LatencySparkline::showHistory(bool animate) {
    setSeries({Series{trScreen("Latency"), QString(), QColor::fromRgbF(0.98, 0.78, 0.40),
                      QColor::fromRgbF(0.62, 0.40, 0.05), samples}},
              animate);
}
