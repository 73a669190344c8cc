#pragma once

#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <vector>

#include "UI/Globe/GlobeRecords.h"

// What goes into the scene model for the two scenes: a client's route to its server, and a server's
// clients with their traffic ribbons.
struct GlobeScene {
    QVariantList markers;
    QVariantList arcs;
    QVariantMap looks;
};

struct GlobeServerScene : GlobeScene {
    QString signature;                // changes when places, activity or the selection change, not rates
    std::vector<GlobePlace> framing;  // own place first
    bool selectedPresent = false;
};

enum GlobeRouteState { RouteConnecting = 0, RouteConnected = 1, RouteAmber = 2, RouteFailed = 3 };

// Only the user's place (a pin) and the server's (a house) are drawn; a missing user draws no route.
GlobeScene buildClientScene(const QList<MapLocation>& locations, int routeState);

// Moves clients that lie on top of another client or the server to a free spot nearby, the same spot
// whatever the input order.
QList<GlobeClient> spreadClients(QList<GlobeClient> clients, const GlobeOwnLocation& own);

GlobeServerScene buildServerScene(const GlobeOwnLocation& own, const QList<GlobeClient>& clients,
                                  const QString& selectedId);

quint32 fnv1aHash(const QByteArray& bytes);
