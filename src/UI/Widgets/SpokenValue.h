#pragma once

#include <QLabel>
#include <QString>

// A value label named after its caption ("Latency", "Tunnel IP") hides its text from screen readers, which read
// the name alone: the value goes to the accessible description as well, so both are read.
inline void showValue(QLabel* label, const QString& text) {
    label->setText(text);
    label->setAccessibleDescription(text);
}
