/*
 * Supplies small building blocks for styling: DM Sans fonts, fixed status colours, a colour mixer
 * and sheet texts for cards, labels, buttons, check boxes and scroll bars. Some functions work
 * purely from their arguments, while others ask ThemeManager for colours at the moment of the
 * call, so their results go stale when the theme changes. Tints are mixed into opaque colours
 * before being written with name(), which carries no alpha.
 */
#include "UI/Theme/UiStyle.h"

#include <QPalette>
#include <QWidget>

#include "UI/Theme/ThemeManager.h"

namespace UiStyle {

namespace {

constexpr double kCaptionPointSize = 10;
constexpr double kBodyPointSize = 12;
constexpr int kCardTintAlpha = 32;
constexpr int kCardBorderAlpha = 80;

}  // namespace

// Qt substitutes another family if DM Sans is neither installed nor loaded through
// loadApplicationFonts(). The weight is cast unchecked, so pass QFont::Weight values.
QFont dmSans(double pointSize, int weight) {
    QFont font(QStringLiteral("DM Sans"));
    font.setPointSizeF(pointSize);
    font.setWeight(static_cast<QFont::Weight>(weight));
    font.setStyleStrategy(QFont::PreferAntialias);
    font.setHintingPreference(QFont::PreferFullHinting);
    font.setKerning(true);
    return font;
}

QFont captionFont() { return dmSans(kCaptionPointSize, QFont::Normal); }

QFont bodyFont() { return dmSans(kBodyPointSize, QFont::Normal); }

QColor errorColor() { return QColor("#ff5a50"); }

QColor infoColor() { return QColor("#64d2ff"); }

QString warningGlyph() { return QString(QChar(0x26A0)); }

QColor blend(const QColor& over, int alpha, const QColor& base) {
    const auto channel = [alpha](int overChannel, int baseChannel) {
        // Adding 127 rounds to the nearest integer. Red 255 at alpha 32 over 28 is (223 × 28 + 32
        // × 255 + 127) / 255 = 56. Alpha 0 returns the base and 255 the upper colour.
        return ((255 - alpha) * baseChannel + alpha * overChannel + 127) / 255;
    };
    return QColor(channel(over.red(), base.red()), channel(over.green(), base.green()),
                  channel(over.blue(), base.blue()));
}

QString cardStyleSheet(const QString& objectName, const QColor& tint) {
    // Mixed over the dark set's background in either mode, so these cards stay dark in a light
    // window too.
    const QColor background = blend(tint, kCardTintAlpha, ThemeManager::instance()->darkBackgroundColor());
    // Mixed over the tinted fill, not the bare background, so the border is always a further step
    // towards the tint.
    const QColor border = blend(tint, kCardBorderAlpha, background);
    return QStringLiteral("#%1 {    background-color: %2;    border: 1px solid %3;    border-radius: 8px;}")
        .arg(objectName, background.name(), border.name());
}

QString titleLabelStyleSheet(const QColor& color) {
    return QStringLiteral("color: %1; font-size: 14px; background: transparent; border: none;").arg(color.name());
}

QString labelStyleSheet(const QColor& color) {
    return QStringLiteral("color: %1; background: transparent; border: none;").arg(color.name());
}

QString checkBoxStyleSheet(const QColor& text, const QColor& surface, const QColor& accent, int side) {
    constexpr int kEdgeAlpha = 150;
    // At 150 of 255 the edge is about 59 percent text colour; the disabled edge below uses 75,
    // about 29 percent.
    const QColor edge = blend(text, kEdgeAlpha, surface);
    return QStringLiteral(
               "QCheckBox { color: %1; background: transparent; border: none; spacing: 8px; }"
               "QCheckBox::indicator { width: %5px; height: %5px; border: 2px solid %2; border-radius: 4px; "
               "background-color: %3; }"
               "QCheckBox::indicator:checked { background-color: %4; border-color: %4; "
               "image: url(:/resources/icons/check-white.svg); }"
               "QCheckBox::indicator:disabled { border-color: %6; }")
        .arg(text.name(), edge.name(), surface.name(), accent.name())
        .arg(side)
        .arg(blend(text, kEdgeAlpha / 2, surface).name());
}

// lightAlpha, from 0 to 1, counts only in light mode, where the set's translucent white border
// would vanish on pale surfaces. Either result is translucent, so write it with toRgbaString(),
// not name().
QColor visibleEdgeColor(double lightAlpha) {
    const ThemeManager* theme = ThemeManager::instance();
    if (theme->isDarkMode()) return theme->borderColor();
    QColor edge = theme->secondaryTextColor();
    edge.setAlphaF(lightAlpha);
    return edge;
}

QString plainToolTip(const QString& text) {
    // The wrapper makes Qt treat the text as rich text, and escaping shows any markup in it
    // literally. Empty stays empty, so no blank tooltip appears.
    return text.isEmpty() ? QString() : QStringLiteral("<qt>%1</qt>").arg(text.toHtmlEscaped());
}

QString primaryButtonStyleSheet() {
    const QColor accent = ThemeManager::instance()->accentColor();
    return QStringLiteral(
               "QPushButton {    background-color: %1;    color: white;    border: none;    border-radius: 12px;    "
               "padding: 4px 8px;}QPushButton:hover {    background-color: %2;}QPushButton:pressed {    "
               "background-color: %3;}")
        .arg(accent.name(), accent.lighter(110).name(), accent.darker(110).name());
}

// Sets the colour in the palette as well as the sheet, so it holds where the sheet names none. The
// label must not be null.
void paintLabel(QWidget* label, const QColor& colour, const QString& styleSheet) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    palette.setColor(QPalette::Window, Qt::transparent);
    palette.setColor(QPalette::Base, Qt::transparent);
    label->setPalette(palette);
    label->setAutoFillBackground(false);
    label->setStyleSheet(styleSheet);
}

// The handle text is inserted as it stands, so it may be any colour a sheet accepts, including
// rgba. Zero-height line controls remove the arrow buttons.
QString verticalScrollBarStyleSheet(const QString& handle) {
    return QStringLiteral(
               "QScrollBar:vertical {    background: transparent;    width: 8px;    margin: 0px;}"
               "QScrollBar::handle:vertical {    background: %1;    min-height: 20px;    border-radius: 4px;}"
               "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {    height: 0px;}"
               "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {    background: transparent;}")
        .arg(handle);
}

}  // namespace UiStyle
