/*
 * Drives a shown welcome screen through its buttons, dots and page calls, then reads back the
 * current page, the scroll position and the stored first-run flag. The fixture leaves the greeting
 * before each test, so a test starts on the carousel; one that hides and shows the screen meets
 * the greeting again. Slides are animated, so scroll positions are read only after the slide time
 * plus a margin.
 */
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include "../ScreenPixels.h"
#include "IsolatedAppEnvironment.h"
#include "UI/Onboarding/WelcomeScreen.h"
#include "UI/Theme/ThemeManager.h"

namespace {

class WelcomeScreenTest : public testing::Test {
protected:
    void SetUp() override {
        screen.resize(660, 560);
        screen.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
        press("Get Started");
    }

    // Only visible buttons count, because Get Started names both the greeting's button and the
    // last page's. Returns null when none matches, which tests also use to prove that a button is
    // gone.
    QPushButton* button(const QString& name) {
        for (auto* each : screen.findChildren<QPushButton*>())
            if (each->accessibleName() == name && each->isVisible()) return each;
        return nullptr;
    }
    // A failed ASSERT leaves only this helper, so the calling test runs on with the failure
    // recorded.
    void press(const QString& name) {
        QPushButton* found = button(name);
        ASSERT_NE(found, nullptr) << name.toStdString();
        found->click();
    }
    // Dots are told from other buttons by their stepIndex property. They come in child order,
    // which the tests use as page order: entry 3 is the dot of page 3.
    QList<QPushButton*> dots() {
        QList<QPushButton*> found;
        for (auto* each : screen.findChildren<QPushButton*>())
            if (each->property("stepIndex").isValid()) found.append(each);
        return found;
    }
    // A missing key reads as true, so the first run counts as done only once false has been
    // stored.
    bool firstRunDone() { return !QSettings().value("appFirstRun", true).toBool(); }

    // Declared before the screen, so it is set up first and outlives the screen.
    IsolatedAppEnvironment environment;
    WelcomeScreen screen;
};

TEST_F(WelcomeScreenTest, NextWalksThePagesAndTheLastOneFinishesOnce) {
    QSignalSpy finished(&screen, &WelcomeScreen::continueClicked);
    ASSERT_FALSE(screen.isShowingHero());
    // With five pages this presses Next four times and ends on page 4.
    for (int page = 1; page < screen.pageCount(); ++page) {
        press("Next");
        EXPECT_EQ(screen.currentPage(), page);
    }
    EXPECT_EQ(button("Next"), nullptr) << "the last page's button reads Get Started";
    EXPECT_EQ(finished.count(), 0);
    EXPECT_FALSE(firstRunDone());
    press("Get Started");
    EXPECT_EQ(finished.count(), 1);
    EXPECT_TRUE(firstRunDone());
}

TEST_F(WelcomeScreenTest, SkipFinishesFromAnyPage) {
    for (int page : {0, 2, 4}) {
        SCOPED_TRACE(page);
        // The round before stored the flag; left in place, it would make the check below pass
        // without Skip doing anything.
        QSettings().remove("appFirstRun");
        screen.goToPage(page);
        QSignalSpy finished(&screen, &WelcomeScreen::continueClicked);
        press("Skip");
        EXPECT_EQ(finished.count(), 1);
        EXPECT_TRUE(firstRunDone());
    }
}

TEST_F(WelcomeScreenTest, ADotGoesStraightToItsPageAndOnlyItStandsOut) {
    const auto all = dots();
    ASSERT_EQ(all.size(), screen.pageCount());
    all[3]->click();
    EXPECT_EQ(screen.currentPage(), 3);
    for (int index = 0; index < all.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(all[index]->isChecked(), index == 3);
        // The current dot is also the wider one, 10 px against 7.
        EXPECT_EQ(all[index]->width(), index == 3 ? 10 : 7);
    }
}

// Every dot can be seen on the card: the current one and the others, in both themes.
TEST_F(WelcomeScreenTest, TheDotsStandOutFromTheCardInBothThemes) {
    for (const int theme : {ThemeManager::Light, ThemeManager::Dark}) {
        SCOPED_TRACE(theme == ThemeManager::Light ? "light theme" : "dark theme");
        // The theme manager is one shared object, so the change outlasts the screen and has to be
        // undone at the end of the test.
        ThemeManager::instance()->setThemeMode(theme);
        for (QPushButton* dot : dots()) {
            SCOPED_TRACE(dot->property("stepIndex").toInt());
            const QPoint centre = dot->rect().center();
            // The second point lies beyond the dot's right edge: a 7 px dot ends at x = 6 and the
            // point is at x = 10, on the card.
            EXPECT_GE(ScreenPixels::edgeContrast(*dot, centre, QPoint(dot->width() + 3, centre.y())), 40);
        }
    }
    ThemeManager::instance()->setThemeMode(ThemeManager::Light);
}

TEST_F(WelcomeScreenTest, PagesOutsideTheCarouselAreClampedToItsEnds) {
    // The last page is 4, so 99 lands there, -3 lands on 0, and 2 is inside and stays.
    const std::pair<int, int> cases[] = {{-3, 0}, {99, 4}, {2, 2}};
    for (const auto& [asked, shown] : cases) {
        screen.goToPage(asked);
        EXPECT_EQ(screen.currentPage(), shown) << asked;
    }
}

// The carousel slides to the page: the page's left edge ends at the viewport's left edge, also after a resize.
TEST_F(WelcomeScreenTest, TheCarouselShowsTheCurrentPageAfterSlidingAndAfterAResize) {
    screen.goToPage(2);
    QTest::qWait(WelcomeScreen::kSlideMs + 100);
    auto* area = screen.findChild<QAbstractScrollArea*>();
    ASSERT_NE(area, nullptr);
    const int width = area->viewport()->width();
    ASSERT_GT(width, 0);
    EXPECT_EQ(area->horizontalScrollBar()->value(), 2 * width);
    screen.resize(900, 640);
    QTest::qWait(WelcomeScreen::kSlideMs + 100);
    EXPECT_EQ(screen.currentPage(), 2);
    // The viewport's width changed with the resize, so it is read again; the offset from before
    // would point between two pages.
    EXPECT_EQ(area->horizontalScrollBar()->value(), 2 * area->viewport()->width());
}

// A size the screen took while another page stood in front of it reaches the carousel once it shows again: the steps
// behind the greeting stand on their page at the new width.
TEST_F(WelcomeScreenTest, ComingBackAtAnotherSizeLaysTheCarouselOutAtIt) {
    QWidget window;
    auto* stack = new QStackedWidget(&window);
    // The screen is a fixture member, but the stack becomes its parent and would delete it along
    // with the window. The guard is declared after the window, so it runs first and takes the
    // screen back.
    const auto giveBack = qScopeGuard([&] { screen.setParent(nullptr); });
    screen.setMinimumSize(0, 0);  // a window's least size; in the stack the screen takes the stack's
    stack->addWidget(&screen);
    auto* other = new QWidget(stack);
    stack->addWidget(other);
    window.resize(660, 560);
    stack->resize(660, 560);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Showing the screen inside the stack brings the greeting back, so Get Started has to be
    // pressed a second time.
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen.isShowingHero(); }));
    press("Get Started");
    screen.goToPage(2);
    QTest::qWait(WelcomeScreen::kSlideMs + 100);
    auto* area = screen.findChild<QScrollArea*>();
    ASSERT_NE(area, nullptr);
    const QWidget* page = area->widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).value(0);
    ASSERT_NE(page, nullptr);
    stack->setCurrentWidget(other);
    // The stack shrinks while the screen is hidden. 380 is below the screen's own minimum width of
    // 450, which is why that was cleared above.
    stack->resize(380, 560);
    stack->setCurrentWidget(&screen);
    const auto onItsPage = [&] {
        // All three must hold at once: the greeting is back, a page is as wide as the viewport,
        // and the scroll offset is two of those widths.
        const int width = area->viewport()->width();
        return screen.isShowingHero() && page->width() == width && area->horizontalScrollBar()->value() == 2 * width;
    };
    EXPECT_TRUE(QTest::qWaitFor(onItsPage, WelcomeScreen::kSlideMs + 2000))
        << "viewport " << area->viewport()->width() << ", page " << page->width() << ", scrolled to "
        << area->horizontalScrollBar()->value();
}

// Behind the greeting the carousel still follows its page, so the steps stand where the page says.
TEST_F(WelcomeScreenTest, ComingBackToTheScreenGreetsAgainWithTheCarouselOnItsPage) {
    screen.hide();
    screen.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen.isShowingHero(); }));
    EXPECT_NE(button("Get Started"), nullptr);
    screen.goToPage(3);
    QTest::qWait(WelcomeScreen::kSlideMs + 100);
    auto* area = screen.findChild<QAbstractScrollArea*>();
    ASSERT_NE(area, nullptr);
    ASSERT_GT(area->viewport()->width(), 0);
    EXPECT_EQ(area->horizontalScrollBar()->value(), 3 * area->viewport()->width());
}

}  // namespace
