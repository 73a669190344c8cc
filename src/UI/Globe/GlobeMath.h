#pragma once

#include <QVector3D>

// Unit-sphere space shared by the globe's meshes, framing and picking: radius 1, +Y the north pole,
// latitude 0 / longitude 0 on +Z, longitude +90 on +X.
namespace GlobeMath {

QVector3D latLonToUnitVector(double latitudeDegrees, double longitudeDegrees);

// Latitude and longitude, in degrees, of a direction (need not be unit length).
double latitudeOf(const QVector3D& direction);
double longitudeOf(const QVector3D& direction);

// Brings a longitude into -180 .. 180 by whole turns.
double wrapLongitude(double degrees);

double radians(double degrees);
double degrees(double radians);

}  // namespace GlobeMath
