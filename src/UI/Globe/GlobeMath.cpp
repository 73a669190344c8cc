/*
 * Converts between latitude and longitude in degrees and directions on the unit sphere, and
 * normalises longitudes. The narrowing to float happens last, so the trigonometry runs in double.
 */
#include "UI/Globe/GlobeMath.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace GlobeMath {

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

double degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

QVector3D latLonToUnitVector(double latitudeDegrees, double longitudeDegrees) {
    const double phi = radians(latitudeDegrees);
    const double lambda = radians(longitudeDegrees);
    return QVector3D(float(std::sin(lambda) * std::cos(phi)), float(std::sin(phi)),
                     float(std::cos(lambda) * std::cos(phi)));
}

double latitudeOf(const QVector3D& direction) {
    const QVector3D unit = direction.normalized();
    // Rounding in float can leave y just past 1, where asin would give NaN.
    return degrees(std::asin(std::clamp(double(unit.y()), -1.0, 1.0)));
}

double longitudeOf(const QVector3D& direction) {
    return wrapLongitude(degrees(std::atan2(double(direction.x()), double(direction.z()))));
}

double wrapLongitude(double degrees) {
    if (!std::isfinite(degrees)) return 0.0;
    // Both ends stay as they are, so 180 is not turned into -180.
    if (degrees >= -180.0 && degrees <= 180.0) return degrees;
    // Whole turns at once: a runaway yaw must not loop for ever.
    double wrapped = std::fmod(degrees + 180.0, 360.0);
    // fmod keeps the sign of its input: -190 gives -10, then 350, and the result is 170.
    if (wrapped < 0.0) wrapped += 360.0;
    return wrapped - 180.0;
}

}  // namespace GlobeMath
