#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QPushButton;
class QWidget;

// The icon ":/resources/icons/<name>.svg" in one flat colour, 16 × 16 at the screen's pixel ratio; fully
// transparent when there is no such icon.
QIcon tintedIcon(const QString& name, const QColor& color);
// A flat 24 × 24 button for a 16 px icon; the caller sets icon, tooltip and style sheet.
QPushButton* makeIconButton(QWidget* parent);
// A transparent face with a circle of the colour on hover (14 %) and while pressed (26 %).
QString iconButtonStyleSheet(const QColor& color);
// A fully transparent pixmap of the logical size at the pixel ratio, painted on in logical coordinates.
QPixmap transparentPixmap(const QSize& logicalSize, qreal ratio);
// The 24 × 24 device glyph with a filled green dot when online, a ring when offline.
QPixmap deviceIconPixmap(bool online);
