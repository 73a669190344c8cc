/*
 * Builds the sign-in card over the globe frame and switches it between an introduction and an area
 * that offers the sign-in address. A click on the button clears an earlier address and emits
 * signInRequested(); the outcome is expected back through showSignInInBrowser() or
 * showBrowserUnavailable(), which share offerAddress(). The back-end row starts hidden, and a
 * changed choice is stored before it is announced. Colours come from applyTheme(), which runs once
 * the widgets exist, on each theme change and whenever an address is offered, since the message's
 * colour depends on the outcome.
 */
#include "UI/Onboarding/LoginScreen.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

#include "Signalling/ServiceEndpoints.h"
#include "UI/Onboarding/OnboardingFrame.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"
#include "UI/Widgets/CopyButton.h"
#include "Utils/DeploymentSettings.h"

namespace {

constexpr int kCardMaximumWidth = 520;
constexpr int kBackendSpacing = 16;
// Against the side stretches of 1 each: below its maximum width the card takes nearly the whole row.
constexpr int kCardStretch = 98;

}  // namespace

LoginScreen::LoginScreen(QWidget* parent) : QWidget(parent) {
    Onboarding::setWindowSettings(this, tr("Quillmere - Sign In"), QSize(400, 520), QSize(440, 560));
    setObjectName("loginScreen");
    setAutoFillBackground(true);
    setAttribute(Qt::WA_TranslucentBackground, false);
    Onboarding::centreOnPrimaryScreen(this);

    QVBoxLayout* content = Onboarding::makeScreenContainer(this, 16, 12);
    frame = new OnboardingFrame({"loginWorldMap", "loginMapOverlay", 400, 1, OnboardingFrame::kCardCornerRadius, false},
                                content->parentWidget());
    frame->setObjectName("loginMapWrapper");
    // Above and below the card the frame keeps less room than at its sides: at the window's least size the card,
    // with the terms line and a session-expired line, needs nearly all of the frame's height.
    frame->overlayLayout()->setContentsMargins(20, 12, 20, 12);
    frame->overlayLayout()->setSpacing(16);

    card = new QWidget(frame->overlay());
    card->setObjectName("loginCard");
    card->setAttribute(Qt::WA_StyledBackground, true);
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    card->setMaximumWidth(kCardMaximumWidth);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);
    title = Onboarding::makeLabel(tr("Create your Quillmere account"), 16, QFont::Bold, true, card);
    subtitle =
        Onboarding::makeLabel(tr("You'll need a Quillmere account to launch the app and keep your devices reachable."),
                              13, QFont::Medium, true, card);
    layout->addWidget(title);
    // The gaps below the introduction's lines are theirs: they go when the lines are hidden.
    subtitle->setContentsMargins(0, 0, 0, 12);
    layout->addWidget(subtitle);
    loginButton = new QPushButton(tr("Create Account or Sign In"), card);
    loginButton->setAccessibleName(loginButton->text());
    loginButton->setMinimumHeight(50);
    loginButton->setCursor(Qt::PointingHandCursor);
    layout->addWidget(loginButton);
    layout->addSpacing(14);
    hint = Onboarding::makeLabel(tr("Use the same Quillmere account on every device to reach them from anywhere."), 12,
                                 QFont::Normal, true, card);
    hint->setContentsMargins(0, 0, 0, 8);
    layout->addWidget(hint);
    // The help site is read only at construction, so the links keep the address that was set when
    // the screen was built.
    terms = Onboarding::makeLabel(termsText(DeploymentSettings::instance().helpSite()), 10, QFont::Normal, true, card);
    terms->setTextFormat(Qt::RichText);
    terms->setOpenExternalLinks(true);
    terms->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    terms->setAccessibleName(tr("By continuing you agree to the Terms & Privacy Policy."));
    layout->addWidget(terms);

    sessionExpired = Onboarding::makeLabel(QString(), 12, QFont::DemiBold, true, card);
    sessionExpired->hide();
    layout->addWidget(sessionExpired);

    browserArea = new QWidget(card);
    auto* browser = new QVBoxLayout(browserArea);
    browser->setContentsMargins(0, 0, 0, 0);
    browser->setSpacing(6);
    browserMessage = Onboarding::makeLabel(QString(), 12, QFont::Normal, true, browserArea);
    browser->addWidget(browserMessage);
    auto* addressRow = new QHBoxLayout();
    browserAddress = new QLabel(browserArea);
    browserAddress->setFont(UiStyle::dmSans(11, QFont::Normal));
    browserAddress->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The address is long: it is shown cut off and copied whole.
    browserAddress->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    browserAddress->setAccessibleName(tr("Sign-in address"));
    copyAddress = new CopyButton(browserAddress, browserArea);
    copyAddress->setAccessibleName(tr("Copy sign-in address"));
    addressRow->addWidget(browserAddress, 1);
    addressRow->addWidget(copyAddress);
    browser->addLayout(addressRow);
    browserArea->hide();
    layout->addWidget(browserArea);

    auto* backendRow = new QHBoxLayout();
    backendLabel = new QLabel(tr("Backend:"), card);
    backendSelector = new QComboBox(card);
    backendSelector->setAccessibleName(tr("Backend"));
    // The first entry must stay production, because setBackendSelectorVisible(false) goes back to
    // index 0. The second argument is the value that getSelectedBackend() returns and
    // storeBackend() receives; the translated label is only for display.
    backendSelector->addItem(tr("Production"), QStringLiteral("production"));
    backendSelector->addItem(tr("Staging"), QStringLiteral("staging"));
    backendSelector->addItem(tr("Dev"), QString::fromLatin1(ServiceEndpoints::kDevelopmentValue));
    backendRow->addWidget(backendLabel);
    backendRow->addWidget(backendSelector, 1);
    layout->addLayout(backendRow);
    // Kept in a member because setBackendRowShown() changes its height; the layout owns it once it
    // is added.
    backendSpacing = new QSpacerItem(0, kBackendSpacing, QSizePolicy::Minimum, QSizePolicy::Fixed);
    layout->addItem(backendSpacing);
    // Every start begins on production: a back end chosen after a reveal lasts for one run only.
    setBackendSelectorVisible(false);

    // The card takes the overlay's width up to its maximum and is centred by stretches, not by alignment: an
    // aligned card would get its hint's width while its wrapped texts' heights were reckoned for the whole row.
    auto* cardRow = new QHBoxLayout();
    cardRow->addStretch(1);
    cardRow->addWidget(card, kCardStretch);
    cardRow->addStretch(1);
    frame->overlayLayout()->addStretch(1);
    frame->overlayLayout()->addLayout(cardRow);
    frame->overlayLayout()->addStretch(1);
    content->addWidget(frame, 1);
    versionLabel = new QLabel(Onboarding::versionText(), this);
    QFont small = UiStyle::dmSans(8, QFont::Normal);
    // The pixel size replaces the 8 points asked for above, as a QFont holds only one of the two.
    small.setPixelSize(10);
    versionLabel->setFont(small);
    versionLabel->setAlignment(Qt::AlignCenter);
    content->addWidget(versionLabel);

    // The old address is cleared before the signal goes out. A directly connected handler may call
    // showSignInInBrowser() before emit returns, and clearing afterwards would wipe the address it
    // has just offered.
    connect(loginButton, &QPushButton::clicked, this, [this] {
        clearBrowserUnavailable();
        emit signInRequested();
    });
    // The reset above has already run this handler directly, so production is stored by now. Its
    // backendChanged() reached nobody, since no caller can connect before the constructor returns;
    // the start value is read with getSelectedBackend().
    connect(backendSelector, &QComboBox::currentTextChanged, this, &LoginScreen::onBackendSelectionChanged);
    title->installEventFilter(this);
    // Must follow the building steps, because it dereferences the widgets made above.
    applyTheme();
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, &LoginScreen::applyTheme);
}

// Counts mouse releases on the title. The && chain raises the counter only for those events, so
// the order of the tests matters. With kRevealReleases at 5, the fifth release shows the row and
// sets the counter back to 0, and five more emit the signal again. There is no time limit between
// releases. The event is passed on to the base class, so the title still gets it.
bool LoginScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == title && event->type() == QEvent::MouseButtonRelease && ++revealCount == kRevealReleases) {
        revealCount = 0;
        setBackendRowShown(true);
        emit secretBackendRevealed();
    }
    return QWidget::eventFilter(watched, event);
}

QString LoginScreen::termsText(const QUrl& helpSite) {
    // The address is first percent-encoded and then HTML-escaped, because it lands inside an href
    // attribute: an & in a query becomes &amp; and a quote cannot end the attribute early.
    const auto page = [&helpSite](const char* path) {
        return DeploymentSettings::helpPage(helpSite, QString::fromLatin1(path))
            .toString(QUrl::FullyEncoded)
            .toHtmlEscaped();
    };
    // Both addresses go into one arg() call, which fills the two places in a single pass. With
    // chained calls, a %2F inside the first address would be read as place 2 and be overwritten by
    // the second.
    return tr("By continuing you agree to the <a href=\"%1\">Terms</a> &amp; <a href=\"%2\">Privacy Policy</a>.")
        .arg(page("/page/terms"), page("/page/privacy"));
}

void LoginScreen::onBackendSelectionChanged() {
    const QString backend = getSelectedBackend();
    // Stored before the signal, so a listener that reads the stored back end already finds the new
    // one.
    ServiceEndpoints::storeBackend(backend);
    emit backendChanged(backend);
}

// The space below the row goes with it: while the row is hidden the card's texts have it.
void LoginScreen::setBackendRowShown(bool shown) {
    backendLabel->setVisible(shown);
    backendSelector->setVisible(shown);
    // The height switches between 16 and 0. A spacer doesn't tell its layout about changeSize(),
    // so without the invalidate() below the card would keep its old arrangement.
    backendSpacing->changeSize(0, shown ? kBackendSpacing : 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    card->layout()->invalidate();
}

// Hiding also returns the choice to production, while showing leaves the choice alone. The event
// filter calls setBackendRowShown() instead, which touches only the visibility.
void LoginScreen::setBackendSelectorVisible(bool visible) {
    setBackendRowShown(visible);
    if (visible) return;
    // Moving the index would run the handler through currentTextChanged, but only if the text
    // really changed. With the signal blocked and the handler called by hand, the value is stored
    // and announced exactly once, even when index 0 was already selected.
    const QSignalBlocker quiet(backendSelector);
    backendSelector->setCurrentIndex(0);
    onBackendSelectionChanged();
}

QString LoginScreen::getSelectedBackend() const { return backendSelector->currentData().toString(); }

void LoginScreen::showSessionExpiredMessage() {
    sessionExpired->setText(tr("Your session has expired. Please sign in again."));
    sessionExpired->setStyleSheet(QStringLiteral("color: #E74C3C;"));
    sessionExpired->show();
}

void LoginScreen::clearSessionExpiredMessage() {
    sessionExpired->clear();
    sessionExpired->hide();
}

void LoginScreen::showSignInInBrowser(const QUrl& form) {
    offerAddress(form,
                 tr("Finish signing in in your browser. If it doesn't bring you back here, open this address in a "
                    "browser to sign in:"),
                 false);
}

void LoginScreen::showBrowserUnavailable(const QUrl& form) {
    offerAddress(form, tr("Quillmere couldn't open your web browser. Open this address in a browser to sign in:"),
                 true);
}

// Shared by both outcomes; failed only selects the message's colour and what
// isShowingBrowserUnavailable() reports. A second call replaces the earlier address and message.
void LoginScreen::offerAddress(const QUrl& form, const QString& message, bool failed) {
    // Set before applyTheme() runs below, because that is where the message's colour is picked
    // from this flag.
    browserFailed = failed;
    browserMessage->setText(message);
    browserAddress->setText(form.toString(QUrl::FullyEncoded));
    // The label may cut the address off, so the tooltip carries it whole.
    browserAddress->setToolTip(browserAddress->text());
    applyTheme();
    // At the window's least size the card holds the address or the introduction, not both whole.
    subtitle->hide();
    hint->hide();
    browserArea->show();
}

// Ends either kind of offer, not just the failed one, and brings the introduction back.
// browserFailed and the message text keep their old values, which is why the getters below also
// ask whether the area is hidden.
void LoginScreen::clearBrowserUnavailable() {
    browserAddress->clear();
    browserArea->hide();
    subtitle->show();
    hint->show();
}

QString LoginScreen::sessionExpiredText() const {
    // isHidden() tells whether the label itself was hidden. isVisible() would also be false while
    // the window is not on screen, and the text would then be reported as empty.
    return sessionExpired->isHidden() ? QString() : sessionExpired->text();
}

bool LoginScreen::isShowingBrowserUnavailable() const { return !browserArea->isHidden() && browserFailed; }

QString LoginScreen::addressMessage() const { return browserArea->isHidden() ? QString() : browserMessage->text(); }

// Needs no test for a hidden area, since clearBrowserUnavailable() empties the label.
QString LoginScreen::offeredAddress() const { return browserAddress->text(); }

bool LoginScreen::isBackendSelectorVisible() const { return !backendSelector->isHidden(); }

void LoginScreen::applyTheme() {
    const ThemeManager* theme = ThemeManager::instance();
    const auto rgba = [](const QColor& color) { return ThemeManager::toRgbaString(color); };
    // The container is found by the object name that makeScreenContainer() gives it, so the two
    // names must stay equal.
    findChild<QWidget*>("mainContainer")->setStyleSheet(Onboarding::containerStyleSheet());
    frame->setStyleSheet(
        QStringLiteral("#loginMapWrapper {    background-color: %1;    border: 1px solid %2;    "
                       "border-radius: 16px;}#loginWorldMap { border-radius: 16px; background: "
                       "transparent; }#loginMapOverlay { border-radius: 16px; background: transparent; }")
            .arg(rgba(theme->cardColor()), rgba(theme->borderColor())));
    // The selector names the card, so its background and rounding are not inherited by the labels
    // and buttons inside it.
    card->setStyleSheet(QStringLiteral("QWidget#loginCard {    background:%1;    border-radius: 16px;}")
                            .arg(theme->cardColor().name()));
    // Hover and pressed shades are derived from the theme's primary colour: 108 means 8 percent
    // brighter for lighter(), and brightness divided by 1.08 for darker().
    const QColor primary = theme->primaryColor();
    loginButton->setStyleSheet(
        QStringLiteral(
            "QPushButton {    background-color: %1;    color: %2;    border: none;    border-radius: 14px;    "
            "padding: 14px 24px;    font-weight: 700;    text-align: center;}QPushButton:hover {    "
            "background-color: %3;}QPushButton:pressed {    background-color: %4;}")
            .arg(primary.name(), QColor(Qt::white).name(), primary.lighter(108).name(), primary.darker(108).name()));
    backendSelector->setStyleSheet(theme->comboBoxStyleSheet());
    Onboarding::setLabelColor(backendLabel, theme->textColor());
    Onboarding::setLabelColor(title, theme->textColor());
    Onboarding::setLabelColor(subtitle, theme->textColor());
    Onboarding::setLabelColor(hint, theme->textColor());
    Onboarding::setLabelColor(versionLabel, theme->secondaryTextColor());
    Onboarding::setLabelColor(terms, theme->secondaryTextColor());
    // Red is for a browser that did not open; the ordinary "finish in your browser" text has the
    // normal colour.
    Onboarding::setLabelColor(browserMessage, browserFailed ? UiStyle::errorColor() : theme->textColor());
    Onboarding::setLabelColor(browserAddress, theme->secondaryTextColor());
    sessionExpired->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(theme->textColor().name()));
    copyAddress->applyTheme();
}
