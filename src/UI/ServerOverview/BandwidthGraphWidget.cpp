/*
 * Draws recent download and upload rates as smooth filled curves over a labelled grid, with the
 * newest rates as text at the top right. setHistory turns the samples into points and adjusts one
 * scale per direction; paintEvent only reads them, and the mode decides which direction is shown.
 * The setters and a theme change just ask for a repaint, so positions and colours are worked out
 * at paint time.
 */
#include "UI/ServerOverview/BandwidthGraphWidget.h"

#include <QDateTime>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <array>
#include <cmath>

#include "Connection/RuntimeStatsManager.h"
#include "UI/Theme/ThemeManager.h"

namespace {

constexpr int kHeight = 140;
constexpr int kMinimumWidth = 150;
constexpr int kPlotMargin = 12;
constexpr std::size_t kHistoryKept = 60;
constexpr double kGrowAbove = 1.1;
constexpr double kShrinkBelow = 0.45;
constexpr double kFirstPeak = 1024.0;
// Must stay in ascending order, because firstLadderEntryAtLeast takes the first entry that is
// large enough. A peak of 3000000 gives 5242880, and a value above the last entry gets the last
// one.
constexpr std::array<double, 15> kLadder{262144.0,    524288.0,     1048576.0,    2097152.0,    5242880.0,
                                         10485760.0,  20971520.0,   52428800.0,   104857600.0,  262144000.0,
                                         524288000.0, 1073741824.0, 2147483648.0, 5368709120.0, 10737418240.0};

QColor gridColor(bool dark) { return dark ? QColor(255, 255, 255, 35) : QColor(0, 0, 0, 35); }
QColor labelColor(bool dark) { return dark ? QColor(225, 225, 225) : QColor(80, 80, 80); }

double firstLadderEntryAtLeast(double value) {
    const auto it = std::find_if(kLadder.begin(), kLadder.end(), [value](double entry) { return entry >= value; });
    return it == kLadder.end() ? kLadder.back() : *it;
}

}  // namespace

QColor BandwidthGraphWidget::seriesColor(bool download) {
    return download ? QColor(59, 130, 246) : QColor(34, 197, 94);
}

BandwidthGraphWidget::BandwidthGraphWidget(QWidget* parent) : QWidget(parent) {
    setFixedHeight(kHeight);
    setMinimumWidth(kMinimumWidth);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // update has several overloads; the empty qOverload picks the one without arguments. A repaint
    // is enough because paintEvent asks for the dark mode each time.
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, qOverload<>(&QWidget::update));
}

BandwidthGraphWidget::~BandwidthGraphWidget() = default;

// Any value other than UploadOnly and DownloadOnly shows both directions.
void BandwidthGraphWidget::setMode(int newMode) {
    mode = newMode;
    update();
}

void BandwidthGraphWidget::setHistory(const std::vector<ConnectionStats::RateSample>& history) {
    samples = RateSeries::fromSamples(history, kHistoryKept);
    // An empty history leaves both scales as they were. Otherwise the peaks start at kFirstPeak,
    // so an idle connection still has a positive peak and ends on the lowest ladder entry.
    if (!history.empty()) {
        double rxPeak = kFirstPeak;
        double txPeak = kFirstPeak;
        for (const RatePoint& point : samples) {
            rxPeak = std::max(rxPeak, double(point.rxRate));
            txPeak = std::max(txPeak, double(point.txRate));
        }
        rxScale = chooseScale(rxPeak, rxScale);
        txScale = chooseScale(txPeak, txScale);
    }
    update();
}

double BandwidthGraphWidget::displayScale() const {
    if (mode == UploadOnly) return txScale;
    if (mode == DownloadOnly) return rxScale;
    return std::max(rxScale, txScale);
}

// Keeps the current scale while the peak lies between 0.45 and 1.1 times of it, so the axis
// doesn't jump with every small change. At 1048576, a peak of 1100000 changes nothing and is
// clipped at the top, 1200000 moves up to 2097152, and 400000 moves down to 524288. A current
// scale of 0 gives way to any positive peak.
double BandwidthGraphWidget::chooseScale(double peak, double current) {
    double candidate = current <= 0 ? kLadder.front() : current;
    if (peak > current * kGrowAbove)
        candidate = firstLadderEntryAtLeast(peak);
    else if (peak < current * kShrinkBelow && peak <= kLadder.back())
        candidate = firstLadderEntryAtLeast(peak);
    return candidate <= 0 ? kLadder.front() : candidate;
}

// Returns the grid's rates from 0 up to the scale, at round steps of a unit of 1, 1024 or 1048576.
// For 1048576 the unit is 1024 and a quarter of the scale is 256 units; that is 2.56 times 100, so
// the step becomes 200 and the lines stand at 0, 200 and so on to 1000 units.
std::vector<double> BandwidthGraphWidget::gridValues(double scale) {
    if (scale <= 0) return {0.0};
    const double unit = scale >= 4194304 ? 1048576 : (scale >= 4096 ? 1024 : 1);
    const double u = scale / unit * 0.25;
    const double m = std::pow(10.0, std::floor(std::log10(u)));
    const double r = u / m;
    double step = r <= 1.5 ? m : (r <= 3.5 ? 2 * m : (r <= 7.5 ? 5 * m : 10 * m));
    // Lines stay at least one unit apart: a scale of 2 would otherwise get a step of 0.5.
    step = std::max(step, 1.0);
    std::vector<double> values;
    // The hundredth of a step is slack for rounding, so a line that falls exactly on the scale
    // isn't lost.
    for (int k = 0; k * step <= scale / unit + step * 0.01; ++k) values.push_back(k * step * unit);
    return values;
}

QString BandwidthGraphWidget::axisLabel(double value) {
    if (value == 0) return QStringLiteral("0");
    return RuntimeStatsManager::formatRate(value).replace(QStringLiteral(".0 "), QStringLiteral(" "));
}

// Maps age to x and rate to y: a sample taken now sits at the right edge, one half a window old in
// the middle, and older ones than the window are held at the left edge. Rates above the scale are
// held at the top.
std::vector<QPointF> BandwidthGraphWidget::seriesPoints(const QRectF& plot, bool download) const {
    const double scale = download ? rxScale : txScale;
    if (samples.empty() || scale <= 0) return {};
    const QDateTime now = QDateTime::currentDateTime();
    std::vector<QPointF> points;
    points.reserve(samples.size() + 2);
    for (const RatePoint& sample : samples) {
        const double age = sample.time.msecsTo(now) / 1000.0;
        const double x = plot.left() + plot.width() * std::clamp(1.0 - age / kWindowSeconds, 0.0, 1.0);
        const double rate = double(download ? sample.rxRate : sample.txRate);
        const double y =
            std::clamp(plot.bottom() - plot.height() * std::min(rate / scale, 1.0), plot.top(), plot.bottom());
        points.emplace_back(x, y);
    }
    // The first and last points are doubled as the padding drawSeries needs, so n samples give n +
    // 2 points.
    points.insert(points.begin(), points.front());
    points.push_back(points.back());
    return points;
}

void BandwidthGraphWidget::drawSeries(QPainter& painter, const QRectF& plot, bool download) const {
    const std::vector<QPointF> p = seriesPoints(plot, download);
    if (p.empty()) return;
    // Catmull-Rom through the points, padded at both ends so the curve reaches the first and the last.
    QPainterPath curve(p.front());
    // Each pass draws the piece from p[i] to p[i + 1] and needs a neighbour on both sides. Two
    // samples give four points and one piece.
    for (std::size_t i = 1; i + 2 < p.size(); ++i) {
        // Both control points take a sixth of the line between the neighbours, so adjoining pieces
        // share a direction at their common point and the curve has no kink.
        const QPointF c1 = p[i] + (p[i + 1] - p[i - 1]) / 6.0;
        const QPointF c2 = p[i + 1] - (p[i + 2] - p[i]) / 6.0;
        curve.cubicTo(c1, c2, p[i + 1]);
    }
    const QColor color = seriesColor(download);
    // The fill works on a copy, so the stroke below follows the curve alone and not the sides and
    // base of the area.
    QPainterPath area = curve;
    area.lineTo(p.back().x(), plot.bottom());
    area.lineTo(p.front().x(), plot.bottom());
    area.closeSubpath();
    // The gradient runs upwards: position 0 is the base with the stronger colour, position 1 the
    // top, where it has nearly faded.
    QLinearGradient fill(plot.left(), plot.bottom(), plot.left(), plot.top());
    QColor low = color;
    low.setAlpha(85);
    QColor high = color;
    high.setAlpha(10);
    fill.setColorAt(0, low);
    fill.setColorAt(1, high);
    painter.fillPath(area, fill);
    painter.strokePath(curve, QPen(color, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

void BandwidthGraphWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    const bool dark = ThemeManager::instance()->isDarkMode();
    const QRectF plot = QRectF(rect()).adjusted(kPlotMargin, kPlotMargin, -kPlotMargin, -kPlotMargin);
    // One sample makes no curve. The early return also guarantees that samples.back() further down
    // has an element.
    if (samples.size() < 2) {
        painter.setPen(labelColor(dark));
        painter.drawText(plot, Qt::AlignCenter, tr("Loading… (%1 samples)").arg(samples.size()));
        return;
    }
    const double scale = displayScale();
    const std::vector<double> grid = gridValues(scale);
    const auto yOf = [&](double value) {
        return plot.bottom() - int(plot.height() * std::min(scale > 0 ? value / scale : 0.0, 1.0));
    };
    for (std::size_t i = 0; i < grid.size(); ++i) {
        // Even lines are solid and odd ones dashed. The label loop below steps by two, so labels
        // stand on the solid lines only.
        const bool solid = i % 2 == 0;
        painter.setPen(QPen(gridColor(dark), solid ? 1.4 : 1.0, solid ? Qt::SolidLine : Qt::DashLine, Qt::RoundCap,
                            Qt::RoundJoin));
        painter.drawLine(QPointF(plot.left(), yOf(grid[i])), QPointF(plot.right(), yOf(grid[i])));
    }
    // Drawn after the grid and before the texts, so that labels and readouts stay on top of the
    // curves.
    if (mode != UploadOnly) drawSeries(painter, plot, true);
    if (mode != DownloadOnly) drawSeries(painter, plot, false);

    QFont legend = painter.font();
    legend.setPointSize(9);
    legend.setWeight(QFont::Bold);
    QFont axis = legend;
    axis.setPointSize(8);
    painter.setFont(axis);
    painter.setPen(labelColor(dark));
    for (std::size_t i = 0; i < grid.size(); i += 2)
        painter.drawText(QPointF(plot.left() + 2, yOf(grid[i]) - 2), axisLabel(grid[i]));

    painter.setFont(legend);
    const RatePoint& newest = samples.back();
    double right = plot.right() - 5;
    const double baseline = plot.top() + 14;
    // Writes a text so that it ends at right, then moves right past it with a gap of 8. Download
    // comes first and takes the corner, with upload to its left; a direction shown alone takes the
    // corner itself. The width is measured in the painter's font, so the legend font must be set
    // before.
    const auto readout = [&](const QString& text, const QColor& color) {
        painter.setPen(color);
        const QRectF box = painter.boundingRect(QRectF(), Qt::AlignLeft, text);
        painter.drawText(QPointF(right - box.width(), baseline), text);
        right -= box.width() + 8;
    };
    if (mode != UploadOnly)
        readout(QStringLiteral("⬇ %1/s").arg(RuntimeStatsManager::formatBytes(newest.rxRate)), seriesColor(true));
    if (mode != DownloadOnly)
        readout(QStringLiteral("⬆ %1/s").arg(RuntimeStatsManager::formatBytes(newest.txRate)), seriesColor(false));
}
