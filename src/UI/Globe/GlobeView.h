#pragma once

#include <QPointF>
#include <QVector3D>
#include <optional>
#include <vector>

#include "UI/Globe/GlobeRecords.h"

// The camera of the globe scene as framing, dragging and picking see it: the view's size, vertical
// field of view and horizontal fill; the camera at (0, cameraLift, d(fill)) in unit-sphere space looking
// down -Z, the globe turned by R_x(pitch) * R_y(yaw).
class GlobeView {
public:
    static constexpr double kPitchLimit = 60.0;
    static constexpr double kCameraLift = 0.5;

    GlobeView(double width, double height, double fieldOfView, double horizontalFill);

    // The field of view the widget asks for at a size: wider views get a narrower angle.
    static double fieldOfViewFor(double width, double height);
    static double clampPitch(double pitch);
    static QVector3D rotateToView(const QVector3D& point, double yaw, double pitch);
    // The inverse turn: a view-space point back onto the unrotated globe.
    static QVector3D rotateToGlobe(const QVector3D& point, double yaw, double pitch);

    double verticalTangent() const { return halfHeightTangent; }
    double horizontalTangent() const { return halfWidthTangent; }
    double cameraDistance(double fill) const;

    // The unit-sphere point, in view space, under a position; beyond the rim, the rim.
    QVector3D screenToSphere(QPointF position) const;
    // Where a place shows in the view, or nothing when it is on the far side or the view has no area.
    std::optional<QPointF> project(double latitude, double longitude, double yaw, double pitch) const;
    // Where a point of the unrotated globe's space (a surface point, or one above it) shows in the view;
    // nothing when the view has no area.
    std::optional<QPointF> projectPoint(const QVector3D& globePoint, double yaw, double pitch) const;
    bool fitsAtFill(const std::vector<QVector3D>& viewPoints, double fill) const;

private:
    double width;
    double height;
    double fill;
    double halfHeightTangent;
    double halfWidthTangent;
};

struct GlobeOrientation {
    double yaw = 0;
    double pitch = 0;
};

struct GlobeFraming {
    GlobeOrientation orientation;
    double fill = 0;
};

// Chooses yaw, pitch and fill that show all places (the first one is the anchor of the search and the
// one kept when they cannot be shown together); nothing when not even the first place fits.
std::optional<GlobeFraming> frameGlobePlaces(const std::vector<GlobePlace>& places, double maxFill,
                                             const GlobeView& view);

// The orientation that puts the globe point `anchor` (unrotated) under the view point `target`,
// keeping the yaw continuous with `previousYaw`.
GlobeOrientation dragGlobeOrientation(const QVector3D& anchor, const QVector3D& target, double previousYaw);
