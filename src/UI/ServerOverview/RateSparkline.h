#pragma once

#include <QWidget>
#include <vector>

#include "UI/ServerOverview/RateSeries.h"

// The throughput card's small trace of download and upload rates, scaled to its own peak.
class RateSparkline : public QWidget {
    Q_OBJECT

public:
    static const QColor& downloadColor();
    static const QColor& uploadColor();

    explicit RateSparkline(QWidget* parent = nullptr);
    void setPoints(std::vector<RatePoint> points);
    const std::vector<RatePoint>& points() const { return series; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<RatePoint> series;
};
