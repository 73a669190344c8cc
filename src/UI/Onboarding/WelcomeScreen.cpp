/*
 * Shows a first-time user a hero card and then a carousel of set-up steps, both lying on the
 * overlay of a globe frame. The constructor builds the two cards once, and heroShown decides which
 * is visible. Step changes go through goToPage, whether they come from a dot, Next, a resize or a
 * fresh show: it sets current, sizes the pages to the viewport and slides the scroll bar to the
 * step. Skip, and Next on the last step, end in onGetStartedClicked, which stores the first-run
 * flag and emits continueClicked. applyTheme restyles existing widgets, so they must be built
 * before it runs.
 */
#include "UI/Onboarding/WelcomeScreen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "UI/Onboarding/OnboardingFrame.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"

namespace {

constexpr int kHeroWidth = 300;
// Dot diameters in pixels. styleDots rounds the corners by half of these, rounded down: 5 for 10
// and 3 for 7, so a new size needs a new radius there.
constexpr int kActiveDotSize = 10;
constexpr int kDotSize = 7;

// The styled-background attribute lets a plain widget paint the background that applyTheme gives
// the card through its style sheet.
QWidget* makeCard(QWidget* parent) {
    auto* card = new QWidget(parent);
    card->setAttribute(Qt::WA_StyledBackground, true);
    card->setAutoFillBackground(true);
    return card;
}

}  // namespace

WelcomeScreen::WelcomeScreen(QWidget* parent) : QWidget(parent) {
    Onboarding::setWindowSettings(this, tr("Quillmere"), QSize(450, 520), QSize(660, 560));
    setObjectName("welcomeScreen");
    setAutoFillBackground(true);
    setAttribute(Qt::WA_TranslucentBackground, false);
    Onboarding::centreOnPrimaryScreen(this);
    // The order here is the order of the pages and of their dots. The page count, the step names
    // and the width of the row follow from this list, so a step is added or removed here alone.
    pages = {
        {tr("Bring your home network with you"), tr("Quillmere keeps your home devices reachable wherever you go."),
         QStringLiteral("\U0001F310")},
        {tr("Install Quillmere on your home computer"),
         tr("On the computer you want to reach, install Quillmere Desktop, sign in, and keep it running."),
         QStringLiteral("\U0001F4BB")},
        {tr("Turn on Server Mode"), tr("In the desktop app, turn on Server Mode so it stays reachable."),
         QStringLiteral("\U0001F4E1")},
        {tr("Install Quillmere on your other devices"),
         tr("On the laptop or iPhone/iPad you\u2019ll use remotely, install Quillmere and sign in with the same "
            "account."),
         QStringLiteral("\U0001F4F1")},
        {tr("Connect from anywhere"), tr("Choose your home computer from the list and connect securely."),
         QStringLiteral("\U0001F30A")},
    };

    QVBoxLayout* content = Onboarding::makeScreenContainer(this, 0, 20);
    // The fields of Look are given by position: both names empty, a least height of 260, no inset,
    // square corners and bare. With bare set, the 260 applies to the globe, and clicks go to the
    // overlay that holds the cards.
    frame = new OnboardingFrame({QString(), QString(), 260, 0, 0, true}, content->parentWidget());
    content->addWidget(frame, 1);
    auto* overlay = frame->overlayLayout();
    overlay->setContentsMargins(12, 12, 12, 12);
    overlay->setSpacing(10);

    heroCard = makeCard(frame->overlay());
    heroCard->setFixedWidth(kHeroWidth);
    heroCard->setMinimumHeight(360);
    auto* hero = new QVBoxLayout(heroCard);
    hero->setContentsMargins(18, 18, 18, 18);
    hero->setSpacing(8);
    hero->setAlignment(Qt::AlignCenter);
    welcomeLabel = Onboarding::makeLabel(tr("Welcome to"), 14, QFont::Normal, false, heroCard);
    productLabel = Onboarding::makeLabel(tr("Quillmere"), 32, QFont::Bold, false, heroCard);
    promiseLabel =
        Onboarding::makeLabel(tr("Access your home network from anywhere."), 13, QFont::Normal, true, heroCard);
    hero->addWidget(welcomeLabel);
    hero->addWidget(productLabel);
    hero->addWidget(promiseLabel);
    hero->addSpacing(16);
    hero->addStretch(3);
    getStartedButton = new QPushButton(tr("Get Started"), heroCard);
    getStartedButton->setAccessibleName(tr("Get Started"));
    getStartedButton->setMinimumHeight(52);
    getStartedButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    getStartedButton->setCursor(Qt::PointingHandCursor);
    hero->addWidget(getStartedButton, 0, Qt::AlignHCenter);
    hero->addStretch(1);
    versionLabel = Onboarding::makeLabel(Onboarding::versionText(), 10, QFont::Normal, false, heroCard);
    hero->addWidget(versionLabel);

    stepsCard = makeCard(frame->overlay());
    stepsCard->setMinimumWidth(300);
    stepsCard->setMaximumWidth(480);
    stepsCard->setMinimumHeight(300);
    auto* steps = new QVBoxLayout(stepsCard);
    steps->setContentsMargins(12, 12, 12, 12);
    steps->setSpacing(10);
    carousel = new QScrollArea(stepsCard);
    // The bars are hidden but still work: goToPage slides the pages by animating the horizontal
    // bar's value.
    carousel->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    carousel->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    carousel->setFrameShape(QFrame::NoFrame);
    // The row fills the viewport but does not shrink below its own minimum width. goToPage sets
    // that minimum to the width of the pages together, which gives the hidden bar its range.
    carousel->setWidgetResizable(true);
    carousel->setMinimumWidth(280);
    carousel->setMaximumWidth(440);
    // Made without a parent because setWidget below hands the row to the scroll area, which then
    // owns it.
    row = new QWidget();
    row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);
    // The pages sit side by side without gaps or outer margins, so page n starts at n times the
    // page width; goToPage relies on this for its scroll target. The label lists are kept for
    // applyTheme to recolour.
    for (const Page& page : pages) {
        auto* pageWidget = new QWidget(row);
        auto* pageLayout = new QVBoxLayout(pageWidget);
        pageLayout->setContentsMargins(24, 0, 24, 0);
        pageLayout->setSpacing(10);
        pageLayout->setAlignment(Qt::AlignCenter);
        pageLayout->addStretch();
        // Built directly instead of through makeLabel, so the glyph uses the application's default
        // font at 28 points and not DM Sans.
        auto* icon = new QLabel(page.icon, pageWidget);
        QFont emoji;
        emoji.setPointSize(28);
        icon->setFont(emoji);
        icon->setAlignment(Qt::AlignCenter);
        auto* title = Onboarding::makeLabel(page.title, 16, QFont::Bold, true, pageWidget);
        auto* description = Onboarding::makeLabel(page.description, 12, QFont::Normal, true, pageWidget);
        pageLayout->addWidget(icon);
        pageLayout->addWidget(title);
        pageLayout->addWidget(description);
        pageLayout->addStretch();
        rowLayout->addWidget(pageWidget);
        pageWidgets.append(pageWidget);
        iconLabels.append(icon);
        titleLabels.append(title);
        descriptionLabels.append(description);
    }
    // The row has its layout and pages by now, as QScrollArea expects of a widget handed to it.
    carousel->setWidget(row);
    steps->addWidget(carousel, 1);

    auto* dotRow = new QHBoxLayout();
    dotRow->setSpacing(6);
    dotRow->setAlignment(Qt::AlignCenter);
    for (int index = 0; index < pages.size(); ++index) {
        auto* dot = new QPushButton(stepsCard);
        dot->setCheckable(true);
        // A starting size; styleDots replaces it with the active or inactive size as soon as the
        // theme is applied.
        dot->setFixedSize(8, 8);
        dot->setCursor(Qt::PointingHandCursor);
        dot->setProperty("stepIndex", index);
        // A dot has no text, so a screen reader depends on this name. Index 0 of five pages reads
        // "Step 1 of 5".
        dot->setAccessibleName(tr("Step %1 of %2").arg(index + 1).arg(pages.size()));
        // The index is captured by value, since the loop variable is gone when the click comes.
        // The click also toggles the checkable dot, and styleDots, called from goToPage, sets the
        // checked state right again, even for a click on the current dot.
        connect(dot, &QPushButton::clicked, this, [this, index] { goToPage(index); });
        dotRow->addWidget(dot);
        dots.append(dot);
    }
    steps->addLayout(dotRow);

    auto* buttonRow = new QHBoxLayout();
    buttonRow->setContentsMargins(12, 8, 12, 4);
    skipButton = new QPushButton(tr("Skip"), stepsCard);
    skipButton->setAccessibleName(tr("Skip"));
    skipButton->setMinimumHeight(40);
    skipButton->setCursor(Qt::PointingHandCursor);
    nextButton = new QPushButton(tr("Next"), stepsCard);
    nextButton->setAccessibleName(tr("Next"));
    nextButton->setMinimumSize(120, 40);
    nextButton->setCursor(Qt::PointingHandCursor);
    buttonRow->addWidget(skipButton, 0, Qt::AlignLeft);
    buttonRow->addStretch();
    buttonRow->addWidget(nextButton, 0, Qt::AlignRight);
    steps->addLayout(buttonRow);

    // Both cards are in the overlay's layout at once. A hidden card takes no room, so the
    // stretches place the one that is visible.
    overlay->addStretch(2);
    overlay->addWidget(heroCard, 0, Qt::AlignCenter);
    overlay->addStretch(2);
    overlay->addWidget(stepsCard, 0, Qt::AlignCenter);
    overlay->addStretch(2);

    connect(nextButton, &QPushButton::clicked, this, &WelcomeScreen::onNextClicked);
    connect(skipButton, &QPushButton::clicked, this, &WelcomeScreen::onGetStartedClicked);
    // The hero's Get Started opens the steps and does not finish the screen; finishing is left to
    // Skip and to Next on the last step.
    connect(getStartedButton, &QPushButton::clicked, this, &WelcomeScreen::showSteps);
    // Runs after the last widget is made, because it dereferences the labels, buttons, cards and
    // carousel without checks.
    applyTheme();
    goToPage(0);
    showCards();
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, &WelcomeScreen::applyTheme);
}

void WelcomeScreen::showSteps() {
    heroShown = false;
    showCards();
    // Making the steps card visible only marks the layout as outdated. Activating it now gives the
    // overlay's children their geometry before goToPage reads the carousel's width.
    frame->overlay()->layout()->activate();
    goToPage(0);
}

// Keeps the two cards exclusive: exactly one of them is set visible, as heroShown says. Callers
// change heroShown first.
void WelcomeScreen::showCards() {
    heroCard->setVisible(heroShown);
    stepsCard->setVisible(!heroShown);
}

// Makes a step current and slides to it. An index out of range is clamped, so with five pages 7
// becomes 4 and -1 becomes 0. It is also called with the current index to fit the pages to a new
// width.
void WelcomeScreen::goToPage(int index) {
    const int count = int(pages.size());
    if (count == 0) return;
    current = std::clamp(index, 0, count - 1);
    styleDots();
    int width = carousel->viewport()->width();
    // The frame's width stands in while the viewport has none.
    if (width < 1) width = frame->width();
    // The retry reads current when it fires, so a later call's step wins over the one that queued
    // it. The screen is the timer's context, so a destroyed screen gets no call.
    if (width < 1) {
        // Not laid out yet: the pages get their width once the screen has one.
        QTimer::singleShot(0, this, [this] { goToPage(current); });
        return;
    }
    // Each page is exactly one viewport wide, so one step fills the carousel. At a width of 400,
    // five pages need a row of 2000.
    for (QWidget* page : pageWidgets) page->setFixedWidth(width);
    row->setMinimumWidth(width * count);
    // Created on first use and kept as a child of the screen; start() with its default policy
    // leaves the animation alive when it ends, so it can run again.
    if (!slide) {
        slide = new QPropertyAnimation(carousel->horizontalScrollBar(), "value", this);
        slide->setDuration(kSlideMs);
        slide->setEasingCurve(QEasingCurve::OutCubic);
    }
    // Stopping first and starting from the bar's present value lets a click during a slide carry
    // on from where the pages are, without a jump. At a width of 400, step 2 ends at 800.
    slide->stop();
    slide->setStartValue(carousel->horizontalScrollBar()->value());
    slide->setEndValue(width * current);
    slide->start();
    // On the last step this button finishes the screen, so its label and its accessible name
    // change together.
    nextButton->setText(current == count - 1 ? tr("Get Started") : tr("Next"));
    nextButton->setAccessibleName(nextButton->text());
}

void WelcomeScreen::onNextClicked() {
    // With five pages, steps 0 to 3 move on by one and step 4 finishes.
    if (current < pages.size() - 1)
        goToPage(current + 1);
    else
        onGetStartedClicked();
}

void WelcomeScreen::onGetStartedClicked() {
    // Written before the signal, so a slot that reads the setting finds the first run already
    // marked done.
    QSettings().setValue("appFirstRun", false);
    emit continueClicked();
}

void WelcomeScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The page widths and the scroll target depend on the viewport, so a resize computes them
    // again for the same step.
    goToPage(current);
}

// Coming back to the screen starts again from the greeting. The carousel's width is known only once the screen's
// layout has settled, a turn later: a size taken while hidden reaches the pages then.
void WelcomeScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    QTimer::singleShot(0, this, [this] {
        // The step is kept here; showSteps goes back to step 0 when the hero's button is pressed.
        goToPage(current);
        heroShown = true;
        showCards();
    });
}

void WelcomeScreen::styleDots() {
    const ThemeManager* theme = ThemeManager::instance();
    QColor inactive = UiStyle::visibleEdgeColor(0.35);
    // In dark mode the opacity is set on the colour explicitly; otherwise the colour is used as
    // visibleEdgeColor returns it.
    if (theme->isDarkMode()) inactive.setAlphaF(0.35);
    QColor active = theme->textColor();
    active.setAlphaF(0.8);
    for (int index = 0; index < dots.size(); ++index) {
        const bool here = index == current;
        // setChecked does not emit clicked, so restyling the dots cannot lead back into goToPage.
        dots[index]->setChecked(here);
        dots[index]->setFixedSize(here ? QSize(kActiveDotSize, kActiveDotSize) : QSize(kDotSize, kDotSize));
        // The first arg call fills %1 and %2 with the colours, and the second fills the remaining
        // %3 with the radius.
        dots[index]->setStyleSheet(QStringLiteral("QPushButton { border-radius: %3px; border: none; background-color: "
                                                  "%1; }QPushButton:checked { background-color: %2; }")
                                       .arg(ThemeManager::toRgbaString(inactive), ThemeManager::toRgbaString(active))
                                       .arg(here ? 5 : 3));
    }
}

void WelcomeScreen::applyTheme() {
    const ThemeManager* theme = ThemeManager::instance();
    setStyleSheet(QStringLiteral("QWidget#welcomeScreen { background-color: transparent; }"));
    // The container is looked up by the name makeScreenContainer gives it; it must exist, since
    // the result is used unchecked.
    findChild<QWidget*>("mainContainer")->setStyleSheet(Onboarding::containerStyleSheet());
    nextButton->setStyleSheet(theme->buttonStyleSheet());
    Onboarding::setLabelColor(productLabel, theme->textColor());
    Onboarding::setLabelColor(promiseLabel, theme->textColor());
    Onboarding::setLabelColor(welcomeLabel, theme->secondaryTextColor());
    Onboarding::setLabelColor(versionLabel, theme->secondaryTextColor());
    for (QLabel* title : titleLabels) Onboarding::setLabelColor(title, theme->textColor());
    for (QLabel* description : descriptionLabels) Onboarding::setLabelColor(description, theme->secondaryTextColor());
    for (QLabel* icon : iconLabels)
        icon->setStyleSheet(
            QStringLiteral("color: %1; background: transparent; border: none;").arg(theme->textColor().name()));
    // The QWidget selector also reaches the widgets inside the cards, so the carousel and the
    // buttons get sheets of their own, which take precedence over an ancestor's.
    const QString cardSheet =
        QStringLiteral("QWidget { background:%1; border-radius: 16px; }").arg(theme->cardColor().name());
    heroCard->setStyleSheet(cardSheet);
    stepsCard->setStyleSheet(cardSheet);
    carousel->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    // The dot colours come from the theme too, so they are computed again with the rest.
    styleDots();
    const QColor primary = theme->primaryColor();
    getStartedButton->setStyleSheet(
        QStringLiteral(
            "QPushButton {    background-color: %1;    color: white;    border: none;    border-radius: 16px;    "
            "padding: 16px 28px;    font-weight: 800;    font-size: 15px;}QPushButton:hover { "
            "background-color: %2; }QPushButton:pressed { background-color: %3; }")
            .arg(primary.name(), primary.lighter(110).name(), primary.darker(110).name()));
    skipButton->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; }"
                                             "QPushButton:hover { text-decoration: underline; }")
                                  .arg(theme->textColor().name()));
}
