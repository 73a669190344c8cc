/*
 * Draws the download and upload rates as two lines over a shared time axis and a shared scale. New
 * points replace the whole series and schedule a repaint; all scaling is worked out while
 * painting, so nothing derived from the series has to be kept in step with it.
 */
#include "UI/ServerOverview/RateSparkline.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace {
constexpr int kHeight = 36;
}

const QColor& RateSparkline::downloadColor() {
    static const QColor color(59, 130, 246);
    return color;
}

const QColor& RateSparkline::uploadColor() {
    static const QColor color(34, 197, 94);
    return color;
}

RateSparkline::RateSparkline(QWidget* parent) : QWidget(parent) {
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(tr("Throughput history"));
}

void RateSparkline::setPoints(std::vector<RatePoint> points) {
    series = std::move(points);
    update();
}

void RateSparkline::paintEvent(QPaintEvent*) {
    // A line needs two points; with fewer the widget stays blank.
    if (series.size() < 2) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The floor avoids a division by zero on an idle series and keeps a trickle from filling the
    // height: 512 draws at half height.
    quint64 peak = 1024;
    for (const RatePoint& point : series) peak = std::max({peak, point.rxRate, point.txRate});
    const QRectF area = QRectF(rect()).adjusted(1, 2, -1, -2);
    const qint64 first = series.front().time.toMSecsSinceEpoch();
    // At least 1, so points with equal times do not divide by zero.
    const double span = std::max<qint64>(1, series.back().time.toMSecsSinceEpoch() - first);
    const auto trace = [&](bool download) {
        QPainterPath path;
        for (std::size_t i = 0; i < series.size(); ++i) {
            const double x = area.left() + area.width() * (series[i].time.toMSecsSinceEpoch() - first) / span;
            const double rate = double(download ? series[i].rxRate : series[i].txRate);
            const QPointF point(x, area.bottom() - area.height() * rate / double(peak));
            if (i == 0)
                path.moveTo(point);
            else
                path.lineTo(point);
        }
        painter.strokePath(path, QPen(download ? downloadColor() : uploadColor(), 1.6));
    };
    // Upload is drawn last and covers download where they cross.
    trace(true);
    trace(false);
}
