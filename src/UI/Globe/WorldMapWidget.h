/*
 * Declares a map widget whose picture follows from its scroll offsets, its list of locations and
 * the current theme. Calls and mouse events change the offsets directly or set targets that a
 * timer eases toward, and painting reads them back.
 */
#pragma once

#include <QList>
#include <QPixmap>
#include <QPoint>
#include <QPointF>
#include <QWidget>

#include "UI/Globe/GlobeRecords.h"

class QTimer;
class WorldMapImages;

// A flat, themed world map: scrolled sideways without end and vertically within the image, with pin and
// house markers, their labels and a dashed arc from the user to the server.
class WorldMapWidget : public QWidget {
    Q_OBJECT

public:
    explicit WorldMapWidget(QWidget* parent = nullptr);
    // With the images of the caller's choice; the program's own maps otherwise.
    WorldMapWidget(WorldMapImages& images, QWidget* parent);
    ~WorldMapWidget() override;

    void addLocation(const MapLocation& location);
    void setLocation(int index, const MapLocation& location);
    void clearLocations();
    void centerOn(double longitude, double latitude, bool animated);
    void frameEntries(bool animated);
    void setBaseMapHeight(int height);
    void setScrollX(double x);
    void setScrollY(double y);
    QPointF scrollPosition() const { return {scrollX, scrollY}; }
    bool isAnimating() const { return animating; }

    int mapDisplayHeight() const;
    bool needsVerticalScroll() const;
    double mapScale(QSize imageSize, int width, int height) const;
    const QImage& currentMapImage() const;
    static QPointF geoToImage(double longitude, double latitude, int width, int height);

signals:
    void verticalScrollNeeded(int maxScroll);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private slots:
    void onScrollAnimationTimer();

private:
    void drawArc(QPainter& painter, QPointF from, QPointF to, double wrapWidth) const;
    void drawMarker(QPainter& painter, const MapLocation& location, QPointF at) const;
    void drawHouseMarker(QPainter& painter, const QColor& colour, QPointF at) const;
    double wrapScrollX(double x, double imageWidth) const;
    int maxScrollY(double scale, int imageHeight) const;

    // Held by reference, so the images have to outlive the widget.
    WorldMapImages& images;
    // In pixels of the unscaled image, so the longitude at the left edge stays the same when the
    // map's scale changes.
    double scrollX = 0;
    // In pixels of the scaled map, counted from its top edge.
    double scrollY = 0;
    // The map scaled for painting, valid only while cachedMapSize and cachedMapDark match what is
    // to be drawn.
    QPixmap cachedMap;
    QSize cachedMapSize;
    bool cachedMapDark = false;
    QTimer* scrollTimer = nullptr;
    double targetScrollX = 0;
    double targetScrollY = 0;
    bool animating = false;
    bool dragging = false;
    // Where the drag began; moves are measured from here and from the two scroll values below.
    QPoint pressPosition;
    double pressScrollX = 0;
    double pressScrollY = 0;
    QList<MapLocation> locations;
    // Enters mapScale as a lower bound: 400 makes the map about 240 pixels high at the least.
    int baseMapHeight = 400;
};
