/*
 * Drives LoginScreen through its own methods and simulated mouse events, then checks the outcome
 * in its label texts, signals, layout and the stored back end. Widgets are looked up by shown text
 * or accessible name, so rewording one of those strings in the screen also breaks the lookup here.
 * The theme manager and the clipboard are shared by the whole process; the test that switches
 * themes ends by setting the light one again.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <functional>

#include "IsolatedAppEnvironment.h"
#include "Signalling/ServiceEndpoints.h"
#include "UI/Onboarding/LoginScreen.h"
#include "UI/Theme/ThemeManager.h"

// Declared outside the unnamed namespace, because inside it the name would mean a different,
// file-local variable and would not link to the real definition.
extern const char* const kDeployedHelpSite;

namespace {

class LoginScreenTest : public testing::Test {
protected:
    // Gives null when no label has exactly this text, so callers assert on the result before they
    // use it.
    QLabel* title(LoginScreen& screen) {
        for (auto* label : screen.findChildren<QLabel*>())
            if (label->text() == "Create your Quillmere account") return label;
        return nullptr;
    }
    // Matches the accessible name rather than the caption on the button.
    QPushButton* signInButton(LoginScreen& screen) {
        for (auto* button : screen.findChildren<QPushButton*>())
            if (button->accessibleName() == "Create Account or Sign In") return button;
        return nullptr;
    }

    // GoogleTest builds a new fixture for every test, so this exists before the test body creates
    // its first screen and outlives the screens local to that body.
    IsolatedAppEnvironment environment;
};

// Counts releases on the title only: four left releases reveal nothing, the fifth does, and five
// more send the signal a second time, at the tenth.
TEST_F(LoginScreenTest, EveryFifthReleaseOnTheTitleRevealsTheBackEndsAndNothingElseCounts) {
    LoginScreen screen;
    QLabel* heading = title(screen);
    ASSERT_NE(heading, nullptr);
    QSignalSpy revealed(&screen, &LoginScreen::secretBackendRevealed);
    // Six presses are more than the five needed, so if presses counted, the selector would already
    // show at the check below.
    for (int press = 0; press < 6; ++press) QTest::mousePress(heading, Qt::LeftButton);
    // A release elsewhere on the screen must not add to the title's count; if it did, the four
    // that follow would make five.
    QTest::mouseRelease(signInButton(screen), Qt::LeftButton);
    for (int release = 0; release < 4; ++release) QTest::mouseRelease(heading, Qt::LeftButton);
    EXPECT_FALSE(screen.isBackendSelectorVisible());
    EXPECT_EQ(revealed.count(), 0);
    // The fifth release comes from the right button, which shows that the count does not depend on
    // the button used.
    QTest::mouseRelease(heading, Qt::RightButton);
    EXPECT_TRUE(screen.isBackendSelectorVisible());
    EXPECT_EQ(revealed.count(), 1);
    for (int release = 0; release < 5; ++release) QTest::mouseRelease(heading, Qt::LeftButton);
    EXPECT_EQ(revealed.count(), 2);
}

// A back end chosen in a run lasts for that run only: every start stores production again.
TEST_F(LoginScreenTest, AChosenBackEndIsStoredAndAnnouncedAndForgottenAtTheNextStart) {
    // Stores something other than production first, so that the check after construction proves
    // the constructor wrote the value.
    ServiceEndpoints::storeBackend("dev");
    {
        // The inner scope destroys this screen before the next one is built, as the end of a run
        // would.
        LoginScreen screen;
        EXPECT_EQ(ServiceEndpoints::storedBackend(), "production");
        screen.setBackendSelectorVisible(true);
        QSignalSpy changed(&screen, &LoginScreen::backendChanged);
        auto* selector = screen.findChild<QComboBox*>();
        // Looks the entry up by its data, not its visible text; findData gives -1 when no entry
        // carries that data.
        selector->setCurrentIndex(selector->findData("staging"));
        // Asserted rather than expected, because the next line reads the first emission and needs
        // one to exist.
        ASSERT_EQ(changed.count(), 1);
        EXPECT_EQ(changed.at(0).at(0).toString(), "staging");
        EXPECT_EQ(ServiceEndpoints::storedBackend(), "staging");
        EXPECT_EQ(screen.getSelectedBackend(), "staging");
    }
    LoginScreen nextStart;
    EXPECT_FALSE(nextStart.isBackendSelectorVisible());
    EXPECT_EQ(ServiceEndpoints::storedBackend(), "production");
}

// The card's wrapped texts are laid out at the width they get: each is tall enough for its lines and uses the
// card's width, at the window's default size, at its narrowest and wide.
TEST_F(LoginScreenTest, TheCardsWrappedTextsAreNeverCutOff) {
    const QUrl form("https://quillmere.example/login-form?callback_url=quillmere://auth&state=abc");
    // Each state is set up by a function on a fresh screen. The last one shows both messages
    // together, the case with the most text on the card. The lambdas hold the address by
    // reference, so it has to be declared before them.
    const struct {
        const char* what;
        std::function<void(LoginScreen&)> show;
    } states[] = {
        {"session expired", [](LoginScreen& screen) { screen.showSessionExpiredMessage(); }},
        {"waiting for the browser", [&](LoginScreen& screen) { screen.showSignInInBrowser(form); }},
        {"no browser, session expired",
         [&](LoginScreen& screen) {
             screen.showSessionExpiredMessage();
             screen.showBrowserUnavailable(form);
         }},
    };
    // Three states at three sizes make nine screens, none of which inherits a layout from the one
    // before.
    for (const auto& state : states)
        for (const QSize size : {QSize(440, 560), QSize(400, 520), QSize(900, 700)}) {
            SCOPED_TRACE(testing::Message() << state.what << " at " << size.width() << "x" << size.height());
            LoginScreen screen;
            state.show(screen);
            screen.resize(size);
            screen.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
            // Lets layout requests still in the queue run, so the sizes measured below are the
            // final ones.
            QCoreApplication::processEvents();
            QLabel* heading = title(screen);
            ASSERT_NE(heading, nullptr);
            // The card is taken to be the title's direct parent; wrapping the title in another
            // widget would narrow what this test measures.
            const QWidget* card = heading->parentWidget();
            for (auto* label : card->findChildren<QLabel*>()) {
                // isVisible holds only once the whole window is shown, so this filter depends on
                // the wait above.
                if (!label->wordWrap() || !label->isVisible() || label->text().isEmpty()) continue;
                // heightForWidth is the height the wrapped text needs at the width the label
                // really got; anything less cuts off a line.
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
                // Multiplies before dividing, since 3 / 4 alone is 0 in integers: a card 400 wide
                // asks for labels of at least 300.
                EXPECT_GE(label->width(), card->width() * 3 / 4) << label->text().toStdString();
            }
        }
}

// The terms and privacy pages are the deployment's help site's, and a click opens them in the browser.
TEST_F(LoginScreenTest, TheTermsLineLinksTheDeployedHelpSitesTermsAndPrivacyPages) {
    LoginScreen screen;
    QLabel* terms = nullptr;
    for (auto* label : screen.findChildren<QLabel*>())
        if (label->text().contains("By continuing you agree to the")) terms = label;
    ASSERT_NE(terms, nullptr);
    EXPECT_EQ(terms->textFormat(), Qt::RichText);
    EXPECT_TRUE(terms->openExternalLinks());
    EXPECT_TRUE(terms->wordWrap());
    EXPECT_EQ(terms->font().pointSizeF(), 10);
    EXPECT_EQ(terms->alignment(), Qt::AlignCenter);

    QTextDocument sentence;
    // Parsing the label's HTML lets the sentence and its links be checked without depending on how
    // the markup is written.
    sentence.setHtml(terms->text());
    EXPECT_EQ(sentence.toPlainText(), "By continuing you agree to the Terms & Privacy Policy.");
    QStringList links;
    // The first begin is the document's first block, the second that block's first fragment. A
    // fragment is a run of text in one format, so each link comes out as one entry, its text
    // followed by its address.
    for (auto fragment = sentence.begin().begin(); !fragment.atEnd(); ++fragment) {
        const QTextCharFormat format = fragment.fragment().charFormat();
        if (format.isAnchor()) links << fragment.fragment().text() + " " + format.anchorHref();
    }
    const QString site = kDeployedHelpSite;
    EXPECT_EQ(links, QStringList({"Terms " + site + "/page/terms", "Privacy Policy " + site + "/page/privacy"}));
}

TEST_F(LoginScreenTest, TheSessionExpiredLineComesAndGoes) {
    LoginScreen screen;
    EXPECT_EQ(screen.sessionExpiredText(), "");
    screen.showSessionExpiredMessage();
    EXPECT_EQ(screen.sessionExpiredText(), "Your session has expired. Please sign in again.");
    QLabel* line = nullptr;
    for (auto* label : screen.findChildren<QLabel*>()) {
        // The search works only while the message is showing: with an empty text it would match a
        // label that has none.
        if (label->text() == screen.sessionExpiredText()) line = label;
    }
    ASSERT_NE(line, nullptr);
    // Polishing first makes the style take effect on the label, so the palette read is the one it
    // is drawn with.
    const auto shownColor = [line] {
        line->ensurePolished();
        return line->palette().color(QPalette::WindowText);
    };
    EXPECT_EQ(shownColor(), QColor("#E74C3C"));
    // A change of theme draws the line in the theme's text colour.
    for (const int theme : {ThemeManager::Dark, ThemeManager::Light}) {
        ThemeManager::instance()->setThemeMode(theme);
        // Waits with the event loop running, so a colour that arrives only after events are
        // handled still counts.
        EXPECT_TRUE(QTest::qWaitFor([&] { return shownColor() == ThemeManager::instance()->textColor(); }))
            << shownColor().name().toStdString();
        EXPECT_EQ(line->font().weight(), QFont::DemiBold);
    }
    // The manager outlives this test, so the light theme is put back for whatever runs next.
    ThemeManager::instance()->setThemeMode(ThemeManager::Light);
    screen.clearSessionExpiredMessage();
    EXPECT_EQ(screen.sessionExpiredText(), "");
}

// Without a browser the person still gets somewhere: the form's address to copy; a new press starts afresh.
TEST_F(LoginScreenTest, EachPressAsksForSignInAndAnAddressNoBrowserTookIsOfferedToCopy) {
    LoginScreen screen;
    QSignalSpy asked(&screen, &LoginScreen::signInRequested);
    // Two clicks must give two requests, so the button has to stay usable after the first.
    signInButton(screen)->click();
    signInButton(screen)->click();
    EXPECT_EQ(asked.count(), 2);

    const QUrl form("https://service.example:8443/login-form?callback_url=quillmere://auth&state=s1");
    screen.showBrowserUnavailable(form);
    EXPECT_TRUE(screen.isShowingBrowserUnavailable());
    // Compared as URLs, not as strings, so a difference in spelling that parses to the same
    // address does not matter.
    EXPECT_EQ(QUrl(screen.offeredAddress()), form);
    QPushButton* copy = nullptr;
    for (auto* button : screen.findChildren<QPushButton*>())
        if (button->accessibleName() == "Copy sign-in address") copy = button;
    ASSERT_NE(copy, nullptr);
    copy->click();
    EXPECT_EQ(QUrl(QGuiApplication::clipboard()->text()), form);

    // This third press must take away both the message and the address left from the failed
    // attempt.
    signInButton(screen)->click();
    EXPECT_FALSE(screen.isShowingBrowserUnavailable());
    EXPECT_EQ(screen.offeredAddress(), "");
}

}  // namespace
