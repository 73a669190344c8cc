/*
 * Builds the start-up page once in the constructor; afterwards only texts, colours, sizes and the
 * visibility of its parts change. No variable names the current look: whether the error area and
 * the update area are hidden is itself that state, and the card's width and least height are
 * chosen from it. So a change of look sets texts and visibility first and ends in fitCard, which
 * measures the card anew. Button clicks go out as signals, and whoever connects to them decides
 * what follows.
 */
#include "UI/HelperInitializationScreen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "UI/Onboarding/OnboardingFrame.h"
#include "UI/Theme/ThemeManager.h"

namespace {

// A least width, like the error's below: cardWidth goes beyond either one for a long word.
constexpr int kCardWidth = 360;
// The error's four buttons stand in one row: in a column they ran past the bottom of the program's least window
// (520 x 520) with a long message, and further with an update offered.
constexpr int kErrorCardWidth = 460;

// The parent owns the button, so callers keep the returned pointer only to connect and style it.
// The text doubles as the accessible name and must arrive already translated.
QPushButton* addButton(const QString& text, int minimumHeight, QWidget* parent, QLayout* layout) {
    auto* button = new QPushButton(text, parent);
    button->setAccessibleName(text);
    button->setMinimumHeight(minimumHeight);
    button->setCursor(Qt::PointingHandCursor);
    layout->addWidget(button);
    return button;
}

// For the action a look recommends: Retry and Install Update. Passing the four colours in one arg
// call fills %1 to %4 in a single pass.
QString filledButtonSheet(const ThemeManager* theme) {
    return QStringLiteral(
               "QPushButton {    background-color: %1;    color: %2;    border: none;    border-radius: 6px;    "
               "padding: 8px 16px;    font-size: 13px;}QPushButton:hover {    background-color: %3;}"
               "QPushButton:pressed {    background-color: %4;}")
        .arg(ThemeManager::toRgbaString(theme->accentColor()), ThemeManager::toRgbaString(theme->buttonTextColor()),
             ThemeManager::toRgbaString(theme->buttonHoverColor()),
             ThemeManager::toRgbaString(theme->buttonPressedColor()));
}

// For the lesser actions. It has a border where the filled sheet has none, and no pressed colour
// of its own.
QString outlinedButtonSheet(const ThemeManager* theme) {
    return QStringLiteral(
               "QPushButton {    background-color: %1;    color: %2;    border: 1px solid %3;    "
               "border-radius: 6px;    padding: 8px 16px;    font-size: 13px;}QPushButton:hover {    "
               "background-color: %4;}")
        .arg(ThemeManager::toRgbaString(theme->buttonColor()), ThemeManager::toRgbaString(theme->buttonTextColor()),
             ThemeManager::toRgbaString(theme->borderColor()), ThemeManager::toRgbaString(theme->buttonHoverColor()));
}

}  // namespace

HelperInitializationScreen::HelperInitializationScreen(QWidget* parent)
    : QWidget(parent), frame(new OnboardingFrame({"helperWorldMap", "helperMapOverlay", 260, 0, 0, false}, this)) {
    // applyTheme's style sheets select by this name and by helperMapWrapper and statusCard below;
    // a renamed widget would lose its colours without any error.
    setObjectName("helperInitScreen");
    setAutoFillBackground(true);
    setAttribute(Qt::WA_TranslucentBackground, false);
    setAttribute(Qt::WA_StyledBackground, true);
    frame->setObjectName("helperMapWrapper");
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(frame);
    frame->overlayLayout()->setContentsMargins(12, 12, 12, 12);
    frame->overlayLayout()->setSpacing(10);

    // The card lives on the frame's overlay, not in the page's own layout, which holds nothing but
    // the frame.
    card = new QWidget(frame->overlay());
    card->setObjectName("statusCard");
    card->setAttribute(Qt::WA_StyledBackground, true);
    card->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(14);
    // Top-aligned by a closing stretch, not by the layout's alignment: an aligned layout gives its items their
    // one-line size hints, cutting off wrapped lines and tall glyphs.
    layout->addWidget(Onboarding::makeLabel(tr("Quillmere"), 24, QFont::Bold, false, card));
    layout->addSpacing(8);
    glyph = Onboarding::makeLabel(QStringLiteral("\u27F3"), 36, QFont::Normal, false, card);
    glyph->setAccessibleName(tr("Working"));
    layout->addWidget(glyph);
    status = Onboarding::makeLabel(tr("Starting up\u2026"), 14, QFont::Normal, true, card);
    layout->addWidget(status);
    detail = Onboarding::makeLabel(QString(), 11, QFont::Normal, true, card);
    // Messages carry user, group and device names.
    detail->setTextFormat(Qt::PlainText);
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    detail->setText(tr("This may take a moment..."));
    layout->addWidget(detail);

    updateArea = new QWidget(card);
    updateArea->setAttribute(Qt::WA_StyledBackground, true);
    auto* updateLayout = new QVBoxLayout(updateArea);
    updateLayout->setContentsMargins(16, 12, 16, 12);
    updateLayout->setSpacing(12);
    updateLabel = Onboarding::makeLabel(QString(), 11, QFont::Normal, true, updateArea);
    updateLayout->addWidget(updateLabel);
    installUpdateButton = addButton(tr("Install Update"), 36, updateArea, updateLayout);
    layout->addWidget(updateArea);
    // Hidden explicitly, so that it does not come up together with the page. A hidden widget takes
    // no room in the layout, which is how the card gets smaller without being rebuilt.
    updateArea->hide();

    errorArea = new QWidget(card);
    errorArea->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    auto* errorLayout = new QVBoxLayout(errorArea);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    errorLayout->setSpacing(16);
    errorDescription = Onboarding::makeLabel(QString(), 11, QFont::Normal, true, errorArea);
    errorLayout->addWidget(errorDescription);
    auto* buttonColumn = new QWidget(errorArea);
    buttonColumn->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    auto* buttons = new QHBoxLayout(buttonColumn);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    retryButton = addButton(tr("Retry"), 40, buttonColumn, buttons);
    repairButton = addButton(tr("Repair"), 40, buttonColumn, buttons);
    showLogsButton = addButton(tr("Show Logs..."), 40, buttonColumn, buttons);
    quitButton = addButton(tr("Quit"), 40, buttonColumn, buttons);
    errorLayout->addWidget(buttonColumn);
    layout->addWidget(errorArea);
    errorArea->hide();
    // The closing stretch takes up the spare height when the card is taller than its content,
    // keeping the lines together at the top.
    layout->addStretch(1);
    frame->overlayLayout()->addWidget(card, 0, Qt::AlignCenter);

    // Signals are connected straight to signals: a click changes nothing on this page, which keeps
    // its look until a caller sets another.
    connect(retryButton, &QPushButton::clicked, this, &HelperInitializationScreen::retryRequested);
    connect(repairButton, &QPushButton::clicked, this, &HelperInitializationScreen::repairRequested);
    connect(showLogsButton, &QPushButton::clicked, this, &HelperInitializationScreen::showLogsRequested);
    connect(quitButton, &QPushButton::clicked, this, &HelperInitializationScreen::quitRequested);
    connect(installUpdateButton, &QPushButton::clicked, this, &HelperInitializationScreen::installUpdateRequested);
    // Must come after every widget exists, since it styles them all and then measures the card
    // through fitCard.
    applyTheme();
    setCardMinimumHeight(kCardHeight);
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, &HelperInitializationScreen::applyTheme);
}

// Remembers the height the look asks for apart from the height applied, so that later fits, after
// a new detail text or theme, still start from it.
void HelperInitializationScreen::setCardMinimumHeight(int height) {
    stateMinimumHeight = height;
    fitCard();
}

// The height each look asks for is a least one: wrapped lines, the update area and the buttons always get the
// height they need at the card's width, so nothing in the card is ever cut off.
void HelperInitializationScreen::fitCard() {
    QLayout* layout = card->layout();
    const int width = cardWidth();
    card->setFixedWidth(width);
    // The texts or the visibility have usually just changed, and the layout may still hold sizes
    // computed before that; without this the card could be fitted to its former content.
    layout->invalidate();
    const int content =
        layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
    // With an error asking for 380, content of 430 gives 430 and content of 250 gives 380. The
    // value is set afresh each time, so the minimum also falls again when the content shrinks.
    card->setMinimumHeight(std::max(stateMinimumHeight, content));
}

// A label wraps only between words: a word of the detail wider than the card (a user or group name of 32
// characters) would run past both its edges, so the card widens to the widest word.
int HelperInitializationScreen::cardWidth() const {
    // Splitting at white space yields the pieces that wrapping between words cannot break further.
    // An empty detail yields none, leaving widest at 0 and the width at its least value.
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QFontMetrics metrics(detail->font());
    int widest = 0;
    for (const QString& word : detail->text().split(blanks, Qt::SkipEmptyParts))
        widest = std::max(widest, metrics.horizontalAdvance(word));
    const QMargins margins = card->layout()->contentsMargins();
    // With side margins of 28 each, a word of 400 pixels needs 400 + 56 + 1 = 457: the card widens
    // from 360 to 457 in the progress look but stays at 460 while an error shows.
    return std::max(isShowingError() ? kErrorCardWidth : kCardWidth, widest + margins.left() + margins.right() + 1);
}

// Returns from the error look to the waiting one and leaves the update area as it is. The error
// area has to be hidden before fitCard runs, because cardWidth picks 460 or 360 by it.
void HelperInitializationScreen::showProgressLook() {
    glyph->show();
    detail->show();
    errorArea->hide();
    card->show();
    fitCard();
}

// Ends an error look but keeps both the detail text and the least height last asked for;
// updateStatus replaces these too.
void HelperInitializationScreen::setStatus(const QString& statusText) {
    status->setText(statusText);
    showProgressLook();
}

// Changes the line in whatever look is up, an error included, and takes an empty text as it is.
// The new text may wrap differently or hold a longer word, hence the fit.
void HelperInitializationScreen::setStatusDetail(const QString& detailText) {
    detail->setText(detailText);
    fitCard();
}

void HelperInitializationScreen::updateStatus(const QString& statusText, const QString& detailText) {
    status->setText(statusText);
    // An empty detail becomes a waiting text here, so the line never stands blank after this call.
    detail->setText(detailText.isEmpty() ? tr("Please wait...") : detailText);
    showProgressLook();
    // Brings the least height back to 220, for example from the 380 an error had asked for.
    setCardMinimumHeight(kCardHeight);
}

// The caller's message goes into the detail line, where it can be selected and widens the card if
// needed; the error area itself holds a fixed sentence and the buttons. An update area already up
// stays.
void HelperInitializationScreen::showError(const QString& message) {
    glyph->hide();
    status->setText(tr("Startup Error"));
    detail->setText(message);
    errorDescription->setText(tr("Quillmere couldn't start its background service."));
    // Shown before the height is set, since the fit that follows reads isShowingError to choose
    // the wider card for the button row.
    errorArea->show();
    setCardMinimumHeight(kCardHeightWithError);
}

void HelperInitializationScreen::onHelperInitialized() {
    status->setText(tr("Ready!"));
    detail->setText(tr("Starting Quillmere..."));
    showProgressLook();
    // The page itself is the timer's context object, so if it is destroyed within the 500 ms the
    // signal is not sent.
    QTimer::singleShot(kHandOverDelayMs, this, &HelperInitializationScreen::helperConnectionEstablished);
}

// May come before or after an error and leaves the error area alone. A second call replaces the
// text of the first. The symbols stand outside the translated strings, so translators handle words
// only.
void HelperInitializationScreen::showUpdateAvailable(const QString& version, bool isCritical) {
    updateLabel->setText(isCritical
                             ? QStringLiteral("\u26A0\uFE0F ") +
                                   tr("Critical update available: %1\nInstalling it may fix this issue.").arg(version)
                             : QStringLiteral("\U0001F4E6 ") + tr("Update Available: %1").arg(version));
    updateArea->show();
    // The same offer asks for 480 on top of an error and for 320 otherwise; the fit still adds
    // whatever a long text needs.
    setCardMinimumHeight(isShowingError() ? kCardHeightWithErrorAndUpdate : kCardHeightWithUpdate);
}

// Keeps the label's text, so updateText still returns the last offer afterwards; isShowingUpdate
// tells whether it is on screen.
void HelperInitializationScreen::hideUpdateAvailable() {
    updateArea->hide();
    setCardMinimumHeight(isShowingError() ? kCardHeightWithError : kCardHeightWithoutUpdate);
}

// Runs once from the constructor and again on each theme change, setting every sheet and colour
// anew from the current theme.
void HelperInitializationScreen::applyTheme() {
    const ThemeManager* theme = ThemeManager::instance();
    const auto rgba = [](const QColor& color) { return ThemeManager::toRgbaString(color); };
    setStyleSheet(
        QStringLiteral("QWidget#helperInitScreen { background-color: %1; }").arg(rgba(theme->backgroundColor())));
    frame->setStyleSheet(
        QStringLiteral("QWidget#helperMapWrapper { background-color: %1; border-radius: 0px; border: 1px solid %2; }")
            .arg(rgba(theme->backgroundColor()), rgba(theme->borderColor())));
    card->setStyleSheet(
        QStringLiteral("QWidget#statusCard {    background-color: %1;    border-radius: 12px;    border: 1px solid %2;}"
                       "QLabel { border: none; background: transparent; }")
            .arg(rgba(theme->cardColor()), rgba(theme->borderColor())));
    Onboarding::setLabelColor(status, theme->textColor());
    Onboarding::setLabelColor(detail, theme->secondaryTextColor());
    Onboarding::setLabelColor(errorDescription, theme->secondaryTextColor());
    Onboarding::setLabelColor(glyph, theme->accentColor());
    // The product name has no field of its own, so it is found as the card's remaining direct
    // label. Labels inside the update and error areas are not direct children and are coloured
    // separately; another label added straight to the card would get the text colour here.
    for (QLabel* name : card->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
        if (name != glyph && name != status && name != detail) Onboarding::setLabelColor(name, theme->textColor());
    const bool dark = theme->isDarkMode();
    updateArea->setStyleSheet(
        QStringLiteral("QWidget {    background-color: %1;    border-radius: 8px;    border: 1px solid %2;}")
            .arg(dark ? "rgba(100, 120, 255, 0.15)" : "rgba(50, 100, 255, 0.1)",
                 dark ? "rgba(100, 120, 255, 0.3)" : "rgba(50, 100, 255, 0.2)"));
    // The area's sheet applies to every widget inside it, so without its own sheet the label would
    // get a second tinted box and border.
    updateLabel->setStyleSheet(
        QStringLiteral("color: %1; background: transparent; border: none;").arg(rgba(theme->textColor())));
    retryButton->setStyleSheet(filledButtonSheet(theme));
    installUpdateButton->setStyleSheet(filledButtonSheet(theme));
    for (QPushButton* button : {repairButton, showLogsButton, quitButton})
        button->setStyleSheet(outlinedButtonSheet(theme));
    // Style sheets carry padding and font sizes, so the content may need another height once they
    // are set.
    fitCard();
}

QString HelperInitializationScreen::statusText() const { return status->text(); }

QString HelperInitializationScreen::detailText() const { return detail->text(); }

QString HelperInitializationScreen::updateText() const { return updateLabel->text(); }

// Asks isHidden, not isVisible: the answer is then right even while the page itself is not on
// screen, when isVisible would be false for everything in it.
bool HelperInitializationScreen::isShowingError() const { return !errorArea->isHidden(); }

bool HelperInitializationScreen::isShowingUpdate() const { return !updateArea->isHidden(); }

// The height the current look asked for, not the possibly greater one that fitCard applied.
int HelperInitializationScreen::cardMinimumHeight() const { return stateMinimumHeight; }
