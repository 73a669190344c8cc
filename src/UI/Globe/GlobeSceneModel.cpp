/*
 * Stores the scene's values and signals real changes. Each setter compares first, then stores,
 * then emits, so a handler that reads the property back gets the new value.
 */
#include "UI/Globe/GlobeSceneModel.h"

#include <QtGlobal>

GlobeSceneModel::GlobeSceneModel(QObject* parent) : QObject(parent) {}

void GlobeSceneModel::setMarkers(const QVariantList& markers) {
    if (markers == markerList) return;
    markerList = markers;
    emit markersChanged();
}

void GlobeSceneModel::setArcs(const QVariantList& arcs) {
    if (arcs == arcList) return;
    arcList = arcs;
    emit arcsChanged();
}

void GlobeSceneModel::setArcLooks(const QVariantMap& arcLooks) {
    // The test for shared data is a cheap pointer comparison that spares the deep one when the
    // same map comes back.
    if (arcLooks.isSharedWith(looks) || arcLooks == looks) return;
    looks = arcLooks;
    emit arcLooksChanged();
}

void GlobeSceneModel::setDarkMode(bool darkMode) {
    if (darkMode == dark) return;
    dark = darkMode;
    emit darkModeChanged();
}

void GlobeSceneModel::setShown(bool shown) {
    if (shown == onScreen) return;
    onScreen = shown;
    emit shownChanged();
}

void GlobeSceneModel::setRevealsRoutes(bool revealsRoutes) {
    if (revealsRoutes == reveals) return;
    reveals = revealsRoutes;
    emit revealsRoutesChanged();
}

void GlobeSceneModel::setHorizontalFill(double horizontalFill) {
    // The tolerance is relative, so tiny rounding differences are dropped; against 0 only an exact
    // 0 counts as equal.
    if (qFuzzyCompare(fill, horizontalFill)) return;
    fill = horizontalFill;
    emit horizontalFillChanged();
}

void GlobeSceneModel::setFieldOfView(double fieldOfView) {
    if (qFuzzyCompare(verticalFieldOfView, fieldOfView)) return;
    verticalFieldOfView = fieldOfView;
    emit fieldOfViewChanged();
}

void GlobeSceneModel::setOrientation(double yaw, double pitch, bool animatedChange) {
    if (qFuzzyCompare(yaw, yawDegrees) && qFuzzyCompare(pitch, pitchDegrees) && animatedChange == animated) return;
    if (animatedChange != animated) {
        animated = animatedChange;
        emit orientationAnimatedChanged();
    }
    yawDegrees = yaw;
    pitchDegrees = pitch;
    // Sent once, after both angles are stored, so a handler never sees a new yaw with an old
    // pitch. It also follows when only the flag changed.
    emit orientationChanged();
}
