#pragma once

// Reading a rendered globe frame: which colours stand where the scene puts a place or a ribbon.
#include <QColor>
#include <QImage>
#include <QPointF>
#include <functional>
#include <vector>

#include "UI/Globe/ArcRibbonGeometry.h"
#include "UI/Globe/GlobeRecords.h"
#include "UI/Globe/GlobeView.h"

namespace GlobeFrameProbe {

using PixelTest = std::function<bool(QColor)>;

// How long Mesa's software renderer may take to show what the scene holds.
constexpr int kRenderLimitMs = 20000;

inline bool reddish(QColor c) { return c.red() > c.green() + 70 && c.red() > c.blue() + 70; }
inline bool greenish(QColor c) { return c.green() > c.red() + 50 && c.green() > c.blue() + 10; }
inline bool bluish(QColor c) { return c.blue() > c.red() + 60 && c.blue() >= c.green() - 10; }
inline bool cyanish(QColor c) { return c.green() > c.red() + 50 && c.blue() > c.red() + 50; }

inline bool anyPixelNear(const QImage& image, QPointF centre, int radius, const PixelTest& test) {
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            const QPoint p(int(centre.x()) + dx, int(centre.y()) + dy);
            if (image.rect().contains(p) && test(image.pixelColor(p))) return true;
        }
    return false;
}

// Points along a ribbon's centre line, on screen.
inline std::vector<QPointF> ribbonPath(const GlobeView& view, GlobeOrientation orientation, GlobePlace start,
                                       GlobePlace end, double liftScale, bool settles) {
    ArcRibbonGeometry ribbon;
    ribbon.setStartLatitude(start.latitude);
    ribbon.setStartLongitude(start.longitude);
    ribbon.setEndLatitude(end.latitude);
    ribbon.setEndLongitude(end.longitude);
    ribbon.setLiftScale(liftScale);
    ribbon.setSettlesAtEnd(settles);
    ribbon.setHalfWidth(0);
    const auto* floats = reinterpret_cast<const float*>(ribbon.vertexData().constData());
    std::vector<QPointF> path;
    for (int sample = 12; sample <= 84; sample += 8) {
        const float* vertex = floats + 2 * sample * 8;
        const auto point =
            view.projectPoint(QVector3D(vertex[0], vertex[1], vertex[2]), orientation.yaw, orientation.pitch);
        if (point) path.push_back(*point);
    }
    return path;
}

// At least 80 % of the path shows the colour within 2 px.
inline bool pathShows(const QImage& frame, const std::vector<QPointF>& path, const PixelTest& test) {
    int hits = 0;
    for (const QPointF& point : path) hits += anyPixelNear(frame, point, 2, test) ? 1 : 0;
    return !path.empty() && hits * 5 >= int(path.size()) * 4;
}

}  // namespace GlobeFrameProbe
