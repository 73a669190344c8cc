#pragma once

#include <QDateTime>
#include <vector>

#include "UI/Widgets/Sparkline.h"

// The round-trip latency of the last couple of minutes: the host gives each new latency and asks for one
// sample per statistics tick.
class LatencySparkline : public Sparkline {
public:
    explicit LatencySparkline(QWidget* parent = nullptr);
    ~LatencySparkline() override;

    void setLatency(int ms);
    // The same tick delivered twice (equal valid times) adds one sample.
    void addSample(const QDateTime& time);
    void reset();

private:
    void showHistory(bool animate);

    std::vector<double> samples;
    int currentLatencyMs = 0;
    bool hasLatency = false;
    QDateTime lastSampleTime;
};
