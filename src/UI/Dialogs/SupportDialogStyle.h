#pragma once

#include <QColor>
#include <QString>

class QWidget;

// The colours both support dialogs share, taken from the theme in force when they are asked for.
struct SupportDialogPalette {
    bool dark = false;
    QColor surface;
    QColor text;
    QColor accent;
    QColor shadow;

    static SupportDialogPalette current();
};

namespace SupportDialogStyle {

// "#rrggbb", the form the dialogs' style sheets take.
QString hex(const QColor& color);
// The dialog's surface and its labels' text colour.
QString surfaceSheet(const SupportDialogPalette& colours);
// The button that sends or ends: accent, bold, white text.
QString primaryButtonSheet(const SupportDialogPalette& colours);
// A new drop shadow in place of the widget's previous effect.
void setShadow(QWidget* widget, qreal blur, qreal offset, const QColor& color);

}  // namespace SupportDialogStyle
