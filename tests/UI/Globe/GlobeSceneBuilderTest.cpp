/*
 * Checks the scene data computed from plain lists of places and clients, with no rendering. The
 * builders return markers and arcs as lists of variant maps, and keep the changeable colours,
 * alphas and speeds in a separate looks map under the arc's key. The client scene joins one user
 * and one server by a route, while the server scene ties its clients to the server's own place and
 * adds framing points and a signature. Spreading overlapping clients is a function of its own,
 * which returns the same kind of client records that the server scene takes.
 */
#include <gtest/gtest.h>

#include <QVector3D>
#include <cmath>

#include "UI/Globe/GlobeSceneBuilder.h"

namespace {

// MapLocation holds the longitude before the latitude, while these helpers take the latitude
// first, like the client records below.
MapLocation user(double latitude, double longitude) { return {longitude, latitude, "You", Qt::blue, 0, false}; }
MapLocation server(double latitude, double longitude) { return {longitude, latitude, "Home", Qt::green, 1, true}; }

QVariantMap markerWithKey(const QVariantList& markers, const QString& key) {
    for (const QVariant& marker : markers)
        if (marker.toMap().value("key") == key) return marker.toMap();
    // An absent key gives an empty map, whose values read as 0 or an invalid colour, so a missing
    // marker surfaces as a failed comparison wherever something else is expected.
    return {};
}

// With the default arguments a client is active but carries no traffic.
GlobeClient client(const QString& id, double latitude, double longitude, bool active = true, double rx = 0,
                   double tx = 0) {
    return {id, latitude, longitude, active, rx, tx};
}

}  // namespace

TEST(GlobeClientSceneTest, ServerAloneIsAHouseWithoutRoute) {
    const GlobeScene scene = buildClientScene({server(52.5, 13.4)}, RouteConnected);
    ASSERT_EQ(scene.markers.size(), 1);
    EXPECT_TRUE(scene.markers[0].toMap().value("isHouse").toBool());
    EXPECT_DOUBLE_EQ(scene.markers[0].toMap().value("longitude").toDouble(), 13.4);
    // A route needs both ends, and a look without its arc would be left over, so both stay empty.
    EXPECT_TRUE(scene.arcs.isEmpty());
    EXPECT_TRUE(scene.looks.isEmpty());
    EXPECT_TRUE(buildClientScene({}, RouteConnected).markers.isEmpty());
}

TEST(GlobeClientSceneTest, RouteRunsFromTheUserToTheServerAndReveals) {
    const GlobeScene scene = buildClientScene({user(1, 1), user(40.7, -74.0), server(52.5, 13.4)}, RouteConnecting);
    ASSERT_EQ(scene.markers.size(), 2);
    const QVariantMap pin = markerWithKey(scene.markers, "user");
    EXPECT_DOUBLE_EQ(pin.value("latitude").toDouble(), 40.7) << "the last user entry counts";
    // The pin has a red of its own; the blue in the location record is not used for it.
    EXPECT_EQ(pin.value("color").value<QColor>(), QColor(255, 59, 48));
    EXPECT_EQ(pin.value("pixels").toDouble(), 26);
    EXPECT_EQ(markerWithKey(scene.markers, "server").value("color").value<QColor>(), QColor(52, 199, 89));
    ASSERT_EQ(scene.arcs.size(), 1);
    const QVariantMap route = scene.arcs[0].toMap();
    EXPECT_EQ(route.value("key"), "route");
    EXPECT_DOUBLE_EQ(route.value("startLongitude").toDouble(), -74.0);
    EXPECT_DOUBLE_EQ(route.value("endLatitude").toDouble(), 52.5);
    EXPECT_EQ(route.value("halfWidthPixels").toDouble(), 1.4);
    EXPECT_TRUE(route.value("reveal").toBool());
}

TEST(GlobeClientSceneTest, RouteLookFollowsTheState) {
    struct Case {
        int state;
        QVector3D colorA;
        double alpha;
    };
    // The last row is a state outside the named ones: it gets the same look as RouteConnected.
    const Case cases[] = {{RouteConnecting, {0.20f, 0.70f, 1.05f}, 0.65},
                          {RouteConnected, {0.15f, 0.95f, 0.55f}, 0.75},
                          {RouteAmber, {1.00f, 0.85f, 0.25f}, 0.75},
                          {RouteFailed, {1.00f, 0.25f, 0.20f}, 0.95},
                          {7, {0.15f, 0.95f, 0.55f}, 0.75}};
    const QList<MapLocation> places{user(40.7, -74.0), server(52.5, 13.4)};
    // Arcs built once for RouteConnecting serve as the reference for each state.
    const QVariantList arcs = buildClientScene(places, RouteConnecting).arcs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        const GlobeScene scene = buildClientScene(places, c.state);
        const QVariantMap look = scene.looks.value("route").toMap();
        EXPECT_EQ(look.value("colorA").value<QVector3D>(), c.colorA);
        EXPECT_DOUBLE_EQ(look.value("alpha").toDouble(), c.alpha);
        EXPECT_EQ(look.value("flow").toDouble(), 0);
        EXPECT_EQ(scene.arcs, arcs) << "a state change touches only the look";
    }
}

TEST(GlobeClientSceneTest, HouseMovesAwayFromANearbyUser) {
    struct Case {
        double userLongitude, serverLongitude, shownLongitude;
    };
    // The shift is (7 - distance) * 0.6 + 2 degrees. For the same place that would be 6.2, but the
    // house moves by 6. Across the seam the distance is 2, so the shift is 5; the direction must
    // come from the wrapped difference, since plain subtraction gives -358 and would send the
    // house west, towards the user.
    const Case cases[] = {
        {10, 13, 13 + 4.4},       // 3 degrees apart: offset (7 - 3) * 0.6 + 2, east of the user
        {13, 10, 10 - 4.4},       // the user to the east: the house goes west
        {10, 10, 16},             // the same place: 6 degrees east
        {179, -179, -179 + 5.0},  // across the seam the house still goes away from the user
        {0, 30, 30},              // far enough apart: the house stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.userLongitude << " " << c.serverLongitude);
        const GlobeScene scene = buildClientScene({user(0, c.userLongitude), server(0, c.serverLongitude)}, 1);
        EXPECT_NEAR(markerWithKey(scene.markers, "server").value("longitude").toDouble(), c.shownLongitude, 1e-3);
        // The route has to end at the shifted house, not at the server's real place, or it would
        // miss the marker.
        EXPECT_NEAR(scene.arcs[0].toMap().value("endLongitude").toDouble(), c.shownLongitude, 1e-3);
    }
}

TEST(GlobeSpreadClientsTest, ClientsOnTopOfEachOtherAreSpreadTheSameWayWhateverTheOrder) {
    const GlobeOwnLocation nowhere;
    // The ids come in reverse order on purpose: the result is sorted by id, so index 0 is "a".
    const QList<GlobeClient> spread = spreadClients({client("b", 10, 20), client("a", 10, 20)}, nowhere);
    ASSERT_EQ(spread.size(), 2);
    EXPECT_EQ(spread[0].id, "a");
    EXPECT_EQ(spread[0].latitude, 10) << "the smaller id keeps the place";
    // The direction depends on the id alone, through its hash taken as whole degrees, so a client
    // does not jump when the list arrives in another order. The step is 1.6 degrees, applied to
    // latitude and longitude without correcting for the latitude.
    const double turn = double((fnv1aHash("b") % 360)) * M_PI / 180;
    EXPECT_NEAR(spread[1].latitude, 10 + std::sin(turn) * 1.6, 1e-9);
    EXPECT_NEAR(spread[1].longitude, 20 + std::cos(turn) * 1.6, 1e-9);
    const QList<GlobeClient> reversed = spreadClients({client("a", 10, 20), client("b", 10, 20)}, nowhere);
    EXPECT_EQ(reversed[1].latitude, spread[1].latitude);

    // The server's own place counts as taken.
    const QList<GlobeClient> atServer = spreadClients({client("a", 10, 20)}, {10.5, 20.5, true});
    // Half a degree away on both axes is still too close, so clients need not coincide exactly to
    // be moved. One coordinate may stay as it was; only both together would mean no move.
    EXPECT_FALSE(atServer[0].latitude == 10 && atServer[0].longitude == 20);
    // Candidates near the pole stay within 89 degrees.
    const QList<GlobeClient> polar = spreadClients({client("a", 89.5, 0), client("b", 89.5, 0)}, nowhere);
    // Index 1 is "b", the one that has to move; the limit is checked on the moved client.
    EXPECT_LE(polar[1].latitude, 89);
}

TEST(GlobeSpreadClientsTest, FnvHashIsTheStandardOne) {
    // Spreading takes its directions from this hash, so another hash function would move clients
    // to different spots.
    EXPECT_EQ(fnv1aHash(""), 2166136261u);
    EXPECT_EQ(fnv1aHash("a"), 0xe40c292cu);
    EXPECT_EQ(fnv1aHash("foobar"), 0xbf9cf968u);
}

TEST(GlobeServerSceneTest, IdleAndActiveClientsGetTheirRibbons) {
    const GlobeOwnLocation own{52.5, 13.4, true};
    const GlobeServerScene scene =
        buildServerScene(own, {client("idle", 40, -74, false), client("busy", -33.9, 151.2, true, 1e6, 0)}, {});
    ASSERT_EQ(scene.markers.size(), 3);
    EXPECT_TRUE(markerWithKey(scene.markers, "server").value("isHouse").toBool());
    EXPECT_EQ(markerWithKey(scene.markers, "idle").value("color").value<QColor>(),
              QColor::fromRgbF(0.55f, 0.55f, 0.55f));
    EXPECT_EQ(markerWithKey(scene.markers, "busy").value("color").value<QColor>(),
              QColor::fromRgbF(0.42f, 0.80f, 0.95f));

    QStringList keys;
    for (const QVariant& arc : scene.arcs) keys << arc.toMap().value("key").toString();
    // An idle client has one ribbon and an active one a pair, in client order with down before up.
    // The indices used below depend on this order.
    EXPECT_EQ(keys, QStringList({"idle/idle", "busy/down", "busy/up"}));
    const QVariantMap down = scene.arcs[1].toMap(), up = scene.arcs[2].toMap();
    // The direction of the traffic lies in the sign of the flow, not in swapped ends: the path
    // itself runs from the client to the server. The lateral pixel keeps the up ribbon off the
    // shared centre line.
    EXPECT_EQ(down.value("flowDirection").toDouble(), 1);
    EXPECT_EQ(up.value("flowDirection").toDouble(), -1);
    EXPECT_EQ(up.value("lateralPixels").toDouble(), -1);
    EXPECT_TRUE(down.value("settlesAtEnd").toBool());
    EXPECT_DOUBLE_EQ(down.value("endLatitude").toDouble(), 52.5) << "ribbons end at the server";
    EXPECT_DOUBLE_EQ(scene.looks.value("idle/idle").toMap().value("alpha").toDouble(), 0.35);

    // Only active clients are framed with the server, the server first.
    ASSERT_EQ(scene.framing.size(), 2u);
    EXPECT_DOUBLE_EQ(scene.framing[0].latitude, 52.5);
    EXPECT_DOUBLE_EQ(scene.framing[1].latitude, -33.9);
}

TEST(GlobeServerSceneTest, TrafficLooksFollowTheRate) {
    struct Case {
        double rate, alpha, flow, speed;
    };
    // The rate is turned into a level, log10(1 + rate) / 5, held between 0 and 1. For 999 that is
    // 3 / 5 = 0.6, giving alpha 0.5 + 0.5 * 0.6 = 0.8 and speed 0.5 + 3 * 0.6 = 2.3. 99999 just
    // reaches level 1, and 1e6 is capped there. A negative rate or NaN counts as 0; NaN needs care
    // because it is neither below nor above a bound and would slip through a plain clamp.
    const Case cases[] = {{0, 0.5, 0.45, 0.5},
                          {1e6, 1.0, 1.0, 3.5},
                          {999, 0.8, 0.55 * 0.6 + 0.45, 2.3},
                          {99999, 0.5 * std::log10(1e5) / 5 + 0.5, 0.55 + 0.45, 3.5},
                          {-5, 0.5, 0.45, 0.5},
                          {std::nan(""), 0.5, 0.45, 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const GlobeServerScene scene = buildServerScene({0, 0, true}, {client("c", 30, 30, true, c.rate, 0)}, {});
        const QVariantMap look = scene.looks.value("c/down").toMap();
        EXPECT_NEAR(look.value("alpha").toDouble(), c.alpha, 1e-9);
        EXPECT_NEAR(look.value("flow").toDouble(), c.flow, 1e-9);
        EXPECT_NEAR(look.value("speed").toDouble(), c.speed, 1e-9);
        EXPECT_EQ(look.value("colorA").value<QVector3D>(), QVector3D(0.25f, 0.72f, 1.00f));
    }
}

TEST(GlobeServerSceneTest, SelectionEnlargesOneAndDimsTheRest) {
    const GlobeOwnLocation own{52.5, 13.4, true};
    // At 1e6 both ways the traffic level is at its cap, so the unselected alpha is 1.0 and the
    // factors below show directly: 1.25 for the selected client, 0.3 for the others. The idle
    // client starts from 0.35.
    const QList<GlobeClient> clients{client("a", 40, -74, true, 1e6, 1e6), client("b", -33.9, 151.2, true, 1e6, 1e6),
                                     client("c", 35, 139, false)};
    const GlobeServerScene scene = buildServerScene(own, clients, "b");
    EXPECT_TRUE(scene.selectedPresent);
    const QVariantMap selected = markerWithKey(scene.markers, "b");
    EXPECT_EQ(selected.value("pixels").toDouble(), 32);
    EXPECT_EQ(selected.value("color").value<QColor>(), QColor::fromRgbF(0.55f, 0.97f, 1.00f));
    EXPECT_EQ(markerWithKey(scene.markers, "a").value("opacity").toDouble(), 0.35);
    // Dimming applies to the other clients, not to the server.
    EXPECT_EQ(markerWithKey(scene.markers, "server").value("opacity").toDouble(), 1);
    // The selected alpha goes above 1 and is not clamped here.
    EXPECT_NEAR(scene.looks.value("b/down").toMap().value("alpha").toDouble(), 1.25, 1e-9);
    EXPECT_EQ(scene.looks.value("b/down").toMap().value("colorA").value<QVector3D>(),
              QVector3D(0.25f, 0.72f, 1.00f) * 1.15f);
    EXPECT_NEAR(scene.looks.value("a/down").toMap().value("alpha").toDouble(), 0.3, 1e-9);
    EXPECT_NEAR(scene.looks.value("c/idle").toMap().value("alpha").toDouble(), 0.35 * 0.3, 1e-9);
    for (const QVariant& arc : scene.arcs) {
        // The slash belongs to the prefix, so that an id merely beginning with b would not match.
        if (arc.toMap().value("key").toString().startsWith("b/")) {
            EXPECT_EQ(arc.toMap().value("halfWidthPixels").toDouble(), 1.4);
        }
    }

    // An id that is not among the clients selects nothing.
    EXPECT_FALSE(buildServerScene(own, clients, "gone").selectedPresent);
    // If an unknown id still dimmed the others, a selected client that disappears would leave the
    // whole scene faint.
    EXPECT_EQ(markerWithKey(buildServerScene(own, clients, "gone").markers, "a").value("opacity").toDouble(), 1);
}

TEST(GlobeServerSceneTest, SignatureIgnoresRatesButNotPlacesActivityOrSelection) {
    const GlobeOwnLocation own{52.5, 13.4, true};
    const QString base = buildServerScene(own, {client("a", 40, -74, true, 10, 10)}, {}).signature;
    // The parts are the server's place, the selected id (empty here) and, for each client, a bar
    // followed by id, activity flag and place. Rates are left out, so traffic alone does not make
    // the scene count as a different one.
    EXPECT_EQ(base, "52.5,13.4||a:1:40,-74");
    EXPECT_EQ(buildServerScene(own, {client("a", 40, -74, true, 9e5, 1)}, {}).signature, base);
    EXPECT_NE(buildServerScene(own, {client("a", 40, -73, true)}, {}).signature, base);
    EXPECT_NE(buildServerScene(own, {client("a", 40, -74, false)}, {}).signature, base);
    EXPECT_NE(buildServerScene(own, {client("a", 40, -74, true)}, "a").signature, base);
    // Without an own place the first part is "none". The id "x" matches no client and is therefore
    // left out, so a stale selection does not alter the signature.
    EXPECT_EQ(buildServerScene({}, {}, "x").signature, "none|");
}

TEST(GlobeServerSceneTest, WithoutOwnPlaceEveryClientIsFramedAndNoRibbonDrawn) {
    const GlobeServerScene scene =
        buildServerScene({}, {client("a", 40, -74, false), client("b", -33.9, 151.2, true, 5, 5)}, {});
    // There is no house among the markers, as the default own location is not valid, and a ribbon
    // would have no end to run to.
    EXPECT_EQ(scene.markers.size(), 2);
    EXPECT_TRUE(scene.arcs.isEmpty());
    // The idle client is framed too, unlike when the server's place is known.
    EXPECT_EQ(scene.framing.size(), 2u);
}
