/*
 * Packs typed values into the string-keyed maps that the scene model passes to QML, so the key
 * names here are a contract with the scene.
 */
#include "UI/Globe/GlobeRecords.h"

#include "UI/Globe/GlobeMath.h"

// Longitude is wrapped here, so callers may pass one beyond 180 degrees.
QVariantMap makeMarkerMap(const QString& key, double latitude, double longitude, bool isHouse, const QColor& colour,
                          double pixels, double opacity) {
    return {{"key", key},         {"latitude", latitude}, {"longitude", GlobeMath::wrapLongitude(longitude)},
            {"isHouse", isHouse}, {"color", colour},      {"pixels", pixels},
            {"opacity", opacity}};
}

// Sets every field to a neutral default. Callers overwrite single entries with insert(), as the
// server scene does for its lift and flow.
QVariantMap makeArcMap(const QString& key, GlobePlace start, GlobePlace end, double halfWidthPixels) {
    return {{"key", key},
            {"startLatitude", start.latitude},
            {"startLongitude", start.longitude},
            {"endLatitude", end.latitude},
            {"endLongitude", end.longitude},
            {"halfWidthPixels", halfWidthPixels},
            {"lateralPixels", 0.0},
            {"liftScale", 1.0},
            {"settlesAtEnd", false},
            {"flowDirection", 0.0},
            {"reveal", false}};
}

QVariantMap makeArcLookMap(const QVector3D& colorA, const QVector3D& colorB, double alpha, double flow, double speed) {
    return {{"colorA", colorA}, {"colorB", colorB}, {"alpha", alpha}, {"flow", flow}, {"speed", speed}};
}
