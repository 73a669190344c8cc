#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

// How long a dialog's work in the background may take on a loaded machine.
constexpr int kWaitMs = 60000;

// The dialog's button with the text, or null.
inline QPushButton* button(QWidget& dialog, const QString& text) {
    for (QPushButton* candidate : dialog.findChildren<QPushButton*>())
        if (candidate->text() == text) return candidate;
    return nullptr;
}

inline QLabel* statusOf(QWidget& dialog) { return dialog.findChild<QLabel*>(QStringLiteral("statusLabel")); }
