/*
 * Turns the theme in force into a set of colours, and those colours into the style sheets and the
 * shadow a support dialog puts on its widgets. The palette is a snapshot, so after a theme change
 * the caller takes a new one and applies the sheets again.
 */
#include "UI/Dialogs/SupportDialogStyle.h"

#include <QGraphicsDropShadowEffect>
#include <QWidget>

#include "UI/Theme/ThemeManager.h"

SupportDialogPalette SupportDialogPalette::current() {
    ThemeManager* theme = ThemeManager::instance();
    SupportDialogPalette palette;
    palette.dark = theme->isDarkMode();
    palette.surface = palette.dark ? QColor(52, 55, 64) : QColor(236, 239, 244);
    palette.text = palette.dark ? QColor(235, 237, 243) : QColor(48, 52, 63);
    palette.accent = theme->accentColor();
    palette.shadow = palette.dark ? QColor(20, 22, 28, 160) : QColor(180, 185, 200, 180);
    return palette;
}

namespace SupportDialogStyle {

// Alpha is dropped: QColor(20, 22, 28, 160) gives "#14161c", so the translucent shadow colour goes
// to setShadow as a QColor.
QString hex(const QColor& color) { return color.name(QColor::HexRgb); }

QString surfaceSheet(const SupportDialogPalette& colours) {
    return QStringLiteral(
               "QDialog {    background-color: %1;    color: %2;    border-radius: 16px;}"
               "QLabel { color: %2; background: transparent; border: none; }")
        .arg(hex(colours.surface), hex(colours.text));
}

QString primaryButtonSheet(const SupportDialogPalette& colours) {
    return QStringLiteral(
               "QPushButton {    background: qlineargradient(x1:0,y1:0,x2:0,y2:1,        stop:0 %1, stop:1 "
               "%2);    color: white;    border: none;    border-radius: 10px;    padding: 8px 18px;    "
               "font-weight: bold;}QPushButton:hover  { background: %1; }QPushButton:pressed{ background: "
               "%2; }QPushButton:disabled{ background: %3; color: rgba(255,255,255,0.5); }")
        .arg(hex(colours.accent.lighter(110)), hex(colours.accent), hex(colours.accent.darker(120)));
}

// Qt deletes the widget's earlier effect when a new one is set, so repeated theme changes do not
// pile effects up.
void setShadow(QWidget* widget, qreal blur, qreal offset, const QColor& color) {
    auto* effect = new QGraphicsDropShadowEffect(widget);
    effect->setBlurRadius(blur);
    effect->setOffset(offset, offset);
    effect->setColor(color);
    widget->setGraphicsEffect(effect);
}

}  // namespace SupportDialogStyle
