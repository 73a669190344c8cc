#pragma once

// What a person sees, read from the window's pixels: whether a check box stands out from the surface around it
// and shows its tick, and whether an outline or a small mark stands out from what lies beside it.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QWidget>
#include <algorithm>
#include <map>

#include "UI/Theme/ThemeManager.h"

namespace ScreenPixels {

inline int distance(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
}

// The window's picture in device-independent pixels.
inline QImage windowPicture(QWidget& widget) {
    QApplication::processEvents();
    QImage whole = widget.window()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (whole.devicePixelRatio() != 1.0) whole = whole.scaled(whole.size() / whole.devicePixelRatio());
    return whole;
}

// How far the pixel at `inside` (in the widget) lies from the pixel at `outside` (in the widget, beyond its edge).
inline int edgeContrast(QWidget& widget, QPoint inside, QPoint outside) {
    const QImage picture = windowPicture(widget);
    QWidget* window = widget.window();
    return distance(picture.pixel(widget.mapTo(window, inside)), picture.pixel(widget.mapTo(window, outside)));
}

// The indicator's square in the window's picture, as the window shows it now.
inline QImage indicatorPicture(QCheckBox& box, QRect* around = nullptr) {
    QApplication::processEvents();
    QWidget* window = box.window();
    const QImage whole = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const qreal ratio = whole.devicePixelRatio();
    QStyleOptionButton option;
    option.initFrom(&box);
    const QRect local = box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
    const QRect inWindow(box.mapTo(window, local.topLeft()), local.size());
    const QRect scaled(QPoint(qRound(inWindow.x() * ratio), qRound(inWindow.y() * ratio)),
                       QSize(qRound(inWindow.width() * ratio), qRound(inWindow.height() * ratio)));
    if (around) *around = scaled.adjusted(-4, -4, 4, 4);
    return whole.copy(scaled.adjusted(-4, -4, 4, 4));
}

inline QRgb mostCommon(const QImage& picture, const QRect& area) {
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) ++counts[picture.pixel(x, y)];
    return std::max_element(counts.begin(), counts.end(), [](auto a, auto b) { return a.second < b.second; })->first;
}

// Pixels of the indicator that differ clearly (by kContrast summed over the channels) from the surface the box
// sits on, sampled in the 4-pixel ring around the indicator.
constexpr int kContrast = 90;

inline int boxPixels(QCheckBox& box) {
    const QImage picture = indicatorPicture(box);
    std::map<QRgb, int> ring;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (x < 3 || y < 3 || x >= picture.width() - 3 || y >= picture.height() - 3) ++ring[picture.pixel(x, y)];
    const QRgb surface =
        std::max_element(ring.begin(), ring.end(), [](auto a, auto b) { return a.second < b.second; })->first;
    int count = 0;
    for (int y = 4; y < picture.height() - 4; ++y)
        for (int x = 4; x < picture.width() - 4; ++x)
            if (distance(picture.pixel(x, y), surface) >= kContrast) ++count;
    return count;
}

// Pixels inside the indicator (its edge left out) that differ clearly from the indicator's own fill: the tick.
inline int tickPixels(QCheckBox& box) {
    const QImage picture = indicatorPicture(box);
    const QRect inner(7, 7, picture.width() - 14, picture.height() - 14);
    const QRgb fill = mostCommon(picture, inner);
    int count = 0;
    for (int y = inner.top(); y <= inner.bottom(); ++y)
        for (int x = inner.left(); x <= inner.right(); ++x)
            if (distance(picture.pixel(x, y), fill) >= kContrast) ++count;
    return count;
}

// In the light and the dark theme: the empty box stands out from its surface, a ticked one shows its tick (or,
// for a box that marks its state by its fill alone, none), and a screen reader reads the box's name. The box's own
// state is given back afterwards.
inline void expectReadableInBothThemes(QCheckBox& box, const QString& spokenName, bool drawsTick = true) {
    const bool wasChecked = box.isChecked();
    const int themeBefore = ThemeManager::instance()->currentMode();
    for (const int theme : {ThemeManager::Light, ThemeManager::Dark}) {
        SCOPED_TRACE(theme == ThemeManager::Light ? "light theme" : "dark theme");
        ThemeManager::instance()->setThemeMode(theme);
        box.setChecked(false);
        EXPECT_GE(boxPixels(box), 30) << "no box is drawn";
        EXPECT_EQ(tickPixels(box), 0);
        box.setChecked(true);
        EXPECT_GE(boxPixels(box), 30) << "no ticked box is drawn";
        if (drawsTick) {
            EXPECT_GE(tickPixels(box), 8) << "no tick is drawn";
        }
    }
    ThemeManager::instance()->setThemeMode(themeBefore);
    box.setChecked(wasChecked);
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(&box);
    ASSERT_NE(spoken, nullptr);
    EXPECT_EQ(spoken->text(QAccessible::Name), spokenName);
}

// A vertical scroll bar as the window shows it, scrolled to its top: the middle of its handle and of its track
// near the bottom, below the handle.
struct ScrollBarLook {
    QRgb handle;
    QRgb track;
};

inline ScrollBarLook scrollBarLook(QScrollBar& bar) {
    bar.setValue(bar.minimum());
    const QImage picture = windowPicture(bar);
    QWidget* window = bar.window();
    const int middle = bar.width() / 2;
    return {picture.pixel(bar.mapTo(window, QPoint(middle, 6))),
            picture.pixel(bar.mapTo(window, QPoint(middle, bar.height() - 6)))};
}

// The bar follows the theme: its track lies nearer the theme's background than the other theme's (no light strip
// on a dark screen), and its handle stands out from the track.
inline void expectThemedScrollBar(QScrollBar& bar) {
    ASSERT_TRUE(bar.isVisible()) << "nothing to scroll";
    const int trackBelowHandle = bar.height() * bar.maximum() / (bar.maximum() + bar.pageStep());
    ASSERT_GT(trackBelowHandle, 16) << "the handle would reach the track's sample";
    const ScrollBarLook look = scrollBarLook(bar);
    const QRect shown(bar.mapTo(bar.window(), QPoint(0, 0)), bar.size());
    ASSERT_TRUE(bar.window()->rect().contains(shown))
        << "the bar at " << shown.x() << "," << shown.y() << " " << shown.width() << "x" << shown.height()
        << " is not all in its window of " << bar.window()->width() << "x" << bar.window()->height();
    ThemeManager* theme = ThemeManager::instance();
    const int surface = qGray(theme->backgroundColor().rgb());
    const int otherSurface = qGray((theme->isDarkMode() ? QColor(242, 244, 247) : theme->darkBackgroundColor()).rgb());
    EXPECT_LT(std::abs(qGray(look.track) - surface), std::abs(qGray(look.track) - otherSurface))
        << "track " << std::hex << look.track;
    EXPECT_GE(distance(look.handle, look.track), 45) << "the handle does not stand out";
}

}  // namespace ScreenPixels
