// Banners, prompts and presented sheets over a real host widget, offscreen.
#include <gmock/gmock.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "UI/Overlays/InApp.h"

namespace {

// Objects given to deleteLater are destroyed here and now. Running processEvents alone would not
// do it, as deferred deletions wait for an event loop to take them.
void flushDeletions() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// Looks at direct children only, so an overlay must be parented to the host itself to be found.
QWidget* findOverlay(QWidget* host, const char* name) {
    return host->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly);
}

QList<QWidget*> banners(QWidget* host) {
    return host->findChildren<QWidget*>("inAppNoticeBanner", Qt::FindDirectChildrenOnly);
}

// Null for a banner that holds no timer, which is how a sticky one is recognised.
QTimer* autoHideTimer(QWidget* banner) { return banner->findChild<QTimer*>(); }

class InAppTest : public testing::Test {
protected:
    // The positions and widths expected below are worked out from this 400 by 500 size. The window
    // must be active, or the focus checks on prompts could not succeed.
    void SetUp() override {
        host.resize(400, 500);
        host.show();
        QApplication::setActiveWindow(&host);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    }

    QWidget host;
};

TEST_F(InAppTest, ANewBannerReplacesTheOldOne) {
    InApp::showNoticeBanner(&host, "first", false, false);
    // The pointer turns null only when the banner is destroyed, so the check below tells a deleted
    // banner from one merely hidden.
    const QPointer<QWidget> first = banners(&host).first();
    InApp::showNoticeBanner(&host, "second", true, false);
    flushDeletions();
    EXPECT_TRUE(first.isNull());
    ASSERT_EQ(banners(&host).size(), 1);
    EXPECT_EQ(banners(&host).first()->findChild<QLabel*>("inAppNoticeBannerText")->text(), "second");
}

// Up to 60 characters take 5000 ms and each further one adds 45 ms: 100 characters give 5000 + 40
// * 45 = 6800. 259 still fall short of the limit at 13955, while 1000 would give 47300 and are
// held at 14000.
TEST_F(InAppTest, BannerTimeGrowsWithTheMessageUpToFourteenSeconds) {
    const struct {
        int length;
        int expectedMs;
    } cases[] = {{0, 5000}, {60, 5000}, {61, 5045}, {100, 6800}, {259, 13955}, {260, 14000}, {1000, 14000}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.length);
        InApp::showNoticeBanner(&host, QString(each.length, 'x'), false, false);
        // Clears away the banner of the round before, so that the first one found is the new one.
        flushDeletions();
        QTimer* timer = autoHideTimer(banners(&host).first());
        ASSERT_NE(timer, nullptr);
        EXPECT_EQ(timer->interval(), each.expectedMs);
        EXPECT_TRUE(timer->isActive());
    }
}

TEST_F(InAppTest, BannerEndsAtItsTimeOrOnAClickAndAStickyOneOnlyOnAClick) {
    InApp::showNoticeBanner(&host, "timed", false, false);
    QWidget* timed = banners(&host).first();
    // Restarting the banner's own timer at zero fires it on the next turn of the event loop
    // instead of after five seconds.
    autoHideTimer(timed)->start(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return banners(&host).isEmpty(); }));

    InApp::showNoticeBanner(&host, "sticky", true, true);
    QWidget* sticky = banners(&host).first();
    EXPECT_EQ(autoHideTimer(sticky), nullptr);
    QTest::mouseClick(sticky, Qt::LeftButton);
    flushDeletions();
    EXPECT_TRUE(banners(&host).isEmpty());
}

// A passing banner belongs to its page: leaving the page ends it, so it never comes back minutes later over a
// moment it does not tell of. A window that goes to the tray only pauses it; a sticky one stays for its click.
TEST_F(InAppTest, BannerGoesWithItsPageAndWaitsOutAHiddenWindow) {
    // The banner's host here is a page inside the stack, so it can be hidden in two ways: by a
    // page change, or along with the whole window.
    QStackedWidget stack(&host);
    stack.resize(host.size());
    auto* page = new QWidget(&stack);
    auto* other = new QWidget(&stack);
    stack.addWidget(page);
    stack.addWidget(other);
    stack.show();

    InApp::showNoticeBanner(page, "on the first page", false, false);
    ASSERT_TRUE(autoHideTimer(banners(page).first())->isActive());
    stack.setCurrentWidget(other);
    flushDeletions();
    stack.setCurrentWidget(page);
    EXPECT_TRUE(banners(page).isEmpty()) << "the banner came back with its page";

    InApp::showNoticeBanner(page, "sticky", false, true);
    stack.setCurrentWidget(other);
    flushDeletions();
    stack.setCurrentWidget(page);
    EXPECT_EQ(banners(page).size(), 1) << "a sticky banner waits for its click";

    InApp::showNoticeBanner(page, "while the window goes to the tray", false, false);
    // The timed banner takes the sticky one's place; after the flush it is the only one left to
    // find.
    flushDeletions();
    QTimer* timer = autoHideTimer(banners(page).first());
    // The page is hidden with its window but remains the stack's current page, which sets this
    // apart from leaving it.
    host.hide();
    flushDeletions();
    ASSERT_EQ(banners(page).size(), 1) << "a hidden window dropped the banner";
    EXPECT_FALSE(timer->isActive());
    host.show();
    EXPECT_TRUE(timer->isActive());
    // The message has 33 characters and so gets 5000 ms. Nearly all of that must still be there
    // after the short hide.
    EXPECT_GT(timer->remainingTime(), 4500);
}

// Only the status strip moves the banner down: other controls at the host's top lie under it.
TEST_F(InAppTest, BannerSitsBelowAStatusStripAtTheTopAndMovesUpWhenItHides) {
    QWidget status(&host);
    status.setObjectName("wsStatusWidget");
    status.setGeometry(150, 6, 100, 30);
    status.show();
    QPushButton back("<", &host);
    back.setGeometry(10, 6, 30, 30);
    back.show();
    InApp::showNoticeBanner(&host, "below the strip", false, true);
    QWidget* banner = banners(&host).first();
    // The strip starts at y = 6 and is 30 high, so its last pixel row is 6 + 29 = 35, and the
    // banner starts 7 further down at 42. With 10 px left free on either side of the 400 px host,
    // it is 380 wide.
    EXPECT_EQ(banner->geometry().topLeft(), QPoint(10, 6 + 29 + 7));
    EXPECT_EQ(banner->width(), 380);

    // The banner is not shown again from here on: it must follow the strip's hiding, showing and
    // moving by itself, and at once, since no events are processed in between.
    status.hide();
    EXPECT_EQ(banner->y(), 8) << "a button at the top moved the banner";
    status.move(150, 40);
    status.show();
    EXPECT_EQ(banner->y(), 8) << "a strip lower down is not at the top";
    // One pixel decides: at y = 39 the strip still counts as being at the top, at 40 it no longer
    // does.
    status.move(150, 39);
    EXPECT_EQ(banner->y(), 39 + 29 + 7);
}

// Each pair of breaks becomes one in a single pass: four turn into two and two into one. Repeating
// the pass would wrongly join a and b with a single break.
TEST_F(InAppTest, BannerHalvesDoubledLineBreaksOnce) {
    InApp::showNoticeBanner(&host, "a\n\n\n\nb\n\nc", true, true);
    EXPECT_EQ(banners(&host).first()->findChild<QLabel*>("inAppNoticeBannerText")->text(), "a\n\nb\nc");
}

// Device and server names come from the service: markup in one is shown as typed, never laid out as rich text.
TEST_F(InAppTest, BannerShowsMarkupInItsMessageAsTyped) {
    const QString message = "Connection to <b>Home</b> <a href=\"https://example.invalid\">failed</a>";
    InApp::showNoticeBanner(&host, message, false, false);
    QLabel* text = banners(&host).first()->findChild<QLabel*>("inAppNoticeBannerText");
    // The label's text() returns the same string however it is drawn, so the accessible name,
    // which a screen reader speaks, is compared instead.
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(text);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->text(QAccessible::Name), message);
}

// Searches at any depth and matches the exact caption, so a prompt's title with the same words is
// not taken for its button.
QPushButton* promptButton(QWidget* host, const QString& text) {
    for (auto* button : host->findChildren<QPushButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

TEST_F(InAppTest, OnlyOnePromptIsOpenAndConfirmRunsOnce) {
    int confirmed = 0;
    int secondConfirmed = 0;
    InApp::showPrompt(&host, "Remove Device", "Laptop goes.", "Remove", true, [&] { ++confirmed; });
    // Asked for while the first prompt is open, this one is dropped rather than queued, and its
    // callback must not run.
    InApp::showPrompt(&host, "Another", "Dropped.", "Yes", false, [&] { ++secondConfirmed; });
    EXPECT_EQ(host.findChildren<QWidget*>("inAppPromptOverlay", Qt::FindDirectChildrenOnly).size(), 1);

    QPushButton* confirm = promptButton(&host, "Remove");
    ASSERT_NE(confirm, nullptr);
    confirm->click();
    // The button still exists while the prompt slides out, so a quick second click can reach it
    // and must not confirm again.
    confirm->click();
    EXPECT_EQ(confirmed, 1);
    EXPECT_EQ(secondConfirmed, 0);
    EXPECT_NE(findOverlay(&host, "inAppPromptClosing"), nullptr);

    // A new prompt may open while the last one still slides out.
    InApp::showPrompt(&host, "Sign out", "Later.", "Sign out", false, [&] { ++secondConfirmed; });
    // The closing overlay goes by another name, so what is found here can only be the new prompt.
    EXPECT_NE(findOverlay(&host, "inAppPromptOverlay"), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return findOverlay(&host, "inAppPromptClosing") == nullptr; }));
}

TEST_F(InAppTest, EscapeOrABackdropPressCancelsAPrompt) {
    for (const bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "backdrop");
        bool confirmed = false;
        InApp::showPrompt(&host, "Sign out", "Sure?", "Sign out", false, [&] { confirmed = true; });
        QWidget* overlay = findOverlay(&host, "inAppPromptOverlay");
        ASSERT_NE(overlay, nullptr);
        if (escape)
            QTest::keyClick(overlay, Qt::Key_Escape);
        else
            QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(200, 20));
        // The name changes at once when the prompt is cancelled, before the slide has run, so no
        // waiting is needed here.
        EXPECT_EQ(overlay->objectName(), "inAppPromptClosing");
        // A second Escape reaches the overlay while it is closing and must have no effect on the
        // outcome.
        QTest::keyClick(overlay, Qt::Key_Escape);
        EXPECT_FALSE(confirmed);
        // The next round needs a host without a prompt that is still on its way out.
        ASSERT_TRUE(QTest::qWaitFor([&] { return findOverlay(&host, "inAppPromptClosing") == nullptr; }));
    }
}

TEST_F(InAppTest, TabCyclesThroughThePromptsButtonsAndNeverLeavesIt) {
    // A visible button next to the overlay, which focus could escape to if the prompt did not hold
    // it.
    QPushButton outside("Outside", &host);
    outside.show();
    InApp::showPrompt(&host, "Sign out", "Sure?", "Sign out", false, [] {});
    QWidget* overlay = findOverlay(&host, "inAppPromptOverlay");
    QPushButton* cancel = promptButton(overlay, "Cancel");
    QPushButton* confirm = promptButton(overlay, "Sign out");
    // Focus starts on the overlay itself and not on a button, so the first Tab goes to Cancel.
    ASSERT_TRUE(QTest::qWaitFor([&] { return overlay->hasFocus(); }));

    // The third Tab wraps from the confirm button to Cancel, and the first Backtab wraps back the
    // other way.
    const struct {
        Qt::Key key;
        QWidget* expected;
    } steps[] = {{Qt::Key_Tab, cancel},      {Qt::Key_Tab, confirm},    {Qt::Key_Tab, cancel},
                 {Qt::Key_Backtab, confirm}, {Qt::Key_Backtab, cancel}, {Qt::Key_Backtab, confirm}};
    for (const auto& step : steps) {
        QTest::keyClick(QApplication::focusWidget(), step.key);
        EXPECT_EQ(QApplication::focusWidget(), step.expected);
    }
}

// A small sheet whose layout gives it a height of its own, while its width and place come from the
// overlay.
class Sheet : public QFrame {
public:
    Sheet() {
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel("Set up this server", this));
        layout->addWidget(new QPushButton("Done", this));
    }
};

TEST_F(InAppTest, PresentedSheetFollowsItsSheetAndAsksBeforeItIsDismissed) {
    bool allowDismiss = false;
    auto* sheet = new Sheet();
    // The callback is asked at each attempt to dismiss and reads the flag by reference, so the
    // test can change the answer later.
    InApp::presentSheet(&host, sheet, [&] { return allowDismiss; });
    QWidget* overlay = findOverlay(&host, "inAppPresentedOverlay");
    ASSERT_NE(overlay, nullptr);
    // Presenting only prepares the overlay; it appears when the sheet is shown.
    EXPECT_FALSE(overlay->isVisible());

    // Resized while the overlay is hidden, so it must take the host's new size when it appears.
    // The sheet keeps 12 px free at each side, 360 - 24 = 336, and its last row is 480 - 12 - 1 =
    // 467.
    host.resize(360, 480);
    sheet->show();
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(overlay->geometry(), QRect(0, 0, 360, 480));
    EXPECT_EQ(sheet->geometry().left(), 12);
    EXPECT_EQ(sheet->geometry().width(), 336);
    EXPECT_EQ(sheet->geometry().bottom(), 480 - 12 - 1);

    QTest::keyClick(overlay, Qt::Key_Escape);
    EXPECT_TRUE(sheet->isVisible()) << "the sheet said no";
    allowDismiss = true;
    QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(100, 20));
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(overlay->isVisible());

    // Dismissing hides the sheet and the overlay without deleting them, so the same pair can be
    // shown again.
    sheet->show();
    EXPECT_TRUE(overlay->isVisible());
    // The overlay's life is tied to the sheet's: once the sheet is deleted, the overlay must go as
    // well.
    delete sheet;
    flushDeletions();
    EXPECT_EQ(findOverlay(&host, "inAppPresentedOverlay"), nullptr);
}

TEST_F(InAppTest, NullHostsAndSheetsAreDroppedWithoutCallingBack) {
    bool called = false;
    InApp::showNoticeBanner(nullptr, "nobody", false, false);
    InApp::showPrompt(nullptr, "t", "m", "ok", false, [&] { called = true; });
    InApp::presentSheet(&host, nullptr, [&] { return called = true; });
    EXPECT_FALSE(called);
    // Looks for children of any name, so even a hidden, empty overlay left behind by the null
    // sheet would be noticed.
    EXPECT_TRUE(host.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).isEmpty());
}

}  // namespace
