/*
 * Does the geometry between a globe of radius 1 and the pixels of its view. Points are turned by
 * yaw and then pitch into view space, where a raised camera looks along -Z from a distance derived
 * from the fill. On top of this, one free function searches for an orientation and fill that show
 * a set of places, and the other keeps a grabbed point under a target.
 */
#include "UI/Globe/GlobeView.h"

#include <algorithm>
#include <cmath>

#include "UI/Globe/GlobeMath.h"

namespace {

constexpr double kMinimumFill = 0.7;
constexpr double kFallbackMaxFill = 0.85;
constexpr int kCentreIterations = 64;
constexpr int kFillBisections = 20;

QVector3D rotateX(const QVector3D& p, double degrees) {
    const double c = std::cos(GlobeMath::radians(degrees)), s = std::sin(GlobeMath::radians(degrees));
    return QVector3D(p.x(), float(p.y() * c - p.z() * s), float(p.y() * s + p.z() * c));
}

QVector3D rotateY(const QVector3D& p, double degrees) {
    const double c = std::cos(GlobeMath::radians(degrees)), s = std::sin(GlobeMath::radians(degrees));
    return QVector3D(float(p.x() * c + p.z() * s), p.y(), float(p.z() * c - p.x() * s));
}

// Approximates the centre of the smallest cap holding all points, starting from the first.
QVector3D capCentre(const std::vector<QVector3D>& points) {
    QVector3D centre = points.front();
    // Each round moves the centre toward the farthest point by a share that shrinks from 1/2 to
    // 1/65, so it settles instead of swinging between the outermost points.
    for (int i = 1; i <= kCentreIterations; ++i) {
        const QVector3D* farthest = &points.front();
        float smallest = QVector3D::dotProduct(*farthest, centre);
        for (const QVector3D& point : points) {
            const float dot = QVector3D::dotProduct(point, centre);
            if (dot < smallest) {
                smallest = dot;
                farthest = &point;
            }
        }
        const QVector3D moved = centre + (*farthest - centre) / float(i + 1);
        // Opposite points can cancel out, and a vector near zero has no usable direction: for two
        // antipodes the first step lands on the origin, and the first point stays the centre.
        if (moved.length() < 0.05f) break;
        centre = moved.normalized();
    }
    return centre;
}

}  // namespace

GlobeView::GlobeView(double width, double height, double fieldOfView, double horizontalFill)
    : width(width), height(height), fill(horizontalFill) {
    const double aspect = width > 0 ? height / width : 1.0;
    halfHeightTangent = std::tan(GlobeMath::radians(fieldOfView) / 2);
    halfWidthTangent = halfHeightTangent / aspect;
}

double GlobeView::fieldOfViewFor(double width, double height) {
    const double aspect = width > 0 ? height / width : 1.0;
    return std::clamp(60.0 * std::clamp(aspect, 0.8, 1.4), 50.0, 85.0);
}

double GlobeView::clampPitch(double pitch) { return std::clamp(pitch, -kPitchLimit, kPitchLimit); }

QVector3D GlobeView::rotateToView(const QVector3D& point, double yaw, double pitch) {
    return rotateX(rotateY(point, yaw), pitch);
}

QVector3D GlobeView::rotateToGlobe(const QVector3D& point, double yaw, double pitch) {
    return rotateY(rotateX(point, -pitch), -yaw);
}

// From distance d the rim of the sphere appears at an angle whose sine is 1/d. Setting that angle
// to the one that spans atFill of the half width gives d, so a larger fill brings the camera
// closer: with a tangent of 1, fill 1 gives about 1.41.
double GlobeView::cameraDistance(double atFill) const { return 1.0 / std::sin(std::atan(atFill * halfWidthTangent)); }

QVector3D GlobeView::screenToSphere(QPointF position) const {
    const double nx = width > 0 ? 2 * position.x() / width - 1 : 0.0;
    const double ny = height > 0 ? 1 - 2 * position.y() / height : 0.0;
    const QVector3D ray = QVector3D(float(halfWidthTangent * nx), float(halfHeightTangent * ny), -1.0f).normalized();
    const QVector3D origin(0, float(kCameraLift), float(cameraDistance(fill)));
    const double m = -QVector3D::dotProduct(ray, origin);
    const double discriminant = m * m - (origin.lengthSquared() - 1.0);
    // The smaller root is the near side of the sphere. A ray that misses uses its point closest to
    // the globe's centre, which the normalizing below pulls onto the sphere.
    const double along = discriminant >= 0 ? m - std::sqrt(discriminant) : m;
    return (origin + float(along) * ray).normalized();
}

std::optional<QPointF> GlobeView::project(double latitude, double longitude, double yaw, double pitch) const {
    const QVector3D p = rotateToView(GlobeMath::latLonToUnitVector(latitude, longitude), yaw, pitch);
    // A surface point is visible when its dot product with the camera position is at least 1; at
    // exactly 1 its tangent plane passes through the camera.
    if (cameraDistance(fill) * p.z() + kCameraLift * p.y() < 1.0) return std::nullopt;
    return projectPoint(GlobeMath::latLonToUnitVector(latitude, longitude), yaw, pitch);
}

std::optional<QPointF> GlobeView::projectPoint(const QVector3D& globePoint, double yaw, double pitch) const {
    if (width <= 0 || height <= 0) return std::nullopt;
    const QVector3D p = rotateToView(globePoint, yaw, pitch);
    const double depth = cameraDistance(fill) - p.z();
    return QPointF(width / 2 * (p.x() / depth / halfWidthTangent + 1),
                   height / 2 * (1 - (p.y() - kCameraLift) / depth / halfHeightTangent));
}

bool GlobeView::fitsAtFill(const std::vector<QVector3D>& viewPoints, double atFill) const {
    const double d = cameraDistance(atFill);
    return std::all_of(viewPoints.begin(), viewPoints.end(), [&](const QVector3D& p) {
        const double depth = d - p.z();
        // The limit of 1.08, above the 1 that mere visibility needs, keeps places away from the
        // rim; 0.85 and 0.75 leave margins at the sides and at top and bottom.
        return p.z() * d + kCameraLift * p.y() >= 1.08 && std::abs(p.x() / depth) <= 0.85 * halfWidthTangent &&
               std::abs((p.y() - kCameraLift) / depth) <= 0.75 * halfHeightTangent;
    });
}

std::optional<GlobeFraming> frameGlobePlaces(const std::vector<GlobePlace>& places, double maxFill,
                                             const GlobeView& view) {
    if (places.empty()) return std::nullopt;
    std::vector<QVector3D> points;
    points.reserve(places.size());
    for (const GlobePlace& place : places)
        points.push_back(GlobeMath::latLonToUnitVector(place.latitude, place.longitude));

    const QVector3D centre = capCentre(points);
    GlobeFraming framing;
    framing.orientation.yaw = -GlobeMath::longitudeOf(centre);
    // With the camera at height 0.5, the surface in the middle of the view lies at latitude 30.
    framing.orientation.pitch = GlobeView::clampPitch(GlobeMath::latitudeOf(centre) - 30.0);

    std::vector<QVector3D> viewPoints;
    viewPoints.reserve(points.size());
    for (const QVector3D& point : points)
        viewPoints.push_back(GlobeView::rotateToView(point, framing.orientation.yaw, framing.orientation.pitch));

    if (view.fitsAtFill(viewPoints, maxFill)) {
        framing.fill = maxFill;
        return framing;
    }
    if (!view.fitsAtFill(viewPoints, kMinimumFill)) {
        if (places.size() == 1) return std::nullopt;
        return frameGlobePlaces({places.front()}, std::min(maxFill, kFallbackMaxFill), view);
    }
    // The loop keeps fits at a value that passed the test and tooLarge at one that failed, so the
    // result is a tested fill. After 20 halvings the gap is about a millionth of the first.
    double fits = kMinimumFill, tooLarge = maxFill;
    for (int step = 0; step < kFillBisections; ++step) {
        const double middle = (fits + tooLarge) / 2;
        (view.fitsAtFill(viewPoints, middle) ? fits : tooLarge) = middle;
    }
    framing.fill = fits;
    return framing;
}

GlobeOrientation dragGlobeOrientation(const QVector3D& anchor, const QVector3D& target, double previousYaw) {
    // Turning by yaw moves the anchor along a ring of fixed height. The target's x is limited to
    // what this ring reaches, yaw takes the anchor there on the near half, and pitch then tilts it
    // to the target's height.
    const double ringRadius = std::sqrt(std::max(0.0, 1.0 - double(anchor.y()) * anchor.y()));
    const double cx = std::clamp(double(target.x()), -ringRadius, ringRadius);
    const double cz = std::sqrt(std::max(0.0, ringRadius * ringRadius - cx * cx));
    const double yaw = GlobeMath::degrees(std::atan2(cx, cz) - std::atan2(double(anchor.x()), double(anchor.z())));
    GlobeOrientation orientation;
    // Adds whole turns to land nearest the previous yaw: a computed -170 after 185 becomes 190, a
    // step of 5 degrees instead of a jump.
    orientation.yaw = yaw + 360.0 * std::round((previousYaw - yaw) / 360.0);
    orientation.pitch = GlobeView::clampPitch(
        GlobeMath::degrees(std::atan2(double(anchor.y()), cz) - std::atan2(double(target.y()), double(target.z()))));
    return orientation;
}
