/*
 * Builds the picture cases for the globe and the flat map. Each case holds a function that makes a
 * new widget, fills it with fixed places, frames the scene and returns it; nothing is built until
 * that function runs. The client cases share one builder and differ only in route state, while the
 * others set up their scene in place. The map cases give no settling time and so use the default
 * of 300 ms.
 */
#include "GlobeScreenshots.h"

#include "UI/Globe/Globe3DWidget.h"
#include "UI/Globe/WorldMapWidget.h"

namespace {

constexpr int kGlobeWidth = 900;
constexpr int kGlobeHeight = 600;

// Longitude comes first here, then latitude.
const MapLocation kUser{-74.0, 40.71, "You", QColor(52, 120, 246), 0, false};
const MapLocation kServer{13.40, 52.52, "Home", QColor(52, 199, 89), 1, true};

Globe3DWidget* sizedGlobe() {
    auto* globe = new Globe3DWidget;
    globe->resize(kGlobeWidth, kGlobeHeight);
    return globe;
}

// The state is captured by value, since the maker runs after this function has returned. The
// callers below pass 0 for connecting, 1 for connected and 3 for failed.
ScreenshotCase clientCase(const QString& state, int routeState) {
    return {"globe", state,
            [routeState] {
                Globe3DWidget* globe = sizedGlobe();
                globe->addLocation(kUser);
                globe->addLocation(kServer);
                globe->setRouteState(routeState);
                globe->frameClientScene(false);
                return globe;
            },
            kGlobeSettleMs};
}

}  // namespace

ScreenshotCases globeScreenshots() {
    return {
        {"globe", "bare", [] { return sizedGlobe(); }, kGlobeSettleMs},
        clientCase("client-connecting", 0),
        clientCase("client-connected", 1),
        clientCase("client-failed", 3),
        {"globe", "client-server-only",
         [] {
             // With no user placed, the framing has a single point to work from.
             Globe3DWidget* globe = sizedGlobe();
             globe->addLocation(kServer);
             globe->frameClientScene(false);
             return globe;
         },
         kGlobeSettleMs},
        {"globe", "server-one-selected",
         [] {
             Globe3DWidget* globe = sizedGlobe();
             // Latitude comes first here, the reverse of kServer's own initializer, so its fields
             // are passed by name.
             globe->setServerScene({kServer.latitude, kServer.longitude, true},
                                   {{"lisbon", 38.72, -9.14, true, 2e5, 4e4},
                                    {"oslo", 59.91, 10.75, true, 5e3, 1e3},
                                    {"rome", 41.90, 12.50, false, 0, 0}},
                                   "lisbon");
             return globe;
         },
         kGlobeSettleMs},
        {"worldmap", "client-route",
         [] {
             auto* map = new WorldMapWidget;
             map->resize(kGlobeWidth, kGlobeHeight / 2);
             map->addLocation(kUser);
             map->addLocation(kServer);
             map->frameEntries(false);
             return map;
         }},
        {"worldmap", "across-the-seam",
         [] {
             auto* map = new WorldMapWidget;
             map->resize(kGlobeWidth, kGlobeHeight / 2);
             // The two longitudes lie on either side of the 180° meridian: 1.6° + 8.2° = 9.8°
             // apart across it, but 350.2° the other way round.
             map->addLocation({178.4, -18.1, "You", QColor(52, 120, 246), 0, false});
             map->addLocation({-171.8, -13.8, "Home", QColor(52, 199, 89), 1, true});
             map->frameEntries(false);
             return map;
         }},
    };
}
