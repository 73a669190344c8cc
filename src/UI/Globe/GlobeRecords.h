#pragma once

#include <QColor>
#include <QString>
#include <QVariantMap>
#include <QVector3D>

// One client-mode place; the 2D map takes the same record.
struct MapLocation {
    double longitude = 0;
    double latitude = 0;
    QString label;
    QColor color;
    int markerStyle = 0;  // 1: a house on the 2D map, else a pin
    bool isServer = false;
};

// The server's own place in server mode.
struct GlobeOwnLocation {
    double latitude = 0;
    double longitude = 0;
    bool valid = false;
};

// One client of a server, with its traffic in bytes per second.
struct GlobeClient {
    QString id;
    double latitude = 0;
    double longitude = 0;
    bool active = false;
    double rxRate = 0;
    double txRate = 0;
};

struct GlobePlace {
    double latitude = 0;
    double longitude = 0;
};

// The scene's record formats: a marker, a ribbon and a ribbon's look.
QVariantMap makeMarkerMap(const QString& key, double latitude, double longitude, bool isHouse, const QColor& colour,
                          double pixels, double opacity);
QVariantMap makeArcMap(const QString& key, GlobePlace start, GlobePlace end, double halfWidthPixels);
QVariantMap makeArcLookMap(const QVector3D& colorA, const QVector3D& colorB, double alpha, double flow, double speed);
