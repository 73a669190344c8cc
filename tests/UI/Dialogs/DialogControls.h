#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

// The dialog's button with the text, or null.
inline QPushButton* button(QWidget& dialog, const QString& text) {
    for (QPushButton* candidate : dialog.findChildren<QPushButton*>())
        if (candidate->text() == text) return candidate;
    return nullptr;
}

inline QLabel* statusOf(QWidget& dialog) { return dialog.findChild<QLabel*>(QStringLiteral("statusLabel")); }
