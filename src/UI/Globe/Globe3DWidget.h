#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QPointF>
#include <QQuickWidget>
#include <QString>
#include <QVector3D>
#include <optional>
#include <vector>

#include "UI/Globe/GlobeRecords.h"
#include "UI/Globe/GlobeSpin.h"
#include "UI/Globe/GlobeView.h"

class GlobeSceneModel;
class QTimer;

// The 3D globe. Client mode shows the user's place, the server's house and the route between them;
// server mode shows the server's house and its clients with their traffic, and reports clicks on pins.
// A hidden globe keeps its scene and graphics and only stops its timers, so a page that shows it again shows
// it at once.
class Globe3DWidget : public QQuickWidget {
    Q_OBJECT

public:
    explicit Globe3DWidget(QWidget* parent = nullptr);
    ~Globe3DWidget() override;

    GlobeSceneModel* sceneModel() const { return model; }
    // No preferred size: the scene is sized to the view, so the view's own hint would be the size it last had,
    // and a page laid out by it would grow its window round after round. The globe takes the room it is left.
    QSize sizeHint() const override { return QWidget::sizeHint(); }

    void loadScene();
    void updateDarkMode();
    void updateFieldOfView();

    void addLocation(const MapLocation& location);
    void setLocation(int index, const MapLocation& location);
    void clearLocations();
    void setRouteState(int state);
    void frameClientScene(bool animated);
    // Builds the client changes made so far now instead of in the next event-loop pass, which a first frame can
    // precede by seconds; without revealNewRoutes new routes are drawn whole at once.
    void buildPendingScene(bool revealNewRoutes);
    // Back to what a new globe shows: no places, routes or clients, facing yaw 0 and pitch 0 at the default fill,
    // not spinning.
    void showBareGlobe();

    void setServerScene(const GlobeOwnLocation& own, const QList<GlobeClient>& clients, const QString& selectedId);

    void frameLocations(const std::vector<GlobePlace>& places, double maxFill, bool animated);
    void centerOn(double longitude, double latitude, bool animated);
    void setOrientation(double yaw, double pitch, bool animated);
    void setYaw(double yaw);
    void setPitch(double pitch);
    void stopSpin();

    QVector3D screenToSphere(QPointF position) const;
    void rotateAnchorTo(const QVector3D& anchor, QPointF position);
    std::optional<QPointF> projectToWidget(double latitude, double longitude) const;
    QString clientAt(QPointF position) const;
    void scheduleRepaint();

signals:
    void verticalScrollNeeded(int maxScroll);
    void clientClicked(QString clientId);
    void backgroundClicked();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private slots:
    void onSpinTick();

private:
    void scheduleRebuild();
    void rebuildClientScene(bool revealNewRoutes);
    void rebuildServerScene();
    void applyOrientation(bool animated);
    GlobeView currentView() const;
    void applyQueuedResize();

    GlobeSceneModel* model = nullptr;
    QList<MapLocation> locations;
    int routeState = 1;
    bool rebuildPending = false;
    bool serverSceneActive = false;
    GlobeOwnLocation ownLocation;
    QList<GlobeClient> clients;
    QString selectedClientId;
    QString sceneSignature;
    std::vector<GlobePlace> framedLocations;
    double framedMaxFill = 0;
    double yaw = 0;
    double pitch = 0;
    bool pressed = false;
    bool dragging = false;
    QPointF pressPosition;
    QVector3D anchor;
    GlobeSpin spin;
    qint64 lastMoveMs = 0;
    QTimer* spinTimer = nullptr;
    QElapsedTimer moveClock;
    bool sceneLoaded = false;
    bool resizeQueued = false;
    QSize sizeBeforeQueuedResize;
};
