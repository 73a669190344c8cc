/*
 * Checks the flat world map widget through its scroll position and through the pixels it paints.
 * The map image is 2048 x 1024 and repeats sideways, so horizontal scrolling wraps while vertical
 * scrolling stops at the edges. Horizontal scroll is counted in image pixels and vertical scroll
 * in widget pixels, which is why the expected x values divide by the scale and the y values do
 * not. Tests set the size first, since scale and scroll range follow from it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include "UI/Globe/WorldMapImages.h"
#include "UI/Globe/WorldMapWidget.h"
#include "UI/Theme/ThemeManager.h"

namespace {

const QColor kPinColour(230, 20, 20);

MapLocation userAt(double longitude, double latitude) { return {longitude, latitude, {}, kPinColour, 0, false}; }
MapLocation serverAt(double longitude, double latitude) { return {longitude, latitude, {}, kPinColour, 1, true}; }

// Looser than kPinColour itself, so that pixels blended at the pin's edges still count.
bool isPin(QColor c) { return c.red() > 180 && c.green() < 90 && c.blue() < 90; }

bool anyPixel(const QImage& image, QRect area, const std::function<bool(QColor)>& test) {
    // Clipping keeps pixelColor inside the image; an area wholly outside it finds nothing and
    // returns false.
    area = area.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (test(image.pixelColor(x, y))) return true;
    return false;
}

class WorldMapWidgetTest : public testing::Test {
protected:
    void SetUp() override {
        // The theme manager is shared by all tests and one of them leaves it light, so each test
        // starts by setting the dark theme again.
        ThemeManager::instance()->setThemeMode(ThemeManager::Dark);
        QCoreApplication::processEvents();
    }
    // RGB32 has no alpha, so colours compare by their visible value. grab also paints a widget
    // that was never shown.
    QImage render(QWidget& widget) { return widget.grab().toImage().convertToFormat(QImage::Format_RGB32); }
};

TEST_F(WorldMapWidgetTest, ScaleCoversTheWidthAndAShortWidgetScrollsVertically) {
    WorldMapWidget map;
    EXPECT_DOUBLE_EQ(map.mapScale({2048, 1024}, 800, 300), 0.390625);
    EXPECT_DOUBLE_EQ(map.mapScale({2048, 1024}, 1600, 300), 1600.0 / 2048);
    // 100 / 2048 is about 0.049, below the least scale of 400 * 0.6 / 1024 = 0.234, so the latter
    // wins.
    EXPECT_DOUBLE_EQ(map.mapScale({2048, 1024}, 100, 100), 400 * 0.6 / 1024) << "the base height sets the least";
    map.resize(800, 300);
    EXPECT_EQ(map.currentMapImage().size(), QSize(2048, 1024));
    // 1024 * 0.390625 = 400 rows in a widget 300 high leaves 100 to scroll, the limit checked
    // below.
    EXPECT_EQ(map.mapDisplayHeight(), 400);
    EXPECT_TRUE(map.needsVerticalScroll());

    map.setScrollY(-20);
    EXPECT_EQ(map.scrollPosition().y(), 0);
    map.setScrollY(10000);
    EXPECT_EQ(map.scrollPosition().y(), 100);
    EXPECT_EQ(WorldMapWidget::geoToImage(0, 0, 2048, 1024), QPointF(1024, 512));
}

TEST_F(WorldMapWidgetTest, DraggingPastTheEdgeWrapsWithoutAGap) {
    WorldMapWidget map;
    map.resize(800, 300);
    map.show();
    map.setScrollX(1900);
    QTest::mousePress(&map, Qt::LeftButton, {}, QPoint(700, 150));
    QTest::mouseMove(&map, QPoint(500, 150));
    QTest::mouseMove(&map, QPoint(100, 150));
    QTest::mouseRelease(&map, Qt::LeftButton, {}, QPoint(100, 150));
    // 600 widget pixels to the left are 600 / 0.390625 = 1536 image pixels; 1900 + 1536 = 3436
    // wraps to 1388. The first move already crosses the seam, so the second one drags on from a
    // wrapped position.
    const double expected = std::fmod(1900 + 600 / 0.390625, 2048);
    EXPECT_NEAR(map.scrollPosition().x(), expected, 1e-6);

    // Every column shows map: the tiles join up, nothing is left unpainted.
    const QImage frame = render(map);
    for (int x = 0; x < frame.width(); ++x)
        ASSERT_TRUE(anyPixel(frame, QRect(x, 0, 1, frame.height()), [](QColor c) { return c != Qt::black; }))
            << "column " << x << " is empty";

    // Without a press the mouse does nothing.
    QTest::mouseMove(&map, QPoint(400, 200));
    EXPECT_NEAR(map.scrollPosition().x(), expected, 1e-6);
}

TEST_F(WorldMapWidgetTest, PlacesAcrossTheSeamAreFramedAndJoinedTheShortWay) {
    WorldMapWidget map;
    map.resize(800, 400);
    map.addLocation(userAt(170, 0));
    map.addLocation(serverAt(-170, 0));
    map.frameEntries(false);
    // Centred on longitude 180: the image's right edge sits in the middle of the widget.
    EXPECT_NEAR(map.scrollPosition().x(), 2048 - 400 / map.mapScale({2048, 1024}, 800, 400), 1e-6);

    const QImage frame = render(map);
    const auto arcColour = [](QColor c) { return c.red() > 180 && c.green() > 180 && c.blue() > 180; };
    // The places are 20 degrees apart, about 44 widget pixels, so they stand near x = 378 and x =
    // 422 with the arc between them. The long way round would cross the left part of the widget,
    // which the next check covers.
    EXPECT_TRUE(anyPixel(frame, QRect(390, 150, 20, 60), arcColour)) << "no arc between the two places";
    EXPECT_FALSE(anyPixel(frame, QRect(0, 150, 300, 60), arcColour)) << "the arc went the long way round";
    EXPECT_TRUE(anyPixel(frame, QRect(370, 180, 12, 22), isPin));
}

TEST_F(WorldMapWidgetTest, OneEntryDrawsNoArcAndAMarkerAtTheEdgeShowsOnBothSides) {
    WorldMapWidget map;
    map.resize(1200, 300);
    const double scale = map.mapScale({2048, 1024}, 1200, 300);
    // One copy of the map fills the width exactly, so longitude -180 falls on both edges at once.
    ASSERT_EQ(int(2048 * scale), 1200);
    map.addLocation(userAt(-180, 0));
    map.centerOn(0, 0, false);
    map.setScrollX(0);
    map.setScrollY(0);
    const QImage frame = render(map);
    // 512 * 0.5859375 = 300, just below the last row. The pin stands above its place, so its body
    // is looked for in the 20 rows over that.
    const int y = int(512 * scale);
    EXPECT_TRUE(anyPixel(frame, QRect(0, y - 20, 4, 20), isPin)) << "no pin at the left edge";
    EXPECT_TRUE(anyPixel(frame, QRect(1196, y - 20, 4, 20), isPin)) << "no copy at the right edge";
    EXPECT_FALSE(anyPixel(frame, QRect(0, 0, 1200, y - 25), [](QColor c) {
        return c.red() > 200 && c.green() > 200 && c.blue() > 200;
    })) << "an arc with a single entry";
}

TEST_F(WorldMapWidgetTest, APressStopsTheScrollAnimationWhereItIs) {
    WorldMapWidget map;
    map.resize(800, 300);
    map.show();
    map.centerOn(120, 40, true);
    ASSERT_TRUE(map.isAnimating());
    // The press has to land in mid-animation; before the first step, stopping would look the same
    // as never having started.
    ASSERT_TRUE(QTest::qWaitFor([&] { return map.scrollPosition().x() != 0; }, 5000)) << "the animation never moved";
    QTest::mousePress(&map, Qt::LeftButton, {}, QPoint(10, 10));
    const QPointF stopped = map.scrollPosition();
    EXPECT_FALSE(map.isAnimating());
    // Long enough for an animation still running to move the map.
    QTest::qWait(80);
    EXPECT_EQ(map.scrollPosition(), stopped);
    QTest::mouseRelease(&map, Qt::LeftButton, {}, QPoint(10, 10));

    // Left alone, it arrives exactly and stops.
    map.centerOn(120, 40, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !map.isAnimating(); }, 5000));
    // A second map of the same size that jumps straight there supplies the end position to compare
    // with.
    WorldMapWidget jumped;
    jumped.resize(800, 300);
    jumped.centerOn(120, 40, false);
    EXPECT_EQ(map.scrollPosition(), jumped.scrollPosition());
}

TEST_F(WorldMapWidgetTest, TheWheelIsLeftToWhatHoldsTheMap) {
    WorldMapWidget map;
    map.resize(800, 300);
    QWheelEvent wheel(QPointF(10, 10), QPointF(10, 10), {}, QPoint(0, 120), Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&map, &wheel);
    // Qt hands an unaccepted wheel event on to the parent widget, so a page around the map can
    // still scroll.
    EXPECT_FALSE(wheel.isAccepted());
}

TEST_F(WorldMapWidgetTest, ThemeChangeRepaintsWithTheOtherImage) {
    WorldMapWidget map;
    map.resize(800, 300);
    // Both samples read the same pixel at the same scroll position, so only the theme's image can
    // change the colour.
    map.centerOn(-40, 30, false);  // the middle of the Atlantic
    const QColor darkSea = render(map).pixelColor(400, 150);
    ThemeManager::instance()->setThemeMode(ThemeManager::Light);
    QCoreApplication::processEvents();
    const QColor lightSea = render(map).pixelColor(400, 150);
    EXPECT_GT(lightSea.lightness(), darkSea.lightness() + 60);
}

TEST_F(WorldMapWidgetTest, AnUnreadableImageShowsMapNotAvailable) {
    QTemporaryDir directory;
    const QString broken = directory.filePath("broken.png");
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a picture");
    // Closing writes the buffered bytes to disk before the images are read from the path.
    file.close();
    // Both themes get the broken file, so no theme has an image to fall back on. The images are
    // declared before the map and so outlive it.
    WorldMapImages images(broken, broken);
    WorldMapWidget map(images, nullptr);
    map.resize(400, 200);
    map.addLocation(userAt(0, 0));
    map.centerOn(50, 10, false);
    map.frameEntries(false);
    // Without an image there is nothing to scroll, so centring and framing leave the position at
    // zero.
    EXPECT_EQ(map.scrollPosition(), QPointF(0, 0));
    // This is the base height: a 400 wide widget with a loaded map would use the least scale and
    // give 240.
    EXPECT_EQ(map.mapDisplayHeight(), 400);

    const QImage frame = render(map);
    const QColor card = ThemeManager::instance()->cardColor();
    EXPECT_EQ(frame.pixelColor(5, 5), card);
    // In the dark theme the text is lighter than the card, so a clearly brighter pixel near the
    // middle stands for the message.
    EXPECT_TRUE(anyPixel(frame, QRect(100, 80, 200, 40), [&](QColor c) {
        return c.lightness() > card.lightness() + 80;
    })) << "no text";
    EXPECT_FALSE(anyPixel(frame, frame.rect(), isPin)) << "markers drawn without a map";
}

}  // namespace
