/*
 * Draws a ring of dots graded from faint to strong and turns it by moving one angle on a timer.
 * The show and hide events start and stop that timer, so a hidden spinner does not tick. A tick
 * changes the angle and asks for a repaint, and painting only reads the state.
 */
#include "UI/Widgets/SpinnerWidget.h"

#include <QPainter>
#include <algorithm>

namespace {

constexpr int kSpinnerSide = 20;

}  // namespace

SpinnerWidget::SpinnerWidget(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    timer.setInterval(kStepIntervalMs);
    connect(&timer, &QTimer::timeout, this, &SpinnerWidget::advance);
    startIfVisible();
}

void SpinnerWidget::setColor(const QColor& newColor) {
    if (newColor == color) return;
    color = newColor;
    update();
}

void SpinnerWidget::setSegmentCount(int count) {
    // Raised to at least three, so a zero or negative count never reaches the divisions by
    // segmentCount.
    count = std::max(count, kMinimumSegments);
    if (count == segmentCount) return;
    segmentCount = count;
    angle = 0;
    update();
}

void SpinnerWidget::startIfVisible() {
    if (isVisible() && !timer.isActive()) timer.start();
}

void SpinnerWidget::stop() {
    if (timer.isActive()) timer.stop();
}

QSize SpinnerWidget::sizeHint() const { return {kSpinnerSide, kSpinnerSide}; }

QSize SpinnerWidget::minimumSizeHint() const { return {kSpinnerSide, kSpinnerSide}; }

void SpinnerWidget::advance() {
    if (segmentCount <= 0) return;
    // Ten segments give steps of 36 degrees, so 324 is followed by 0.
    angle = (angle + static_cast<int>(360.0 / segmentCount)) % 360;
    update();
}

void SpinnerWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    startIfVisible();
}

void SpinnerWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    stop();
}

void SpinnerWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() * 0.5, height() * 0.5);
    painter.rotate(angle);
    // A side of 20 gives radius 10 and dots 4.5 long and 3.6 thick, reaching from 5.5 to the edge
    // at 10.
    const double radius = std::min(width(), height()) * 0.5;
    const double length = std::max(3.0, radius * 0.45);
    const double thickness = std::max(2.0, length * 0.8);
    painter.setPen(Qt::NoPen);
    for (int i = 1; i <= segmentCount; ++i) {
        QColor segment = color;
        // With ten segments the first dot gets 0.25 + 0.75 / 10 = 0.325 and the last 1.0. Later
        // dots lie further clockwise, so the strongest leads the turn.
        const double opacity = (maxOpacity - minOpacity) * i / segmentCount + minOpacity;
        segment.setAlphaF(std::clamp(opacity * color.alphaF(), 0.0, 1.0));
        painter.setBrush(segment);
        painter.drawEllipse(QRectF(radius - length, -thickness / 2, length, thickness));
        painter.rotate(360.0 / segmentCount);
    }
}
