// The bottom bar's badge, cog and theme, offscreen.
#include <gmock/gmock.h>

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "UI/Theme/ThemeManager.h"
#include "UI/Widgets/BottomBar.h"

namespace {

TEST(BottomBarTest, TheBadgeShowsOnlyOnABarWithACog) {
    // The third case asks for a badge on a bar without a cog: the request has no effect, and the
    // height stays 44 all the same.
    const struct {
        bool cog;
        bool requested;
        bool shown;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (const auto& each : cases) {
        SCOPED_TRACE(testing::Message() << "cog " << each.cog << " badge " << each.requested);
        BottomBar bar(each.cog);
        bar.show();
        bar.setBadgeVisible(each.requested);
        EXPECT_EQ(bar.isBadgeVisible(), each.shown);
        EXPECT_EQ(bar.findChild<QPushButton*>() != nullptr, each.cog);
        EXPECT_EQ(bar.height(), 44);
    }
}

TEST(BottomBarTest, TheCogAsksForSettings) {
    BottomBar bar(true);
    bar.resize(400, 44);
    bar.show();
    QSignalSpy settings(&bar, &BottomBar::settingsClicked);
    // The bar must be built with a cog, since findChild() returns null without one and there would
    // be nothing to click.
    QTest::mouseClick(bar.findChild<QPushButton*>(), Qt::LeftButton);
    EXPECT_EQ(settings.count(), 1);
}

TEST(BottomBarTest, AThemeChangeRecoloursTheBar) {
    // The theme manager is one shared instance, so the starting theme is set here instead of
    // relying on whatever was set before.
    ThemeManager::instance()->setThemeMode(ThemeManager::Light);
    BottomBar bar(true);
    bar.resize(400, 44);
    bar.show();
    EXPECT_EQ(bar.grab().toImage().pixelColor(100, 30), QColor(220, 236, 245));
    ThemeManager::instance()->setThemeMode(ThemeManager::Dark);
    // Lets queued events run before the next grab. Row 30 is then read for the bar's background
    // and row 0 for the line along its top edge.
    QCoreApplication::processEvents();
    EXPECT_EQ(bar.grab().toImage().pixelColor(100, 30), QColor(32, 36, 45));
    EXPECT_EQ(bar.grab().toImage().pixelColor(100, 0), QColor(48, 54, 64)) << "the separator";
}

}  // namespace
