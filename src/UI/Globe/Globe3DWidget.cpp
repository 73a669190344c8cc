/*
 * Drives the QML globe from a widget: places and clients become markers, arcs and looks that are
 * pushed into a scene model which the QML reads as globeModel. Client changes are gathered and
 * built once per event-loop pass, while a server scene is built at once; serverSceneActive decides
 * which of the two owns the model. The widget keeps its own yaw and pitch, which framing, dragging
 * and spinning all change and then send to the model. The last framed places are remembered so
 * that a resize can fit them again.
 */
#include "UI/Globe/Globe3DWidget.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <cmath>

#include "UI/Globe/ArcRibbonGeometry.h"
#include "UI/Globe/GlobeMapTexture.h"
#include "UI/Globe/GlobeMarkerGeometry.h"
#include "UI/Globe/GlobeMath.h"
#include "UI/Globe/GlobePicking.h"
#include "UI/Globe/GlobeSceneBuilder.h"
#include "UI/Globe/GlobeSceneModel.h"
#include "UI/Globe/GlobeSphereGeometry.h"
#include "UI/Theme/ThemeManager.h"

namespace {

constexpr double kClientFill = 1.15;
constexpr double kServerFill = 1.45;
const QUrl kSceneUrl(QStringLiteral("qrc:/globe/qml/Globe.qml"));

// The function-local static makes the registration run once per process, however many globes are
// created. It must come before the scene loads, or QML using these types would not resolve them.
void registerGlobeTypes() {
    static const bool registered = [] {
        qmlRegisterType<ArcRibbonGeometry>("Quillmere.Globe", 1, 0, "ArcRibbonGeometry");
        qmlRegisterType<GlobeSphereGeometry>("Quillmere.Globe", 1, 0, "GlobeSphereGeometry");
        qmlRegisterType<GlobeMarkerGeometry>("Quillmere.Globe", 1, 0, "GlobeMarkerGeometry");
        qmlRegisterType<GlobeMapTexture>("Quillmere.Globe", 1, 0, "GlobeMapTexture");
        return true;
    }();
    Q_UNUSED(registered);
}

}  // namespace

Globe3DWidget::Globe3DWidget(QWidget* parent) : QQuickWidget(parent), model(new GlobeSceneModel(this)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumHeight(100);
    setAttribute(Qt::WA_MouseTracking);
    registerGlobeTypes();
    GlobeMapTexture::preload();
    model->setDarkMode(ThemeManager::instance()->isDarkMode());
    updateFieldOfView();
    // Set before loadScene() so that the scene's bindings find globeModel when they are first
    // evaluated.
    rootContext()->setContextProperty(QStringLiteral("globeModel"), model);
    setResizeMode(QQuickWidget::SizeRootObjectToView);
    loadScene();
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, &Globe3DWidget::updateDarkMode);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) scheduleRepaint();
    });
}

Globe3DWidget::~Globe3DWidget() = default;

// The empty source discards the current root object first, so a repeated call creates the whole
// scene anew from the same URL.
void Globe3DWidget::loadScene() {
    setSource(QUrl());
    setSource(kSceneUrl);
    sceneLoaded = true;
}

void Globe3DWidget::updateDarkMode() { model->setDarkMode(ThemeManager::instance()->isDarkMode()); }

void Globe3DWidget::updateFieldOfView() { model->setFieldOfView(GlobeView::fieldOfViewFor(width(), height())); }

void Globe3DWidget::addLocation(const MapLocation& location) {
    locations.append(location);
    scheduleRebuild();
}

// An index outside the list is ignored; this never appends.
void Globe3DWidget::setLocation(int index, const MapLocation& location) {
    if (index < 0 || index >= locations.size()) return;
    locations[index] = location;
    scheduleRebuild();
}

void Globe3DWidget::clearLocations() {
    // An empty list still needs a rebuild in server mode, because clearing is also a way back to
    // the client scene.
    if (locations.isEmpty() && !serverSceneActive) return;
    locations.clear();
    scheduleRebuild();
}

void Globe3DWidget::setRouteState(int state) {
    if (state == routeState) return;
    routeState = state;
    // Scheduling would switch to client mode, so in server mode the state is only stored and takes
    // effect at the next client build.
    if (!serverSceneActive) scheduleRebuild();
}

// Switches to client mode immediately but builds later: three addLocation() calls in a row give
// one rebuild. Clearing the signature makes a later server scene count as changed even if it
// equals the last one.
void Globe3DWidget::scheduleRebuild() {
    serverSceneActive = false;
    sceneSignature.clear();
    if (rebuildPending) return;
    rebuildPending = true;
    QTimer::singleShot(0, this, [this] { buildPendingScene(true); });
}

void Globe3DWidget::buildPendingScene(bool revealNewRoutes) {
    // When this was called directly, the timer already queued finds the flag cleared and does
    // nothing.
    if (rebuildPending) rebuildClientScene(revealNewRoutes);
}

void Globe3DWidget::rebuildClientScene(bool revealNewRoutes) {
    rebuildPending = false;
    // A server scene set after the rebuild was queued wins over it.
    if (serverSceneActive) return;
    const GlobeScene scene = buildClientScene(locations, routeState);
    // The reveal flag has to be in place before setArcs() brings in the new routes. With unchanged
    // arcs it is left as it was.
    if (scene.arcs != model->arcs()) model->setRevealsRoutes(revealNewRoutes);
    model->setMarkers(scene.markers);
    model->setArcs(scene.arcs);
    model->setArcLooks(scene.looks);
}

void Globe3DWidget::frameClientScene(bool animated) {
    std::vector<GlobePlace> places;
    for (const MapLocation& location : locations) {
        const GlobePlace place{location.latitude, location.longitude};
        // Servers go to the front, so the framing receives a server as its first place whatever
        // the order of adding.
        if (location.isServer)
            places.insert(places.begin(), place);
        else
            places.push_back(place);
    }
    frameLocations(places, kClientFill, animated);
}

void Globe3DWidget::showBareGlobe() {
    stopSpin();
    pressed = false;
    dragging = false;
    // Must be cleared before rebuildClientScene(), which returns early in server mode. That call
    // also clears any pending rebuild, so a queued timer cannot build again.
    serverSceneActive = false;
    locations.clear();
    clients.clear();
    ownLocation = {};
    selectedClientId.clear();
    sceneSignature.clear();
    // Without this a later resize would fit the view to the forgotten places and change the
    // default fill.
    framedLocations.clear();
    framedMaxFill = 0;
    routeState = 1;
    rebuildClientScene(false);
    setOrientation(0, 0, false);
    model->setHorizontalFill(GlobeSceneModel::kDefaultHorizontalFill);
}

// Takes over the model at once and drops the client places; returning to client mode needs them
// added again. The clients are stored as spreadClients() returns them, and picking uses that same
// list, so clicks are tested against the positions that are drawn.
void Globe3DWidget::setServerScene(const GlobeOwnLocation& own, const QList<GlobeClient>& newClients,
                                   const QString& selectedId) {
    serverSceneActive = true;
    locations.clear();
    ownLocation = own;
    clients = spreadClients(newClients, own);
    selectedClientId = selectedId;
    rebuildServerScene();
}

void Globe3DWidget::rebuildServerScene() {
    const GlobeServerScene scene = buildServerScene(ownLocation, clients, selectedClientId);
    const bool changed = scene.signature != sceneSignature;
    sceneSignature = scene.signature;
    // Looks are sent on every call, but markers, arcs and the camera only when the signature
    // differs. Repeated updates with the same signature therefore leave the user's chosen view
    // alone.
    model->setArcLooks(scene.looks);
    if (!changed) return;
    model->setMarkers(scene.markers);
    model->setArcs(scene.arcs);
    // The view is not moved while the mouse button is held, as that would pull the globe from
    // under a drag.
    if (pressed) return;
    // A selected client is framed together with the own place alone; otherwise the view takes in
    // the scene's whole framing.
    if (scene.selectedPresent && ownLocation.valid) {
        for (const GlobeClient& client : clients) {
            if (client.id != selectedClientId) continue;
            frameLocations({{ownLocation.latitude, ownLocation.longitude}, {client.latitude, client.longitude}},
                           kServerFill, true);
            return;
        }
    }
    if (!scene.framing.empty()) frameLocations(scene.framing, kServerFill, true);
}

// Made afresh for each use, so it reflects the present size, field of view and fill.
GlobeView Globe3DWidget::currentView() const {
    return GlobeView(width(), height(), model->fieldOfView(), model->horizontalFill());
}

void Globe3DWidget::frameLocations(const std::vector<GlobePlace>& places, double maxFill, bool animated) {
    if (places.empty()) return;
    stopSpin();
    // Stored before the fit is tried, so a size for which no framing is found still gets another
    // try at the next resize.
    framedLocations = places;
    framedMaxFill = maxFill;
    const auto framing = frameGlobePlaces(places, maxFill, currentView());
    if (!framing) return;
    yaw = framing->orientation.yaw;
    pitch = framing->orientation.pitch;
    model->setOrientation(yaw, pitch, animated);
    model->setHorizontalFill(framing->fill);
}

void Globe3DWidget::centerOn(double longitude, double latitude, bool animated) {
    // Forgetting the framed places keeps a later resize from changing the fill on their account.
    framedLocations.clear();
    stopSpin();
    yaw = -GlobeMath::wrapLongitude(longitude);
    // Aims 30 below the given latitude: 50 asks for a pitch of 20, before clamping.
    pitch = GlobeView::clampPitch(latitude - 30);
    model->setOrientation(yaw, pitch, animated);
}

// Leaves the framed places and a running spin as they are; the next spin tick continues from the
// angles set here.
void Globe3DWidget::setOrientation(double newYaw, double newPitch, bool animated) {
    yaw = newYaw;
    pitch = GlobeView::clampPitch(newPitch);
    model->setOrientation(yaw, pitch, animated);
}

void Globe3DWidget::setYaw(double newYaw) { setOrientation(newYaw, pitch, false); }

void Globe3DWidget::setPitch(double newPitch) { setOrientation(yaw, newPitch, false); }

void Globe3DWidget::stopSpin() {
    // The timer is created by the first fling, so it may not exist yet.
    if (spinTimer) spinTimer->stop();
    spin.stop();
}

QVector3D Globe3DWidget::screenToSphere(QPointF position) const { return currentView().screenToSphere(position); }

// Turns the globe so that the grabbed point follows the pointer. The grabbed point is in the
// globe's own coordinates, as mousePressEvent() stores it.
void Globe3DWidget::rotateAnchorTo(const QVector3D& grabbed, QPointF position) {
    const GlobeOrientation orientation = dragGlobeOrientation(grabbed, screenToSphere(position), yaw);
    yaw = orientation.yaw;
    pitch = orientation.pitch;
    model->setOrientation(yaw, pitch, false);
}

std::optional<QPointF> Globe3DWidget::projectToWidget(double latitude, double longitude) const {
    return currentView().project(latitude, longitude, yaw, pitch);
}

QString Globe3DWidget::clientAt(QPointF position) const {
    // Client mode has no pins to pick, so the answer is empty there.
    if (!serverSceneActive) return {};
    return pickGlobeClient(currentView(), clients, {yaw, pitch}, selectedClientId, position);
}

void Globe3DWidget::scheduleRepaint() {
    if (!isVisible()) return;
    QTimer::singleShot(0, this, [this] {
        // Checked again because the widget may have been hidden between the request and this pass.
        if (!isVisible()) return;
        if (quickWindow()) quickWindow()->update();
        update();
    });
}

bool Globe3DWidget::event(QEvent* event) {
    const bool result = QQuickWidget::event(event);
    // Sent when the widget ends up in another top-level window; the scene is then built again
    // there. The flag skips events that arrive before the first load.
    if (event->type() == QEvent::WindowChangeInternal && sceneLoaded) {
        // Ribbons recreated by the reload must not replay their reveal.
        model->setRevealsRoutes(false);
        loadScene();
    }
    return result;
}

// Watches the top-level window, where these events arrive, and only asks for a repaint; the event
// itself is passed on to the base class.
bool Globe3DWidget::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::WindowActivate:
        case QEvent::WindowStateChange:
        case QEvent::ApplicationActivate:
            scheduleRepaint();
            break;
        default:
            break;
    }
    return QQuickWidget::eventFilter(watched, event);
}

void Globe3DWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    stopSpin();
    pressed = true;
    dragging = false;
    pressPosition = event->position();
    // Undoing the current rotation gives the point of the globe under the pointer, which stays
    // fixed to the globe for the whole drag.
    anchor = GlobeView::rotateToGlobe(screenToSphere(event->position()), yaw, pitch);
    // Zero marks that no move has been timed yet, so the first move of a drag gives no speed.
    lastMoveMs = 0;
    event->accept();
}

void Globe3DWidget::mouseMoveEvent(QMouseEvent* event) {
    if (!pressed) {
        if (clientAt(event->position()).isEmpty())
            unsetCursor();
        else
            setCursor(Qt::PointingHandCursor);
        event->ignore();
        return;
    }
    if (!dragging) {
        // Until the pointer has travelled the drag distance, this is still a click. With a
        // distance of 10, a move of (4, 5) counts 9 and stays a click, while (5, 5) starts the
        // drag.
        if (QApplication::startDragDistance() > (event->position() - pressPosition).manhattanLength()) {
            event->accept();
            return;
        }
        dragging = true;
        setCursor(Qt::ClosedHandCursor);
    }
    const double oldYaw = yaw, oldPitch = pitch;
    rotateAnchorTo(anchor, event->position());
    if (!moveClock.isValid()) moveClock.start();
    const qint64 now = moveClock.elapsed();
    // Two moves within the same millisecond are not tracked, as their elapsed time would be zero.
    // Moves 16 ms apart pass 0.016 seconds along with the change in angle.
    if (lastMoveMs > 0 && lastMoveMs < now) spin.trackMove(yaw - oldYaw, pitch - oldPitch, (now - lastMoveMs) / 1000.0);
    lastMoveMs = now;
    event->accept();
}

void Globe3DWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed) {
        event->ignore();
        return;
    }
    pressed = false;
    unsetCursor();
    event->accept();
    if (dragging) {
        // fling() is told how long the pointer rested before the release; if it declines, the
        // globe stays where it was dropped.
        if (moveClock.isValid() && spin.fling(double(moveClock.elapsed() - lastMoveMs))) {
            if (!spinTimer) {
                spinTimer = new QTimer(this);
                spinTimer->setInterval(GlobeSpin::kTickMs);
                connect(spinTimer, &QTimer::timeout, this, &Globe3DWidget::onSpinTick);
            }
            spinTimer->start();
        } else {
            stopSpin();
        }
        // The end of a drag must not count as a click on a pin or the background.
        return;
    }
    if (!serverSceneActive) return;
    const QString id = clientAt(event->position());
    if (id.isEmpty())
        emit backgroundClicked();
    else
        emit clientClicked(id);
}

void Globe3DWidget::onSpinTick() {
    double yawChange = 0, pitchChange = 0;
    // The step is applied even when this tick reports the end of the spin; the timer stops only
    // afterwards.
    const bool spinning = spin.tick(yawChange, pitchChange);
    yaw += yawChange;
    pitch = GlobeView::clampPitch(pitch + pitchChange);
    model->setOrientation(yaw, pitch, false);
    if (!spinning) stopSpin();
}

void Globe3DWidget::resizeEvent(QResizeEvent* event) {
    // A page that comes resizes the globe several times in one pass of the event loop (its show, then each layout
    // as the window settles), and each resize makes the view's render targets anew and draws a frame on the
    // window's thread: only the size the pass ends with is passed on.
    if (resizeQueued) return;
    resizeQueued = true;
    // Only the first old size of a pass is kept: widths going 800, 600, 700 reach the base class
    // as one resize from 800 to 700.
    sizeBeforeQueuedResize = event->oldSize();
    QMetaObject::invokeMethod(this, &Globe3DWidget::applyQueuedResize, Qt::QueuedConnection);
}

void Globe3DWidget::applyQueuedResize() {
    resizeQueued = false;
    QResizeEvent resized(size(), sizeBeforeQueuedResize);
    QQuickWidget::resizeEvent(&resized);
    // Must come before the framing, which reads the field of view back from the model.
    updateFieldOfView();
    if (framedLocations.empty()) return;
    // Framing is run here for its fill only. It also overwrites yaw and pitch, so they are saved
    // and put back, and a globe the user has turned keeps facing the same way.
    const double keptYaw = yaw, keptPitch = pitch;
    frameLocations(framedLocations, framedMaxFill, false);
    yaw = keptYaw;
    pitch = GlobeView::clampPitch(keptPitch);
    model->setOrientation(yaw, pitch, false);
}

void Globe3DWidget::showEvent(QShowEvent* event) {
    QQuickWidget::showEvent(event);
    model->setShown(true);
    // Done on every show, since the globe may by now sit in a different window than before.
    window()->removeEventFilter(this);
    window()->installEventFilter(this);
    scheduleRepaint();
}

void Globe3DWidget::hideEvent(QHideEvent* event) {
    QQuickWidget::hideEvent(event);
    // The scene stays loaded, so a page that shows the globe again shows it at once; only its timers stop.
    model->setShown(false);
}
