#pragma once

#include <QWidget>
#include <vector>

#include "Connection/ConnectionStats.h"
#include "UI/ServerOverview/RateSeries.h"

// One client's transfer rate over the last 60 seconds as a smoothed, filled curve on an axis that snaps to round
// rate steps and moves only when the peak leaves 45–110 % of it, with the newest rate in the top right corner.
class BandwidthGraphWidget : public QWidget {
    Q_OBJECT

public:
    enum Mode { Both = 0, UploadOnly = 1, DownloadOnly = 2 };

    static constexpr int kWindowSeconds = 60;
    static constexpr double kInitialScale = 1024.0;
    // The same in both themes.
    static QColor seriesColor(bool download);

    explicit BandwidthGraphWidget(QWidget* parent = nullptr);
    ~BandwidthGraphWidget() override;

    void setMode(int mode);
    // Oldest sample first; an empty history clears the curve and keeps the scales.
    void setHistory(const std::vector<ConnectionStats::RateSample>& history);

    const std::vector<RatePoint>& points() const { return samples; }
    double downloadScale() const { return rxScale; }
    double uploadScale() const { return txScale; }
    // The scale the grid and the labels follow in the current mode.
    double displayScale() const;

    static double chooseScale(double peak, double current);
    static std::vector<double> gridValues(double scale);
    // A grid value as its label: "0", or the rate without a trailing ".0".
    static QString axisLabel(double value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<QPointF> seriesPoints(const QRectF& plot, bool download) const;
    void drawSeries(QPainter& painter, const QRectF& plot, bool download) const;

    std::vector<RatePoint> samples;
    double rxScale = kInitialScale;
    double txScale = kInitialScale;
    int mode = Both;
};
