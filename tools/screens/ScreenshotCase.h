#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

// One picture: the widget that make() returns (a top-level the program deletes), shown, left to settle for
// settleMs, then written as <screen>-<state>-<theme>.png.
struct ScreenshotCase {
    QString screen;
    QString state;
    std::function<QWidget*()> make;
    int settleMs = 300;
};
using ScreenshotCases = std::vector<ScreenshotCase>;

// A picture with the globe: its scene and textures loaded and its first frame drawn by the software renderer.
inline constexpr int kGlobeSettleMs = 2500;
