#include "UI/Widgets/ConnectDockCap.h"

#include <QPainter>

#include "UI/Widgets/IconHelpers.h"

namespace {

constexpr int kHeight = 116;
constexpr int kShoulderY = 94;
constexpr int kBodyHeight = 66;
constexpr int kCornerRadius = 22;
constexpr int kDomeRadius = 80;
constexpr int kHaloSteps = 8;

}  // namespace

ConnectDockCap::ConnectDockCap(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet("background: transparent; border: none;");
    setFixedHeight(kHeight);
}

void ConnectDockCap::setColors(const QColor& color, bool dark) {
    // The dock sets its colours at every change of the connection's state, mostly to the ones it had.
    if (color != dockColor || dark != darkTheme) drawn = QPixmap();
    dockColor = color;
    darkTheme = dark;
    update();
}

QPainterPath ConnectDockCap::capPath(int width) {
    QPainterPath body;
    body.addRoundedRect(QRectF(0, kShoulderY, width, kBodyHeight), kCornerRadius, kCornerRadius);
    QPainterPath dome;
    dome.addEllipse(QPointF(width / 2.0, kShoulderY), kDomeRadius, kDomeRadius);
    return body.united(dome);
}

// The halo is eight wide antialiased strokes, and the connect button above the cap repaints every 16 ms while it
// turns, painting the cap beneath it each time: the cap is drawn once for each size and colour.
void ConnectDockCap::paintEvent(QPaintEvent*) {
    const qreal ratio = devicePixelRatioF();
    if (drawn.isNull() || drawn.deviceIndependentSize() != QSizeF(size()) || drawn.devicePixelRatio() != ratio)
        drawn = drawCap(ratio);
    QPainter(this).drawPixmap(0, 0, drawn);
}

QPixmap ConnectDockCap::drawCap(qreal ratio) const {
    QPixmap cap = transparentPixmap(size(), ratio);
    QPainter painter(&cap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = capPath(width());
    const QColor shadow = darkTheme ? QColor(0, 0, 0, 90) : QColor(0, 52, 74, 40);
    painter.setBrush(Qt::NoBrush);
    const QPainterPath raised = shape.translated(0, -1);
    for (int n = kHaloSteps; n >= 1; --n) {
        QColor step = shadow;
        step.setAlpha(shadow.alpha() / (n + 1));
        painter.setPen(QPen(step, 2.2 * n, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.drawPath(raised);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(dockColor);
    painter.drawPath(shape);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(255, 255, 255, darkTheme ? 22 : 170), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawPath(shape);
    return cap;
}
