#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QWidget;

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
// A label in one colour over whatever is behind it, in every palette group; the style sheet is set as given
// (empty clears one left by an earlier theme).
void paintLabel(QWidget* label, const QColor& colour, const QString& styleSheet);
// A check box whose box stands out from the surface it sits on and whose tick shows in both themes: the box's
// edge is the text colour mixed into the surface, a ticked box is filled with the accent and carries a white tick.
QString checkBoxStyleSheet(const QColor& text, const QColor& surface, const QColor& accent, int side = 16);
// An outline or a faint mark that shows on the surfaces of both themes: the theme's border colour is a faint
// white, which vanishes on the light theme's surfaces, so there the secondary text colour at alpha is used.
QColor visibleEdgeColor(double lightAlpha = 0.4);
// A slim vertical scroll bar on a clear track, without arrow buttons, with the handle in the given colour text.
QString verticalScrollBarStyleSheet(const QString& handle);
// A tool tip that shows text as typed: tool tips render anything that looks like markup.
QString plainToolTip(const QString& text);
// "DM Sans" at a point size and weight, antialiased and fully hinted with kerning, as every screen uses it.
QFont dmSans(double pointSize, int weight);

}  // namespace UiStyle
