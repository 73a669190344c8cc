/*
 * Turns places and traffic into the marker, arc and look records of a scene. Client mode draws at
 * most one route, while server mode draws a pin for each client and, when the server's own place
 * is known, ribbons from the clients to it. An arc and its look share a key and are kept apart, so
 * a change of rate alters only looks and leaves markers, arcs and signature equal. The builders
 * keep no state between calls; spreadClients() is a separate step, and buildServerScene() uses the
 * places as it gets them.
 */
#include "UI/Globe/GlobeSceneBuilder.h"

#include <QVector3D>
#include <algorithm>
#include <cmath>

#include "UI/Globe/GlobeMath.h"
#include "UI/Globe/GlobePinSizes.h"

namespace {

const QColor kUserPinColour(255, 59, 48);
const QColor kServerHouseColour(52, 199, 89);
const QColor kIdleClientColour = QColor::fromRgbF(0.55f, 0.55f, 0.55f);
const QColor kActiveClientColour = QColor::fromRgbF(0.42f, 0.80f, 0.95f);
const QColor kSelectedClientColour = QColor::fromRgbF(0.55f, 0.97f, 1.00f);

constexpr double kUserPinPixels = 26;
constexpr double kHousePixels = 20;
// Below this angle between user and server the house is moved aside.
constexpr double kTooCloseDegrees = 7;
// Half the side of the square, in degrees, that a placed pin keeps for itself.
constexpr double kOccupiedDegrees = 1.2;

QVariantMap routeLook(int routeState) {
    switch (routeState) {
        case RouteConnecting:
            return makeArcLookMap({0.20f, 0.70f, 1.05f}, {0.32f, 0.90f, 1.18f}, 0.65, 0, 0);
        case RouteAmber:
            return makeArcLookMap({1.00f, 0.85f, 0.25f}, {1.15f, 0.95f, 0.45f}, 0.75, 0, 0);
        case RouteFailed:
            return makeArcLookMap({1.00f, 0.25f, 0.20f}, {1.00f, 0.25f, 0.20f}, 0.95, 0, 0);
        // Covers RouteConnected and any number outside the enum.
        default:
            return makeArcLookMap({0.15f, 0.95f, 0.55f}, {0.28f, 1.15f, 0.68f}, 0.75, 0, 0);
    }
}

// The last matching entry wins. The pointer refers into the list, so it is valid only while the
// list lives unchanged; null means no match.
const MapLocation* lastWhere(const QList<MapLocation>& locations, bool isServer) {
    for (auto entry = locations.crbegin(); entry != locations.crend(); ++entry)
        if (entry->isServer == isServer) return &*entry;
    return nullptr;
}

double angleBetweenDegrees(GlobePlace a, GlobePlace b) {
    const float dot = QVector3D::dotProduct(GlobeMath::latLonToUnitVector(a.latitude, a.longitude),
                                            GlobeMath::latLonToUnitVector(b.latitude, b.longitude));
    // Rounding can lift the dot product of equal places just above 1, where acos would give NaN.
    return GlobeMath::degrees(std::acos(std::clamp(double(dot), -1.0, 1.0)));
}

bool occupiedNear(const std::vector<GlobePlace>& occupied, double latitude, double longitude) {
    return std::any_of(occupied.begin(), occupied.end(), [&](const GlobePlace& place) {
        return std::abs(place.latitude - latitude) < kOccupiedDegrees &&
               std::abs(place.longitude - longitude) < kOccupiedDegrees;
    });
}

// Traffic strength 0 .. 1 on a log scale: 1 at 100000 bytes per second.
double trafficLevel(double rate) {
    // NaN would pass through the clamp and reach the scene, so it counts as no traffic, as does
    // infinity.
    if (!std::isfinite(rate)) rate = 0;
    // The + 1 makes a rate of 0 give level 0. A rate of 999 gives log10(1000) / 5 = 0.6.
    return std::clamp(std::log10(std::max(rate, 0.0) + 1) / 5, 0.0, 1.0);
}

// One direction of traffic: the key suffix that tells its ribbon from the other, the side it runs
// on, and the client's field that holds its rate.
struct TrafficRibbon {
    const char* suffix;
    double sign;
    double GlobeClient::*rate;
    QVector3D colour;
};

const TrafficRibbon kTrafficRibbons[] = {
    {"/down", +1, &GlobeClient::rxRate, {0.25f, 0.72f, 1.00f}},
    {"/up", -1, &GlobeClient::txRate, {0.35f, 1.00f, 0.50f}},
};

}  // namespace

// 32-bit FNV-1a. It has no seed, so a client id gives the same number in every run, and the
// multiplication wraps by design.
quint32 fnv1aHash(const QByteArray& bytes) {
    quint32 hash = 2166136261u;
    for (const char byte : bytes) {
        // Where char is signed, a byte above 127 would otherwise spread its sign over the upper
        // bits and change the hash.
        hash ^= quint8(byte);
        hash *= 16777619u;
    }
    return hash;
}

GlobeScene buildClientScene(const QList<MapLocation>& locations, int routeState) {
    GlobeScene scene;
    const MapLocation* user = lastWhere(locations, false);
    const MapLocation* server = lastWhere(locations, true);
    if (user)
        scene.markers.append(
            makeMarkerMap("user", user->latitude, user->longitude, false, kUserPinColour, kUserPinPixels, 1));
    if (!server) return scene;

    GlobePlace shown{server->latitude, server->longitude};
    if (user) {
        const GlobePlace userPlace{user->latitude, user->longitude};
        const double angle = angleBetweenDegrees(userPlace, shown);
        // A house on top of the pin would hide it: move it sideways, away from the user.
        if (angle < kTooCloseDegrees) {
            // The closer the two are, the bigger the shift: 5 degrees apart moves the house by
            // 3.2, and the same place gives 6.2, cut to 6.
            const double offset = std::min(6.0, (kTooCloseDegrees - angle) * 0.6 + 2);
            // The wrapped difference picks the short way round: a server at -179 and a user at 179
            // differ by +2, so the house moves east. Equal longitudes also go east.
            const double sign = GlobeMath::wrapLongitude(shown.longitude - userPlace.longitude) < 0 ? -1.0 : 1.0;
            shown.longitude = GlobeMath::wrapLongitude(shown.longitude + sign * offset);
        }
    }
    scene.markers.append(
        makeMarkerMap("server", shown.latitude, shown.longitude, true, kServerHouseColour, kHousePixels, 1));
    if (user) {
        // The route ends at the shifted place, not the server's real one, so that it meets the
        // house.
        QVariantMap route = makeArcMap("route", {user->latitude, user->longitude}, shown, 1.4);
        route.insert("reveal", true);
        scene.arcs.append(route);
        scene.looks.insert("route", routeLook(routeState));
    }
    return scene;
}

QList<GlobeClient> spreadClients(QList<GlobeClient> clients, const GlobeOwnLocation& own) {
    // Earlier clients keep their spot and later ones give way, so a fixed order by id makes the
    // outcome independent of the input order.
    std::sort(clients.begin(), clients.end(), [](const GlobeClient& a, const GlobeClient& b) { return a.id < b.id; });
    std::vector<GlobePlace> occupied;
    if (own.valid) occupied.push_back({own.latitude, own.longitude});
    for (GlobeClient& client : clients) {
        if (occupiedNear(occupied, client.latitude, client.longitude)) {
            const quint32 hash = fnv1aHash(client.id.toUtf8());
            double latitude = client.latitude, longitude = client.longitude;
            // Tries a widening spiral round the client's own place: 60 degrees further each time,
            // with the radius growing from 1.6 to 8.64 degrees. The start angle comes from the id,
            // so it is stable for a client. If all twelve spots are taken, the last one stays.
            for (int i = 0; i < 12; ++i) {
                const double angle = GlobeMath::radians(60.0 * i + double(hash % 360));
                const double radius = (1 + 0.4 * i) * 1.6;
                // The limit keeps a moved pin off the poles, where longitude has no meaning.
                latitude = std::clamp(client.latitude + std::sin(angle) * radius, -89.0, 89.0);
                longitude = GlobeMath::wrapLongitude(client.longitude + std::cos(angle) * radius);
                if (!occupiedNear(occupied, latitude, longitude)) break;
            }
            client.latitude = latitude;
            client.longitude = longitude;
        }
        // The final place is recorded, moved or not, so that later clients keep clear of it.
        occupied.push_back({client.latitude, client.longitude});
    }
    return clients;
}

GlobeServerScene buildServerScene(const GlobeOwnLocation& own, const QList<GlobeClient>& clients,
                                  const QString& selectedId) {
    GlobeServerScene scene;
    // A selected id that is no longer among the clients counts as no selection, so nothing is
    // dimmed for it.
    scene.selectedPresent =
        std::any_of(clients.begin(), clients.end(), [&](const GlobeClient& client) { return client.id == selectedId; });

    scene.signature = own.valid ? QString("%1,%2").arg(own.latitude).arg(own.longitude) : QString("none");
    scene.signature += "|";
    if (scene.selectedPresent) scene.signature += selectedId;
    // Clients enter in list order, so the same clients in another order give another signature.
    for (const GlobeClient& client : clients)
        scene.signature += QString("|%1:%2:%3,%4")
                               .arg(client.id)
                               .arg(client.active ? 1 : 0)
                               .arg(client.latitude)
                               .arg(client.longitude);

    const GlobePlace ownPlace{own.latitude, own.longitude};
    if (own.valid) {
        scene.markers.append(
            makeMarkerMap("server", own.latitude, own.longitude, true, kServerHouseColour, kHousePixels, 1));
        scene.framing.push_back(ownPlace);
    }
    for (const GlobeClient& client : clients) {
        const bool selected = scene.selectedPresent && client.id == selectedId;
        const bool dimmed = scene.selectedPresent && !selected;
        // Idle comes first: a selected idle client stays grey and stands out only by its larger
        // pin.
        const QColor colour = !client.active ? kIdleClientColour
                              : selected     ? kSelectedClientColour
                                             : kActiveClientColour;
        scene.markers.append(makeMarkerMap(client.id, client.latitude, client.longitude, false, colour,
                                           selected ? kSelectedPinPixels : kClientPinPixels, dimmed ? 0.35 : 1));
        const GlobePlace clientPlace{client.latitude, client.longitude};
        // Idle clients do not influence the framing unless the server's own place is unknown; then
        // every client counts.
        if (client.active || !own.valid) scene.framing.push_back(clientPlace);
        // Without the server's place a ribbon has no end point, so the client gets a pin only.
        if (!own.valid) continue;

        const double strength = dimmed ? 0.3 : 1;
        if (!client.active) {
            QVariantMap idle = makeArcMap(client.id + "/idle", clientPlace, ownPlace, 0.8);
            idle.insert("liftScale", 0.5);
            idle.insert("settlesAtEnd", true);
            scene.arcs.append(idle);
            const QVector3D grey(0.55f, 0.55f, 0.55f);
            scene.looks.insert(client.id + "/idle", makeArcLookMap(grey, grey, 0.35 * strength, 0, 0));
            continue;
        }
        const double halfWidth = selected ? 1.4 : 1;
        for (const TrafficRibbon& ribbon : kTrafficRibbons) {
            const QString key = client.id + ribbon.suffix;
            QVariantMap arc = makeArcMap(key, clientPlace, ownPlace, halfWidth);
            // The opposite signs put the two ribbons one half width to either side of the shared
            // path, so they do not cover each other.
            arc.insert("lateralPixels", halfWidth * ribbon.sign);
            arc.insert("liftScale", 0.5);
            arc.insert("settlesAtEnd", true);
            arc.insert("flowDirection", ribbon.sign);
            scene.arcs.append(arc);
            const double level = trafficLevel(client.*ribbon.rate);
            const QVector3D colour = selected ? ribbon.colour * 1.15f : ribbon.colour;
            const double emphasis = selected ? 1.25 : 1;
            // Even at rate 0 an active client keeps alpha 0.5, flow 0.45 and speed 0.5. Level 0.6
            // gives 0.8, 0.78 and 2.3, before selection or dimming scales the alpha.
            scene.looks.insert(key, makeArcLookMap(colour, colour, (0.5 * level + 0.5) * emphasis * strength,
                                                   0.55 * level + 0.45, 3 * level + 0.5));
        }
    }
    return scene;
}
