#pragma once

#include <QColor>
#include <QFont>
#include <QString>

// The shared fonts, signal colours and small style-sheet builders of banners, badges and cards.
namespace UiStyle {

QFont captionFont();
QFont bodyFont();
QColor errorColor();
QColor infoColor();
QString warningGlyph();
// Opaque mix of over onto base at alpha/255, rounded.
QColor blend(const QColor& over, int alpha, const QColor& base);
// A tinted card that looks the same in both themes: it is mixed onto the dark background.
QString cardStyleSheet(const QString& objectName, const QColor& tint);
QString titleLabelStyleSheet(const QColor& color);
QString labelStyleSheet(const QColor& color);
QString primaryButtonStyleSheet();
// "DM Sans" at a point size and weight, antialiased and fully hinted with kerning, as every screen uses it.
QFont dmSans(double pointSize, int weight);

}  // namespace UiStyle
