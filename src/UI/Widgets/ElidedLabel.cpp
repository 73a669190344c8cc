/*
 * Paints a label's text shortened to the current width while text() keeps the full string. The
 * shortening is redone at each paint, so a resize needs no extra handling.
 */
#include "UI/Widgets/ElidedLabel.h"

#include <QPainter>
#include <QStyle>

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

void ElidedLabel::setElideMode(Qt::TextElideMode mode) {
    elideMode = mode;
    update();
}

void ElidedLabel::setZeroMinimumWidth(bool on) {
    zeroMinimumWidth = on;
    updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const {
    const QSize hint = QLabel::minimumSizeHint();
    return zeroMinimumWidth ? QSize(0, hint.height()) : hint;
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), elideMode, area.width());
    const bool rightToLeft = text().isRightToLeft();
    const Qt::LayoutDirection direction = rightToLeft ? Qt::RightToLeft : Qt::LeftToRight;
    // The direction comes from the full text, not the widget's layout: right-to-left text in a
    // left-aligned label is drawn at the right edge.
    const int flags = static_cast<int>(QStyle::visualAlignment(direction, alignment())) |
                      (rightToLeft ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight);
    style()->drawItemText(&painter, area, flags, palette(), isEnabled(), shown, foregroundRole());
}
