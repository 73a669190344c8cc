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

QString hex(const QColor& color) { return color.name(QColor::HexRgb); }

void setShadow(QWidget* widget, qreal blur, qreal offset, const QColor& color) {
    auto* effect = new QGraphicsDropShadowEffect(widget);
    effect->setBlurRadius(blur);
    effect->setOffset(offset, offset);
    effect->setColor(color);
    widget->setGraphicsEffect(effect);
}

}  // namespace SupportDialogStyle
