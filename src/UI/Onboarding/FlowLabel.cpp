/*
 * Gives a word-wrapping label a size hint whose height fits its width, using a preset width until
 * it has its own.
 */
#include "UI/Onboarding/FlowLabel.h"

#include <QTimer>

FlowLabel::FlowLabel(QWidget* parent) : QLabel(parent) {}

FlowLabel::FlowLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

QSize FlowLabel::sizeHint() const {
    if (!wordWrap()) return QLabel::sizeHint();
    const int width = this->width() > 0 ? this->width() : fallbackWidth;
    return width > 0 ? QSize(width, heightForWidth(width)) : QLabel::sizeHint();
}

void FlowLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    if (!wordWrap() || geometryUpdatePending) return;
    geometryUpdatePending = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared first, so that a resize caused by updateGeometry() can queue another update.
        geometryUpdatePending = false;
        updateGeometry();
    });
}
