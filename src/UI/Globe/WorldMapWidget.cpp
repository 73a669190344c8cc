/*
 * Draws an endless strip of the theme's map with markers on it and moves the view over it by drag,
 * by call or by a timed ease. The horizontal scroll is kept in pixels of the unscaled image and
 * wraps around, while the vertical scroll is in pixels of the scaled map and is clamped; mapScale
 * converts between the two. Changes store state and ask for a repaint, and paintEvent derives
 * tiles, markers and arc from that state.
 */
#include "UI/Globe/WorldMapWidget.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "UI/Globe/GlobeMath.h"
#include "UI/Globe/WorldMapImages.h"
#include "UI/Theme/ThemeManager.h"

namespace {

constexpr int kScrollTickMs = 16;
constexpr double kScrollEase = 0.15;
constexpr int kMarkerMargin = 50;

}  // namespace

WorldMapWidget::WorldMapWidget(QWidget* parent) : WorldMapWidget(WorldMapImages::shared(), parent) {}

WorldMapWidget::WorldMapWidget(WorldMapImages& mapImages, QWidget* parent) : QWidget(parent), images(mapImages) {
    // paintEvent covers the whole widget, with the map or with a plain fill, so Qt need not erase
    // the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumHeight(100);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    scrollTimer = new QTimer(this);
    scrollTimer->setInterval(kScrollTickMs);
    connect(scrollTimer, &QTimer::timeout, this, &WorldMapWidget::onScrollAnimationTimer);
    // The image is chosen by theme at each paint, so a repaint is all that a theme change needs.
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, qOverload<>(&QWidget::update));
    setAttribute(Qt::WA_MouseTracking);
}

WorldMapWidget::~WorldMapWidget() = default;

void WorldMapWidget::addLocation(const MapLocation& location) {
    locations.append(location);
    update();
}

void WorldMapWidget::setLocation(int index, const MapLocation& location) {
    if (index < 0 || index >= locations.size()) return;
    locations[index] = location;
    update();
}

void WorldMapWidget::clearLocations() {
    locations.clear();
    update();
}

const QImage& WorldMapWidget::currentMapImage() const { return images.image(ThemeManager::instance()->isDarkMode()); }

// Longitude and latitude map linearly to x and y, with 180 west and 90 north at the top left: on a
// 2048 by 1024 image, (0, 0) lands at (1024, 512).
QPointF WorldMapWidget::geoToImage(double longitude, double latitude, int width, int height) {
    return {(longitude + 180) * width / 360, (90 - latitude) * height / 180};
}

// Takes the larger of two scales, so the map fills the width and is at least 1.05 times (1.75 *
// 0.6) as high as the view. For a 1000 by 400 view, a 2048 by 1024 image and a base height of 400,
// the height asks for 420 / 1024 = 0.41 and the width for 0.488; the width wins and the map is 500
// high. The image must not be empty, as its sides are divisors.
double WorldMapWidget::mapScale(QSize imageSize, int width, int height) const {
    const double tallEnough = std::max(1.75 * height, double(baseMapHeight)) * 0.6;
    const double byHeight = tallEnough > 0 ? tallEnough / imageSize.height() : 0.0;
    return std::max(double(width) / imageSize.width(), byHeight);
}

int WorldMapWidget::mapDisplayHeight() const {
    const QImage& image = currentMapImage();
    if (image.isNull()) return baseMapHeight;
    return int(image.height() * mapScale(image.size(), width(), height()));
}

bool WorldMapWidget::needsVerticalScroll() const { return height() < mapDisplayHeight(); }

int WorldMapWidget::maxScrollY(double scale, int imageHeight) const {
    return std::max(0, int(imageHeight * scale) - height());
}

// fmod keeps the sign of x, so a negative rest is moved up by one width: -100 on a 2048 wide image
// becomes 1948.
double WorldMapWidget::wrapScrollX(double x, double imageWidth) const {
    x = std::fmod(x, imageWidth);
    return x < 0 ? x + imageWidth : x;
}

void WorldMapWidget::setBaseMapHeight(int mapHeight) {
    baseMapHeight = mapHeight;
    update();
}

// The value is stored unwrapped; paintEvent brings it into range when it draws.
void WorldMapWidget::setScrollX(double x) {
    scrollX = x;
    update();
}

void WorldMapWidget::setScrollY(double y) {
    const QImage& image = currentMapImage();
    if (!image.isNull())
        y = std::clamp(y, 0.0, double(maxScrollY(mapScale(image.size(), width(), height()), image.height())));
    scrollY = y;
    update();
}

void WorldMapWidget::centerOn(double longitude, double latitude, bool animated) {
    const QImage& image = currentMapImage();
    if (image.isNull()) return;
    const double scale = mapScale(image.size(), width(), height());
    const double imageWidth = image.width(), imageHeight = image.height();
    // Half the view is divided by the scale because this target is in image pixels. With a 1000
    // wide view at scale 0.488, half the view is 1024 image pixels, so longitude 0 on a 2048 wide
    // image gives a target of 0.
    targetScrollX = wrapScrollX(imageWidth * (longitude + 180) / 360 - width() / scale * 0.5, imageWidth);
    targetScrollY =
        int(imageHeight * scale) > height() ? (90 - latitude) * imageHeight / 180 * scale - height() * 0.5 : 0;
    // Places near the top or bottom cannot be centred without showing space beyond the map: on a
    // 500 high map in a 400 high view, latitude -30 asks for 133 and gets 100.
    targetScrollY = std::clamp(targetScrollY, 0.0, double(std::max(0, int(imageHeight * scale) - height())));
    if (animated) {
        animating = true;
        scrollTimer->start();
        return;
    }
    // Position and target are now equal, so an animation still running finds nothing left to do
    // and ends at its next tick.
    scrollX = targetScrollX;
    scrollY = targetScrollY;
    update();
}

void WorldMapWidget::frameEntries(bool animated) {
    if (locations.isEmpty() || currentMapImage().isNull()) return;
    const MapLocation *user = nullptr, *server = nullptr;
    // A later location replaces an earlier one of its kind, so the last user and the last server
    // are framed.
    for (const MapLocation& location : locations) (location.isServer ? server : user) = &location;
    if (!user || !server) {
        const MapLocation* only = user ? user : server;
        centerOn(only->longitude, only->latitude, animated);
        return;
    }
    // The midpoint along the shorter way round.
    const double userLongitude = GlobeMath::wrapLongitude(user->longitude);
    // For a user at 170 and a server at -170 the way is 20 degrees across the date line, so the
    // centre is at 180 and not at the plain average of 0.
    const double apart = GlobeMath::wrapLongitude(server->longitude - user->longitude);
    centerOn(GlobeMath::wrapLongitude(userLongitude + apart / 2), (user->latitude + server->latitude) / 2, animated);
}

void WorldMapWidget::onScrollAnimationTimer() {
    const QImage& image = currentMapImage();
    if (!animating || image.isNull()) {
        scrollTimer->stop();
        return;
    }
    const double imageWidth = image.width();
    // The strip is a loop, so a way longer than half the image is replaced by the one across the
    // seam: from 2000 to 50 on a 2048 wide image, -1950 becomes 98. One correction is enough while
    // both values lie within one image width.
    double dx = targetScrollX - scrollX;
    if (dx > imageWidth / 2)
        dx -= imageWidth;
    else if (dx < -imageWidth / 2)
        dx += imageWidth;
    const double dy = targetScrollY - scrollY;
    // Easing covers a fixed share of what is left and would never quite arrive, so the last pixel
    // is a jump to the target.
    if (std::abs(dx) < 1 && std::abs(dy) < 1) {
        scrollX = targetScrollX;
        scrollY = targetScrollY;
        animating = false;
        scrollTimer->stop();
    } else {
        scrollX = wrapScrollX(scrollX + kScrollEase * dx, imageWidth);
        scrollY += kScrollEase * dy;
    }
    update();
}

void WorldMapWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    dragging = true;
    // The start of the drag is kept so that each move is worked out from it, and the animation is
    // stopped so that it does not pull against the hand.
    pressScrollX = scrollX;
    pressScrollY = scrollY;
    pressPosition = event->position().toPoint();
    animating = false;
    scrollTimer->stop();
}

void WorldMapWidget::mouseMoveEvent(QMouseEvent* event) {
    const QImage& image = currentMapImage();
    // Mouse tracking sends moves without a button pressed as well, so the flag decides whether
    // this is a drag.
    if (!dragging || image.isNull()) return;
    const double scale = mapScale(image.size(), width(), height());
    const QPoint moved = event->position().toPoint() - pressPosition;
    // The pointer's way is divided by the scale for x only, since scrollY already counts screen
    // pixels. Measuring from the press keeps rounding from adding up over many moves.
    scrollX = wrapScrollX(pressScrollX - moved.x() / scale, image.width());
    scrollY = std::clamp(pressScrollY - moved.y(), 0.0, double(maxScrollY(scale, image.height())));
    update();
}

void WorldMapWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && dragging) dragging = false;
}

// The wheel scrolls whatever holds the map.
void WorldMapWidget::wheelEvent(QWheelEvent* event) { event->ignore(); }

void WorldMapWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    update();
}

void WorldMapWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Frees the scaled map while it is out of sight; the null pixmap makes the next paint scale it
    // again.
    cachedMap = QPixmap();
    cachedMapSize = QSize();
}

void WorldMapWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    ThemeManager* theme = ThemeManager::instance();
    const bool dark = theme->isDarkMode();
    const QImage& image = images.image(dark);
    if (image.isNull()) {
        painter.fillRect(rect(), theme->cardColor());
        painter.setPen(theme->textColor());
        painter.drawText(rect(), Qt::AlignCenter, tr("Map not available"));
        return;
    }

    const double scale = mapScale(image.size(), width(), height());
    const QSize target(int(image.width() * scale), int(image.height() * scale));
    // Smooth scaling is costly, so it is repeated only for a new size or theme; scrolling reuses
    // the pixmap.
    if (cachedMap.isNull() || cachedMapSize != target || cachedMapDark != dark) {
        cachedMap = QPixmap::fromImage(image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        cachedMapSize = target;
        cachedMapDark = dark;
    }
    const int mapWidth = cachedMap.width();
    // Here the horizontal scroll turns from image pixels into screen pixels. The remainder can be
    // negative, and adding a width puts the first tile at or left of the view's edge.
    int xOffset = int(scale * scrollX) % mapWidth;
    if (xOffset < 0) xOffset += mapWidth;
    // Clamped again because a resize can shorten the range after scrollY was set.
    const int yOffset = std::max(0, std::min(int(scrollY), std::max(0, cachedMap.height() - height())));
    for (int x = -xOffset; x < width(); x += mapWidth) painter.drawPixmap(x, -yOffset, cachedMap);

    QList<QPointF> positions;
    for (const MapLocation& location : locations) {
        const double y = (90 - location.latitude) * image.height() / 180 * scale - yOffset;
        // The loops below pick the copy of the place nearest the view: on a 1000 wide map scrolled
        // by 900, longitude -170 gives 27 - 900 = -873, which becomes 127.
        double x = int((location.longitude + 180) * image.width() / 360 * scale) - xOffset;
        while (x < -mapWidth / 2) x += mapWidth;
        while (x > mapWidth / 2 + width()) x -= mapWidth;
        positions.append(QPointF(x, y));
    }

    int user = -1, server = -1;
    for (int i = 0; i < locations.size(); ++i) (locations[i].isServer ? server : user) = i;
    // Drawn before the markers so that they cover the ends of the arc.
    if (locations.size() >= 2 && user >= 0 && server >= 0)
        drawArc(painter, positions[user], positions[server], mapWidth);

    for (int i = 0; i < locations.size(); ++i) {
        // A place left of the view, say at -300 on a 1000 wide map, fails the first test and shows
        // only as its copy at 700. One at 20 in a 1000 wide view is drawn there and at 1020, so
        // the part of its label that crosses the edge appears on the other side.
        const QPointF at = positions[i];
        if (at.x() >= -kMarkerMargin && at.x() <= width() + kMarkerMargin) drawMarker(painter, locations[i], at);
        // Near an edge the marker shows on the wrapped side too.
        if (at.x() < kMarkerMargin)
            drawMarker(painter, locations[i], at + QPointF(mapWidth, 0));
        else if (at.x() > width() - kMarkerMargin)
            drawMarker(painter, locations[i], at - QPointF(mapWidth, 0));
    }
}

void WorldMapWidget::drawArc(QPainter& painter, QPointF from, QPointF to, double wrapWidth) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = ThemeManager::instance()->isDarkMode() ? QColor(255, 255, 255, 180) : QColor(50, 50, 50, 180);
    // The short way round: across the seam when that is shorter.
    if (std::abs(to.x() - from.x()) > wrapWidth / 2) to.rx() += to.x() > from.x() ? -wrapWidth : wrapWidth;
    // Smaller y is higher, so the control point lies above the middle of the line by 30% of its
    // length, at most 50 pixels. The curve rises half as far: a line of 100 pixels gives 30 and a
    // rise of 15.
    const QPointF control((from.x() + to.x()) / 2,
                          (from.y() + to.y()) / 2 - std::min(0.3 * QLineF(from, to).length(), 50.0));
    QPainterPath path(from);
    path.quadTo(control, to);
    QPen pen(colour, 2, Qt::DashLine, Qt::SquareCap, Qt::BevelJoin);
    // Dash lengths count in pen widths, so a pen of width 2 gives steps of 10 and 6 pixels.
    pen.setDashPattern({5, 3});
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(from, 3, 3);
    painter.drawEllipse(to, 3, 3);
    painter.restore();
}

// The point passed in is the place itself: the tip of the pin or the middle of the house's base.
// Both shapes reach 20 pixels above it, which lets the label use one offset for either.
void WorldMapWidget::drawMarker(QPainter& painter, const MapLocation& location, QPointF at) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double x = at.x(), y = at.y();
    if (location.markerStyle == 1) {
        drawHouseMarker(painter, location.color, at);
    } else {
        QPainterPath pin;
        pin.addEllipse(QRectF(x - 4, y - 20, 8, 8));
        QPolygonF tip;
        tip << QPointF(x, y) << QPointF(x - 4, y - 16) << QPointF(x + 4, y - 16);
        pin.addPolygon(tip);
        // The triangle overlaps the lower half of the circle; the default odd-even rule would
        // leave a hole there.
        pin.setFillRule(Qt::WindingFill);
        painter.setPen(QPen(Qt::white, 2));
        painter.setBrush(location.color);
        painter.drawPath(pin);
    }
    if (!location.label.isEmpty()) {
        QFont font("DM Sans", 10);
        font.setWeight(QFont::Medium);
        painter.setFont(font);
        const QFontMetrics metrics(font);
        QRect text = metrics.boundingRect(location.label);
        // Half the text height and 5 pixels more put the label's lower edge just above the
        // marker's top.
        text.moveCenter(QPoint(int(x), int(y - 20 - text.height() / 2 - 5)));
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 180));
        painter.drawRoundedRect(text.adjusted(-4, -2, 4, 2), 4, 4);
        painter.setPen(Qt::white);
        painter.drawText(text, Qt::AlignCenter, location.label);
    }
    painter.restore();
}

// Changes pen and brush without restoring them; drawMarker saves the painter before the call and
// restores it after.
void WorldMapWidget::drawHouseMarker(QPainter& painter, const QColor& colour, QPointF at) const {
    const double x = at.x(), y = at.y();
    const QPen outline(Qt::white, 1.5);
    painter.setPen(outline);
    painter.setBrush(colour);
    painter.drawRect(QRectF(x - 8, y - 12, 16, 12));
    QPolygonF roof;
    roof << QPointF(x - 10, y - 12) << QPointF(x, y - 20) << QPointF(x + 10, y - 12);
    painter.setBrush(colour.darker(115));
    painter.drawPolygon(roof);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour.darker(140));
    painter.drawRect(QRectF(x - 2, y - 6, 4, 6));
}
