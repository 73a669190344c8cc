/*
 * Draws one or more series as smooth filled curves that scroll left as samples arrive, with a
 * legend that turns into values under the mouse. setSeries stores the data, sets the target scale
 * and restarts the scroll clock; the timer then eases the displayed scale towards the target and
 * repaints, and each paint derives the scroll position from the clock. The timer runs only while
 * there is movement to show and stops when the widget is hidden. Series may differ in length: all
 * are aligned at their newest sample, and indices count along the longest one.
 */
#include "UI/Widgets/Sparkline.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "UI/Theme/ThemeManager.h"

namespace {

constexpr double kHeaderHeight = 18;
constexpr double kScaleShrinkPerUpdate = 0.92;
constexpr double kScaleEasing = 0.18;
constexpr double kScaleSettledFraction = 0.005;
constexpr qint64 kShortestMeasuredIntervalMs = 100;
constexpr qint64 kLongestMeasuredIntervalMs = 15000;

// Copies of the returned function share one timer, so they all count from the same start.
Sparkline::MonotonicClock processClock() {
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    return [started] { return started->elapsed(); };
}

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(alpha);
    return color;
}

}  // namespace

QString Sparkline::trScreen(const char* text) { return QCoreApplication::translate("ServerDetailsScreen", text); }

Sparkline::Sparkline(QWidget* parent)
    : QWidget(parent),
      valueFormatter([](double value) { return QString::number(value, 'f', 0); }),
      clock(processClock()),
      animationTimer(new QTimer(this)) {
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Without tracking, move events would come only while a mouse button is held, and hovering
    // would show nothing.
    setAttribute(Qt::WA_MouseTracking);
    setStyleSheet("background: transparent; border: none;");
    animationTimer->setInterval(kAnimationIntervalMs);
    connect(animationTimer, &QTimer::timeout, this, &Sparkline::onAnimationTick);
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, qOverload<>(&QWidget::update));
}

Sparkline::~Sparkline() = default;

void Sparkline::setSeries(const QList<Series>& list, bool animate) {
    series = list;
    describeNewest();
    double peak = minimumScale;
    for (const Series& line : series)
        for (double value : line.values) peak = std::max(peak, value);
    // A new maximum shows at once; a falling one shrinks the scale by at most 8 % per update.
    if (maxPointCount() >= 2) peak = std::max(peak, targetScaleValue * kScaleShrinkPerUpdate);
    targetScaleValue = peak;
    if (animate) {
        const qint64 now = clock();
        if (sampleClockStartMs) {
            const qint64 elapsed = now - *sampleClockStartMs;
            // Bursts and long pauses say nothing about the usual pace and are left out of the
            // average. Otherwise the new interval counts for 40 %: 1000 ms followed by 2000 ms
            // gives 1400 ms.
            if (elapsed > kShortestMeasuredIntervalMs && elapsed < kLongestMeasuredIntervalMs)
                sampleInterval = 0.6 * sampleInterval + 0.4 * static_cast<double>(elapsed);
        }
        // Restarts the scroll: the newest point begins one step beyond the right edge and slides
        // in over about one sample interval.
        sampleClockStartMs = now;
    }
    // A hidden chart doesn't start the timer; showEvent does it later.
    if (isVisible() && maxPointCount() >= 2) animationTimer->start();
    update();
}

// What a screen reader reads of the chart: each series' newest value, "Download 1.2 MB/s, Upload 3.0 KB/s".
void Sparkline::describeNewest() {
    QStringList newest;
    for (const Series& line : series) {
        if (!line.values.empty()) newest << line.name + QLatin1Char(' ') + formatValue(line.values.back());
    }
    setAccessibleDescription(newest.join(QStringLiteral(", ")));
}

void Sparkline::setValueFormatter(std::function<QString(double)> formatter) { valueFormatter = std::move(formatter); }

// At least 2, because paintEvent divides the width by one less than this number.
void Sparkline::setMaxSamples(int n) { maxSampleCount = std::max(n, 2); }

// Raises both scales immediately, without easing. A lower minimum leaves them as they are and
// takes effect through later setSeries calls.
void Sparkline::setMinimumScale(double v) {
    minimumScale = v;
    targetScaleValue = std::max(targetScaleValue, v);
    displayScaleValue = std::max(displayScaleValue, v);
}

void Sparkline::setSecondsPerSample(double s) { secondsPerSample = s; }

void Sparkline::setMonotonicClock(MonotonicClock monotonic) {
    clock = std::move(monotonic);
    // The stored start was read from the previous clock and can't be compared with the new one.
    sampleClockStartMs.reset();
}

bool Sparkline::isAnimating() const { return animationTimer->isActive(); }

QRectF Sparkline::plotRect() const { return QRectF(rect()).adjusted(1, kHeaderHeight + 3, -1, -2); }

int Sparkline::maxPointCount() const {
    int count = 0;
    for (const Series& line : series) count = std::max(count, static_cast<int>(line.values.size()));
    return count;
}

// The part of a step still to scroll, from 1 right after an animated update down to 0: 250 ms into
// a 1000 ms interval it is 0.75. If the next sample is late, the clamp holds the curve still.
double Sparkline::scrollOffset() const {
    if (!sampleClockStartMs) return 0;
    const double fraction = static_cast<double>(clock() - *sampleClockStartMs) / sampleInterval;
    return 1.0 - std::clamp(fraction, 0.0, 1.0);
}

void Sparkline::onAnimationTick() {
    // Closes 18 % of the remaining gap per tick, from 100 towards 200 by way of 118 and 132.76.
    // This alone would only approach the target, hence the snap once the gap is below 0.5 %.
    displayScaleValue += (targetScaleValue - displayScaleValue) * kScaleEasing;
    if (std::abs(targetScaleValue - displayScaleValue) < kScaleSettledFraction * targetScaleValue) {
        displayScaleValue = targetScaleValue;
        // The scale may settle before the scroll does, so the timer waits for both. The update
        // below still paints the final position.
        if (scrollOffset() <= 0) animationTimer->stop();
    }
    update();
}

void Sparkline::mouseMoveEvent(QMouseEvent* event) {
    hoverX = static_cast<int>(event->position().x());
    update();
    QWidget::mouseMoveEvent(event);
}

void Sparkline::leaveEvent(QEvent* event) {
    hoverX = -1;
    update();
    QWidget::leaveEvent(event);
}

void Sparkline::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (maxPointCount() >= 2) animationTimer->start();
}

void Sparkline::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    animationTimer->stop();
}

QColor Sparkline::colorOf(const Series& line, bool dark) const { return dark ? line.darkColor : line.lightColor; }

// Reverses the x formula of paintLines to find the sample nearest the mouse. With the right edge
// at 200, a step of 10, no offset and the mouse at 163, it is round(3.7) = 4 steps back, index 5
// of 10. Positions beyond either end of the curve give no index.
std::optional<int> Sparkline::hoveredIndex(const QRectF& plot, double step, double offset, int count) const {
    if (hoverX < 0 || count < 2) return std::nullopt;
    const int stepsBack = static_cast<int>(std::lround((plot.right() + offset * step - hoverX) / step));
    if (stepsBack < 0 || stepsBack >= count) return std::nullopt;
    return count - 1 - stepsBack;
}

void Sparkline::paintHeader(QPainter& painter, const QRectF& header, std::optional<int> hovered, int count) const {
    const bool dark = ThemeManager::instance()->isDarkMode();
    const QFontMetricsF metrics(painter.font());
    double x = header.left();
    if (!hovered) {
        for (const Series& line : series) {
            painter.setPen(QPen(colorOf(line, dark), 2, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
            painter.drawLine(QPointF(x, 9), QPointF(x + 10, 9));
            painter.setPen(colorOf(line, dark));
            painter.drawText(QRectF(x + 15, 0, header.width(), kHeaderHeight), Qt::AlignLeft | Qt::AlignVCenter,
                             line.name);
            x += 15 + metrics.horizontalAdvance(line.name) + 14;
        }
        return;
    }
    for (const Series& line : series) {
        // Series of different lengths line up at their newest sample.
        const int index = static_cast<int>(line.values.size()) - count + *hovered;
        // A shorter series may not reach that far back: 3 values, a count of 10 and hovered index
        // 5 give -2.
        if (index < 0) continue;
        const QString text =
            line.label + (line.label.isEmpty() ? QString() : QStringLiteral(" ")) + valueFormatter(line.values[index]);
        painter.setPen(colorOf(line, dark));
        painter.drawText(QRectF(x, 0, header.width(), kHeaderHeight), Qt::AlignLeft | Qt::AlignVCenter, text);
        x += metrics.horizontalAdvance(text) + 12;
    }
    if (secondsPerSample > 0) {
        const long age = std::lround((count - 1 - *hovered) * secondsPerSample);
        painter.setPen(ThemeManager::instance()->secondaryTextColor());
        painter.drawText(header, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("\u2212%1 s").arg(age));
    }
}

void Sparkline::paintLines(QPainter& painter, const QRectF& plot, double step, double offset,
                           std::optional<int> hovered, int count) const {
    const bool dark = ThemeManager::instance()->isDarkMode();
    // Keeps the division in pointAt valid when the scale is zero.
    const double scale = std::max(displayScaleValue, 1e-9);
    // Runs backwards so that the first series is painted last and lies on top.
    for (auto line = series.crbegin(); line != series.crend(); ++line) {
        const int values = static_cast<int>(line->values.size());
        if (values < 2) continue;
        const QColor color = colorOf(*line, dark);
        auto pointAt = [&](int j) {
            // The displayed scale lags behind a new maximum, so higher values are held at the top
            // of the plot until it catches up.
            return QPointF(plot.right() + offset * step - (values - 1 - j) * step,
                           plot.bottom() - plot.height() * std::min(line->values[j] / scale, 1.0));
        };
        QPainterPath path(pointAt(0));
        for (int j = 1; j < values; ++j) {
            const QPointF previous = pointAt(j - 1);
            const QPointF current = pointAt(j);
            const double middle = (previous.x() + current.x()) / 2;
            // Both control points sit halfway across at the heights of their own ends. The curve
            // is therefore level at each sample and never swings above or below the two it joins.
            path.cubicTo(QPointF(middle, previous.y()), QPointF(middle, current.y()), current);
        }
        QPainterPath area = path;
        area.lineTo(pointAt(values - 1).x(), plot.bottom());
        area.lineTo(pointAt(0).x(), plot.bottom());
        area.closeSubpath();
        QLinearGradient fill(plot.topLeft(), plot.bottomLeft());
        fill.setColorAt(0, withAlpha(color, 0.28));
        fill.setColorAt(1, withAlpha(color, 0.02));
        painter.fillPath(area, fill);
        painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
        if (hovered) {
            const int j = *hovered + values - count;
            if (j >= 0) {
                painter.setPen(Qt::NoPen);
                painter.setBrush(color);
                painter.drawEllipse(pointAt(j), 3, 3);
            }
        }
    }
    if (hovered) {
        // The marker stands at the sample's position, not the mouse's, and scrolls along with the
        // curve.
        const double x = plot.right() + offset * step - (count - 1 - *hovered) * step;
        painter.setPen(QPen(withAlpha(ThemeManager::instance()->secondaryTextColor(), 0.45), 1, Qt::SolidLine,
                            Qt::SquareCap, Qt::BevelJoin));
        painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    }
}

void Sparkline::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF plot = plotRect();
    // The width always stands for the full number of samples, so a short history fills only the
    // right part.
    const double step = plot.width() / (maxSampleCount - 1);
    const double offset = scrollOffset();
    const int count = maxPointCount();
    QFont small = font();
    // A font set in pixels reports a point size of -1; the lower limit gives it 8 points as well.
    small.setPointSizeF(std::max(small.pointSizeF() - 2, 8.0));
    painter.setFont(small);
    const std::optional<int> hovered = hoveredIndex(plot, step, offset, count);
    paintHeader(painter, QRectF(plot.left(), 0, plot.width(), kHeaderHeight), hovered, count);
    if (count < 2) return;
    painter.save();
    // Cuts off the points still waiting beyond the right edge, with a small margin so that strokes
    // and hover dots at the border aren't trimmed too tightly.
    painter.setClipRect(plot.adjusted(-1, -4, 1, 2));
    paintLines(painter, plot, step, offset, hovered, count);
    painter.restore();
}
