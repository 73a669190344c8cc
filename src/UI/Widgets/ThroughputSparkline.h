#pragma once

#include <QDateTime>
#include <vector>

#include "Connection/ConnectionStats.h"
#include "UI/Widgets/Sparkline.h"

// Download and upload rates of one connection, derived from its own timestamped cumulative byte counters.
class ThroughputSparkline : public Sparkline {
public:
    explicit ThroughputSparkline(QWidget* parent = nullptr);
    ~ThroughputSparkline() override;

    // The whole history, oldest first; the series are rebuilt from it at every call.
    void setSamples(const std::vector<ConnectionStats::RateSample>& samples);
    // Rates already derived (bytes per second, oldest first), the newest measured at `newest`.
    void setRates(std::vector<double> download, std::vector<double> upload, const QDateTime& newest);

    static QColor downloadColor(bool dark);
    static QColor uploadColor(bool dark);

private:
    QDateTime lastSampleTime;
};
