/*
 * Checks the screen where a person picks server or client: which signal each button sends, when
 * the start-fresh tick goes along with the server choice, and that both columns fit at the least
 * size. It also covers the size hint of FlowLabel and the order of the analytics event and the
 * choice's signal. Buttons are found by accessible name through one helper and clicked in code,
 * with signal spies or connected lambdas recording what follows.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include "../ScreenPixels.h"
#include "Analytics/QuillmereAnalyticsManager.h"
#include "UI/Onboarding/FlowLabel.h"
#include "UI/Onboarding/ModeSelectionScreen.h"

namespace {

// Returns the first button whose accessible name is exactly the given one, or null. Callers use
// the result at once, so the name passed must match the screen's.
QPushButton* button(QWidget& screen, const QString& name) {
    for (auto* each : screen.findChildren<QPushButton*>())
        if (each->accessibleName() == name) return each;
    return nullptr;
}

// One visit to the screen: the flags say which steps to take, in the order they are taken, and the
// last field is the argument the server signal must then carry.
struct ServerChoice {
    const char* name;
    bool offered;
    bool ticked;
    bool hiddenAfterTicking;
    bool regenerate;
};

// A tick reaches the choice only while the option is offered: a stale tick from an earlier visit never does.
const ServerChoice kServerChoices[] = {
    {"not offered", false, false, false, false},
    {"offered, not ticked", true, false, false, false},
    {"offered and ticked", true, true, false, true},
    {"ticked, then no longer offered", true, true, true, false},
};

TEST(ModeSelectionScreenTest, TheServerChoiceCarriesStartFreshOnlyWhenOfferedAndTicked) {
    for (const ServerChoice& choice : kServerChoices) {
        SCOPED_TRACE(choice.name);
        ModeSelectionScreen screen;
        screen.setResetOptionVisible(choice.offered);
        if (choice.ticked) screen.findChild<QCheckBox*>()->setChecked(true);
        if (choice.hiddenAfterTicking) {
            // Hides the option and offers it again, so the box is on offer at the click. Only a
            // tick cleared by the hiding gives the expected false; one that survived would be sent
            // as true.
            screen.setResetOptionVisible(false);
            screen.setResetOptionVisible(true);
        }
        // The spies start after the setup, so they count only what the click causes.
        QSignalSpy server(&screen, &ModeSelectionScreen::serverModeSelected);
        QSignalSpy client(&screen, &ModeSelectionScreen::clientModeSelected);
        button(screen, "Setup as Server")->click();
        ASSERT_EQ(server.count(), 1);
        EXPECT_EQ(server.at(0).at(0).toBool(), choice.regenerate);
        EXPECT_EQ(client.count(), 0);
    }
}

TEST(ModeSelectionScreenTest, TheStartFreshBoxAndItsTickAreSeenInBothThemes) {
    ModeSelectionScreen screen;
    screen.resize(560, 640);
    // The box is offered before the window is shown, so it is on the screen when its pixels are
    // judged.
    screen.setResetOptionVisible(true);
    screen.show();
    ScreenPixels::expectReadableInBothThemes(*screen.findChild<QCheckBox*>(), "Start fresh (reset this server)");
}

// At the window's least size both choices show whole side by side inside their box, with or without the
// start-fresh box under the server's text: no column, button or box is cut or lies over the other column.
TEST(ModeSelectionScreenTest, BothChoicesShowWholeAtTheLeastSize) {
    for (const bool resetOffered : {false, true}) {
        SCOPED_TRACE(resetOffered ? "start fresh offered" : "first choice");
        ModeSelectionScreen screen;
        screen.setResetOptionVisible(resetOffered);
        // Resized only after the option is set, so the minimum asked for is that of the variant
        // under test.
        screen.resize(screen.minimumSize());
        screen.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
        // Maps a widget's rectangle into the screen's coordinates; widgets with different parents
        // could not be compared otherwise.
        const auto placed = [&](const QWidget* widget) {
            return QRect(widget->mapTo(&screen, QPoint()), widget->size());
        };
        const QWidget* box = screen.findChild<QWidget*>("modeOverlayBox");
        QPushButton* serverButton = button(screen, "Setup as Server");
        QPushButton* clientButton = button(screen, "Setup as Client");
        // A column is taken to be its button's direct parent, so an extra widget around a button
        // would change what is measured here.
        const QRect server = placed(serverButton->parentWidget());
        const QRect client = placed(clientButton->parentWidget());
        // The united rectangle is the smallest one around both columns, so a box that contains it
        // contains each of them.
        EXPECT_TRUE(placed(box).contains(server.united(client)));
        // QRect's right edge is left + width - 1, so columns that just touch pass: one at 0 and
        // 100 wide ends at 99, and the next may start at 100.
        EXPECT_LT(server.right(), client.left());
        EXPECT_TRUE(server.contains(placed(serverButton)));
        EXPECT_TRUE(client.contains(placed(clientButton)));
        const QCheckBox* startFresh = screen.findChild<QCheckBox*>();
        // The box is measured only when offered, as a hidden widget's place in the layout means
        // nothing.
        if (resetOffered) {
            EXPECT_TRUE(server.contains(placed(startFresh)));
            // The text alone must be narrower than the whole box, since the tick mark needs part
            // of that width too.
            EXPECT_LT(startFresh->fontMetrics().horizontalAdvance(startFresh->text()), startFresh->width());
        }
    }
}

TEST(ModeSelectionScreenTest, TheClientChoiceIsReportedAlone) {
    ModeSelectionScreen screen;
    QSignalSpy server(&screen, &ModeSelectionScreen::serverModeSelected);
    QSignalSpy client(&screen, &ModeSelectionScreen::clientModeSelected);
    button(screen, "Setup as Client")->click();
    EXPECT_EQ(client.count(), 1);
    EXPECT_EQ(server.count(), 0);
}

// The fallback width counts only while the label has no width of its own, wraps, and has a
// fallback above zero. The last two conditions are switched off in turn, and the hint must then
// equal a plain QLabel's.
TEST(FlowLabelTest, BeforeItHasAWidthItWrapsToItsFallbackWidth) {
    const QString text = "Make this your home server so your other devices can connect to it securely from anywhere.";
    QWidget panel;
    // The panel is the parent and deletes the label, so the reference needs no delete of its own.
    auto& label = *new FlowLabel(text, &panel);
    // Zero size puts the label in the state it has before a layout has given it any width.
    label.resize(0, 0);
    label.setWordWrap(true);
    label.fallbackWidth = 185;
    EXPECT_EQ(label.sizeHint(), QSize(185, label.heightForWidth(185)));
    // The plain label does not wrap, so its hint is one line high; a greater height proves the
    // text was broken at 185.
    EXPECT_GT(label.sizeHint().height(), QLabel(text).sizeHint().height()) << "wrapped to several lines";

    label.fallbackWidth = 0;
    // The qualified call skips the override and asks the base class directly.
    EXPECT_EQ(label.sizeHint(), label.QLabel::sizeHint());
    label.fallbackWidth = 185;
    // The fallback is 185 again here, so only the missing word wrap can explain the plain hint.
    label.setWordWrap(false);
    EXPECT_EQ(label.sizeHint(), label.QLabel::sizeHint());
}

// Each choice's click reaches analytics before the choice goes out: its event carries the mode the person chose
// from and comes before the switch's own events and the next screen's.
TEST(ModeSelectionScreenTest, EachChoiceIsRecordedBeforeItGoesOut) {
    using Quillmere::Analytics::QuillmereAnalyticsManager;
    // A single instance shared by the process: what is set here lasts beyond this test unless it
    // is undone.
    QuillmereAnalyticsManager& analytics = QuillmereAnalyticsManager::instance();
    // Listens on a free local port and never answers, so events sent during the test stay on this
    // machine and get no reply.
    QTcpServer nobody;
    ASSERT_TRUE(nobody.listen(QHostAddress::LocalHost));
    analytics.setApiEndpoint(QStringLiteral("http://127.0.0.1:%1").arg(nobody.serverPort()));
    analytics.setUserConsent(true);
    analytics.initialize();
    const QString token = QStringLiteral("0123456789abcdef0123456789abcdef");
    analytics.configureProjects(token, token, token, token);
    analytics.setEnvironment(Quillmere::Analytics::Environment::Production);
    for (const char* choice : {"Setup as Server", "Setup as Client"}) {
        SCOPED_TRACE(choice);
        ModeSelectionScreen screen;
        // Stays -1 if neither signal goes out, which can never equal a count plus one, so a
        // missing signal fails the check too.
        qsizetype queuedAtChoice = -1;
        // Runs directly inside the emit, so it reads the queue at the very moment the choice goes
        // out.
        const auto atChoice = [&] { queuedAtChoice = analytics.queuedCount(); };
        QObject::connect(&screen, &ModeSelectionScreen::serverModeSelected, atChoice);
        QObject::connect(&screen, &ModeSelectionScreen::clientModeSelected, atChoice);
        // Read after the screen is built, so anything queued by its construction is left out of
        // the comparison.
        const qsizetype before = analytics.queuedCount();
        button(screen, choice)->click();
        // With 3 events queued before the click, the handler must see 4; an event recorded after
        // the signal would leave it at 3.
        EXPECT_EQ(queuedAtChoice, before + 1);
    }
    // Nothing of this test is kept for a later one.
    analytics.setUserConsent(false);
}

}  // namespace
