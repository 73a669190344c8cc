/*
 * Turns the active colours into Qt style sheet text for the widgets that style themselves. Each
 * builder reads the current mode and colours when called and returns a plain string, so a widget
 * has to fetch its sheet again after themeChanged(). Mode-dependent edge tones come from the
 * helpers at the top, while other shades are derived from the set by lightening, darkening or
 * blending. Colours written with name() lose their alpha.
 */
#include <QMessageBox>

#include "UI/Theme/ThemeManager.h"

namespace {

// The fixed bevel tones of cards, combo boxes, line edits and lists: a lit top-left edge and a shaded
// bottom-right one.
QString bevelHighlight(bool dark) {
    return dark ? QStringLiteral("rgba(255,255,255,0.08)") : QStringLiteral("rgba(255,255,255,0.85)");
}
QString bevelShadow(bool dark) {
    return dark ? QStringLiteral("rgba(0,0,0,0.35)") : QStringLiteral("rgba(0,0,0,0.12)");
}

// The softer pair of list rows and settings sections.
QString rowHighlight(bool dark) {
    return dark ? QStringLiteral("rgba(58,79,99,0.22)") : QStringLiteral("rgba(255,255,255,0.38)");
}
QString rowShadow(bool dark) {
    return dark ? QStringLiteral("rgba(0,0,0,0.30)") : QStringLiteral("rgba(0,52,74,0.14)");
}

// A list row on the card: lit from the top left at rest, pressed in (the edges swapped) when selected.
QString listRowDeclarations(const QColor& card, bool dark, bool selected) {
    // Highlight and shadow only trade places on selection; the border widths stay equal, so a row
    // keeps its size when it is selected.
    const QString lit = rowHighlight(dark);
    const QString shaded = rowShadow(dark);
    return QStringLiteral(
               "background-color: %1; border-radius: 10px; border-top: 1px solid %2; border-left: 1px solid %2; "
               "border-right: 1px solid %3; border-bottom: 1px solid %3; padding: 6px;")
        .arg(card.name(), selected ? shaded : lit, selected ? lit : shaded);
}

const QString kListRow = QStringLiteral("QWidget[rowRole=\"listRow\"]");
// Also matches the plain row selector, but the extra attribute makes it more specific, so its
// edges win. Qt evaluates property selectors when it polishes a widget, so changing "selected" on
// a live row shows only after a repolish.
const QString kSelectedListRow = QStringLiteral("QWidget[rowRole=\"listRow\"][selected=\"true\"]");

// Per channel card + percent × (text − card) / 100, truncating towards zero.
QColor blendTowards(const QColor& from, const QColor& to, int percent) {
    // In the light set, 16 percent from card red 220 towards text red 31 is 220 + (16 × -189) /
    // 100 = 220 - 30 = 190. The result is opaque whatever alpha the inputs had.
    const auto channel = [percent](int a, int b) { return a + (percent * (b - a)) / 100; };
    return QColor(channel(from.red(), to.red()), channel(from.green(), to.green()), channel(from.blue(), to.blue()));
}

}  // namespace

// The QWidget rule also reaches subclasses, so the QLabel rule after it clears the background,
// border and frame that labels would otherwise show. Colours go through toRgbaString() because
// both border colours are translucent, and name() would turn the tooltip border solid white.
QString ThemeManager::themeStyleSheet() const {
    return QStringLiteral(
               "QWidget {    background-color: %1;    color: %2;}QLabel {    border: none;    background-color: none;  "
               "  "
               "padding: 0px;    margin: 0px;    qproperty-frameShape: 0;    qproperty-lineWidth: 0;}QLabel:focus {    "
               "border: none;    outline: none;}QToolTip {    border: 1px solid %3;    background-color: %1;    color: "
               "%2;    padding: 5px;    border-radius: 4px;}")
        .arg(toRgbaString(backgroundColor()), toRgbaString(textColor()), toRgbaString(borderColor()));
}

// The first arg call fills the nine lowest placeholders, and the two single calls then fill %10
// and %11 in turn, so their order matters. For the light set the disabled text becomes rgba(31,
// 42, 54, 120): 31 comes from the first call, 42 and 54 from the later ones. The disabled look is
// the normal button and text colours at lower alpha.
QString ThemeManager::buttonStyleSheet() const {
    const QColor button = buttonColor();
    const QColor text = buttonTextColor();
    return QStringLiteral(
               "QPushButton {    background-color: %1;    color: %2;    border: 1px solid %5;    border-radius: 14px;  "
               "  "
               "padding: 8px 18px;    min-height: 36px;}QPushButton:hover {    background-color: "
               "%3;}QPushButton:pressed "
               "{    background-color: %4;    border: 1px solid %5;}QPushButton:disabled {    background-color: "
               "rgba(%6, "
               "%7, %8, 120);    color: rgba(%9, %10, %11, 120);    border: 1px solid rgba(%6, %7, %8, 80);}")
        .arg(button.name(), text.name(), buttonHoverColor().name(), buttonPressedColor().name(),
             isDarkMode() ? QStringLiteral("rgba(255,255,255,0.08)") : QStringLiteral("rgba(255,255,255,0.45)"),
             QString::number(button.red()), QString::number(button.green()), QString::number(button.blue()),
             QString::number(text.red()))
        .arg(text.green())
        .arg(text.blue());
}

// Bare declarations without a selector. Set directly on a widget, they also reach its children, so
// wrap them in a selector where only the card itself should get the edges.
QString ThemeManager::cardStyleSheet() const {
    const bool dark = isDarkMode();
    return QStringLiteral(
               "background-color: %1;border-radius: 16px;border-top: 1px solid %2;border-left: 1px solid %2;"
               "border-right: 1px solid %3;border-bottom: 1px solid %3;")
        .arg(cardColor().name(), bevelHighlight(dark), bevelShadow(dark));
}

// Button tones are scaled from the window background. In dark mode the face is at 1.15 times its
// brightness, hover at 1.5 and the border at 1.9, while pressed drops to 1/1.25. In light mode
// hover, pressed and border all darken, by 1.04, 1.12 and 1.15. lighter() takes brightness beyond
// the maximum out of the saturation, so the light background (242, 244, 247) at 105 gives a white
// face.
QString ThemeManager::dialogButtonStyleSheet() const {
    const bool dark = isDarkMode();
    const QColor base = backgroundColor();
    return QStringLiteral(
               "QPushButton {    background-color: %1;    color: %2;    border: 1px solid %3;    border-radius: 10px;  "
               "  "
               "padding: 7px 16px;}QPushButton:hover { background-color: %4; }QPushButton:pressed { background-color: "
               "%5; }QPushButton:disabled { color: %6; }QPushButton:default { border: 1px solid %7; "
               "}QPushButton::menu-indicator { subcontrol-origin: padding; subcontrol-position: center right; right: "
               "8px; "
               "}")
        .arg((dark ? base.lighter(115) : base.lighter(105)).name(), textColor().name(),
             (dark ? base.lighter(190) : base.darker(115)).name(), (dark ? base.lighter(150) : base.darker(104)).name(),
             (dark ? base.darker(125) : base.darker(112)).name(), secondaryTextColor().name(), primaryColor().name());
}

QString ThemeManager::dialogStyleSheet(const QWidget* dialog) const {
    QString sheet = dialogButtonStyleSheet();
    // Message boxes get explicit text sizes, which override the scaled application font. Other
    // dialogs, and a null pointer, get the button rules alone.
    if (qobject_cast<const QMessageBox*>(dialog))
        sheet += QStringLiteral(
            "QMessageBox { font-size: 11pt; }QMessageBox QLabel { font-size: 11pt; }QMessageBox QPushButton { "
            "font-size: 10pt; }");
    return sheet;
}

// Border and separator share the 16 percent blend and the selected item uses 10 percent, so both
// follow the set without colours of their own. In the dark set the card (32, 36, 45) gives a
// border of (63, 67, 75) and a selection of (51, 55, 64).
QString ThemeManager::menuStyleSheet() const {
    const QColor card = cardColor();
    const QColor text = textColor();
    return QStringLiteral(
               "QMenu {    background-color: %1;    color: %2;    border: 1px solid %3;    padding: 4px;}QMenu::item { "
               "   "
               "padding: 6px 18px;    border-radius: 4px;}QMenu::item:selected { background-color: %4; "
               "}QMenu::item:disabled { color: %5; }QMenu::separator {    height: 1px;    background-color: %3;    "
               "margin: 4px 6px;}")
        .arg(card.name(), text.name(), blendTowards(card, text, 16).name(), blendTowards(card, text, 10).name(),
             secondaryTextColor().name());
}

// The four strings go in with one arg call, which replaces in a single pass and does not scan the
// inserted declarations for placeholders.
QString ThemeManager::listRowStyleSheet() const {
    const bool dark = isDarkMode();
    return QStringLiteral("%1 { %2 } %3 { %4 }")
        .arg(kListRow, listRowDeclarations(cardColor(), dark, false), kSelectedListRow,
             listRowDeclarations(cardColor(), dark, true));
}

// Applies only to widgets whose settingsSection property is true, so the children inside a section
// do not get its edges or radius.
QString ThemeManager::settingsSectionStyleSheet() const {
    const bool dark = isDarkMode();
    return QStringLiteral(
               "QWidget[settingsSection=\"true\"] {  background-color: %1;  border-radius: 14px;  border-top: 1px "
               "solid "
               "%2;  border-left: 1px solid %2;  border-right: 1px solid %3;  border-bottom: 1px solid %3;  padding: "
               "0px;}")
        .arg(cardColor().name(), rowHighlight(dark), rowShadow(dark));
}

QString ThemeManager::statTilesStyleSheet() const {
    // Dark tiles start from the card and light ones from the window background. The light factor
    // is small because that background is already near white.
    const QColor tile = isDarkMode() ? cardColor().lighter(135) : backgroundColor().lighter(103);
    // The # selectors match object names, so the container and the tiles must be named exactly
    // statTiles and statTile.
    return QStringLiteral(
               "QWidget#statTiles { background: transparent; border: none; }QWidget#statTile { background-color: %1; "
               "border: none; border-radius: 10px; }")
        .arg(tile.name());
}

QString ThemeManager::settingsHeaderStyleSheet() const {
    return QStringLiteral("QLabel[settingsHeader=\"true\"] {  color: %1;  font-weight: 600;  letter-spacing: 0.5px;}")
        .arg(secondaryTextColor().name());
}

// The text has no %3. A multi-argument arg call hands its values to the placeholders present in
// ascending order, so the third value, the highlight, lands in %4 and the shadow in %5. Adding a
// %3 would shift both unless a value is added too.
QString ThemeManager::comboBoxStyleSheet() const {
    const bool dark = isDarkMode();
    return QStringLiteral(
               "QComboBox {    background-color: %1;    color: %2;    border-top: 1px solid %4;    border-left: 1px "
               "solid %4;    border-right: 1px solid %5;    border-bottom: 1px solid %5;    border-radius: 12px;    "
               "padding: 5px 10px;    min-width: 6em;}QComboBox::drop-down {    subcontrol-origin: padding;    "
               "subcontrol-position: top right;    width: 20px;    border-left: 1px solid %5;}")
        .arg(buttonColor().name(), buttonTextColor().name(), bevelHighlight(dark), bevelShadow(dark));
}

// Placeholders skip %3 here as well, so %4 is the highlight and %5 the shadow. On focus the
// highlight runs round all four sides, at the same width, so the text does not move.
QString ThemeManager::lineEditStyleSheet() const {
    const bool dark = isDarkMode();
    return QStringLiteral(
               "QLineEdit {    background-color: %1;    color: %2;    border-top: 1px solid %4;    border-left: 1px "
               "solid %4;    border-right: 1px solid %5;    border-bottom: 1px solid %5;    border-radius: 12px;    "
               "padding: 5px;}QLineEdit:focus {    border: 1px solid %4;}")
        .arg(cardColor().name(), textColor().name(), bevelHighlight(dark), bevelShadow(dark));
}

QString ThemeManager::listWidgetStyleSheet() const {
    const bool dark = isDarkMode();
    const QColor primary = primaryColor();
    // The hover tint is the primary colour at alpha 30 of 255, about 12 percent, and leaves out
    // selected items so that it cannot replace their solid fill. Selected text is white in light
    // mode, because the set's own dark text is meant for pale surfaces.
    return QStringLiteral(
               "QListWidget {    background-color: %1;    border-top: 1px solid %2;    border-left: 1px solid %2;    "
               "border-right: 1px solid %3;    border-bottom: 1px solid %3;    border-radius: 12px;    padding: "
               "8px;}QListWidget::item {    background: qlineargradient(x1:0 y1:0, x2:1 y2:1,        stop:0 %2, stop:1 "
               "%3);    padding: 10px 8px;    border-radius: 10px;    margin: 2px 0px;    border: 1px solid "
               "transparent;}QListWidget::item:selected {    background-color: %4;    color: "
               "%5;}QListWidget::item:hover:!selected {    background-color: rgba(%6, %7, %8, 30);}")
        .arg(cardColor().name(), bevelHighlight(dark), bevelShadow(dark), primary.name(),
             dark ? darkSet.text.name() : QColor(Qt::white).name(), QString::number(primary.red()),
             QString::number(primary.green()), QString::number(primary.blue()));
}
