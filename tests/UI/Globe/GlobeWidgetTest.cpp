// The globe rendered for real: Qt Quick 3D on Mesa under Xvfb. Checks what lands in the frame.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QVector2D>
#include <algorithm>
#include <cmath>
#include <functional>

#include "UI/Globe/ArcRibbonGeometry.h"
#include "UI/Globe/Globe3DWidget.h"
#include "UI/Globe/GlobeFrameProbe.h"
#include "UI/Globe/GlobeSceneModel.h"
#include "UI/Globe/GlobeSpin.h"
#include "UI/Globe/GlobeStage.h"
#include "UI/Globe/GlobeView.h"
#include "UI/Theme/ThemeManager.h"

namespace {

using namespace GlobeFrameProbe;

const GlobePlace kNewYork{40.71, -74.0};
const GlobePlace kBerlin{52.52, 13.40};

class GlobeWidgetTest : public testing::Test {
protected:
    void SetUp() override {
        globe = std::make_unique<Globe3DWidget>();
        globe->resize(900, 600);
    }

    void useTheme(bool dark) {
        ThemeManager::instance()->setThemeMode(dark ? ThemeManager::Dark : ThemeManager::Light);
        QCoreApplication::processEvents();
        globe->updateDarkMode();
    }

    void showAndWait() {
        globe->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(globe.get()));
        QCoreApplication::processEvents();
    }

    GlobeView view() const {
        return GlobeView(globe->width(), globe->height(), globe->sceneModel()->fieldOfView(),
                         globe->sceneModel()->horizontalFill());
    }
    GlobeOrientation orientation() const { return {globe->sceneModel()->yaw(), globe->sceneModel()->pitch()}; }

    QPointF onScreen(GlobePlace place) const {
        const auto position = view().project(place.latitude, place.longitude, orientation().yaw, orientation().pitch);
        EXPECT_TRUE(position.has_value()) << place.latitude << "," << place.longitude << " is not in view";
        return position.value_or(QPointF());
    }

    std::vector<QPointF> ribbonPath(GlobePlace start, GlobePlace end, double liftScale, bool settles) const {
        return GlobeFrameProbe::ribbonPath(view(), orientation(), start, end, liftScale, settles);
    }

    // Waits until at least 80 % of the path shows the colour within 2 px.
    bool waitForPath(const std::vector<QPointF>& path, const PixelTest& test) {
        return QTest::qWaitFor([&] { return pathShows(globe->grabFramebuffer(), path, test); }, kRenderLimitMs);
    }

    bool waitForPixelNear(QPointF centre, int radius, const PixelTest& test) {
        return QTest::qWaitFor([&] { return anyPixelNear(globe->grabFramebuffer(), centre, radius, test); },
                               kRenderLimitMs);
    }

    void showClientScene(int routeState) {
        globe->addLocation({kNewYork.longitude, kNewYork.latitude, "You", Qt::blue, 0, false});
        globe->addLocation({kBerlin.longitude, kBerlin.latitude, "Home", Qt::green, 1, true});
        globe->setRouteState(routeState);
        QCoreApplication::processEvents();
        globe->frameClientScene(false);
        showAndWait();
    }

    std::unique_ptr<Globe3DWidget> globe;
};

class GlobeClientRenderTest : public GlobeWidgetTest, public testing::WithParamInterface<bool> {};

TEST_P(GlobeClientRenderTest, SphereLandSeaMarkersAndRouteInEveryState) {
    useTheme(GetParam());
    showClientScene(0);

    // The sphere covers the middle and its map shows land and sea apart; the corner is the backdrop.
    const QPointF sea = onScreen({38, -40}), land = onScreen({40, -4});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QImage frame = globe->grabFramebuffer();
            const QColor seaColour = frame.pixelColor(sea.toPoint()), landColour = frame.pixelColor(land.toPoint());
            return seaColour.blue() - seaColour.red() > landColour.blue() - landColour.red() + 20;
        },
        kRenderLimitMs))
        << "no land and sea on the globe";
    const QImage frame = globe->grabFramebuffer();
    EXPECT_NE(frame.pixelColor(2, 2), frame.pixelColor(450, 400)) << "the globe is not drawn over the backdrop";

    // The user's red pin stands on New York, the green house on Berlin.
    EXPECT_TRUE(waitForPixelNear(onScreen(kNewYork) - QPointF(0, 15), 8, reddish)) << "no red pin";
    EXPECT_TRUE(waitForPixelNear(onScreen(kBerlin) - QPointF(0, 8), 8, greenish)) << "no green house";

    const std::vector<QPointF> route = ribbonPath(kNewYork, kBerlin, 1.0, false);
    EXPECT_TRUE(waitForPath(route, bluish)) << "no blue route while connecting";
    globe->setRouteState(1);
    EXPECT_TRUE(waitForPath(route, greenish)) << "no green route when connected";
    globe->setRouteState(3);
    EXPECT_TRUE(waitForPath(route, reddish)) << "no red route after a failure";
}

INSTANTIATE_TEST_SUITE_P(Themes, GlobeClientRenderTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Dark" : "Light"; });

// A switch swaps the surface to the other theme's map, and switching back to the first again.
TEST_F(GlobeWidgetTest, AThemeSwitchDrawsTheOtherThemesMapAndBack) {
    useTheme(false);
    showClientScene(0);
    const QPoint sea = onScreen({38, -40}).toPoint(), land = onScreen({40, -4}).toPoint();
    const auto seaLightness = [&] { return globe->grabFramebuffer().pixelColor(sea).lightness(); };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QImage frame = globe->grabFramebuffer();
            const QColor seaColour = frame.pixelColor(sea), landColour = frame.pixelColor(land);
            return seaColour.blue() - seaColour.red() > landColour.blue() - landColour.red() + 20;
        },
        kRenderLimitMs))
        << "no land and sea on the globe";
    const int light = seaLightness();
    useTheme(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return seaLightness() < light - 60; }, kRenderLimitMs))
        << "the sea kept its lightness " << light << " in the dark theme: " << seaLightness();
    useTheme(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(seaLightness() - light) <= 8; }, kRenderLimitMs))
        << "the sea came back with lightness " << seaLightness() << ", not " << light;
}

TEST_F(GlobeWidgetTest, WithoutTheUsersPlaceOnlyTheServerIsShownAndFramed) {
    useTheme(true);
    globe->addLocation({kBerlin.longitude, kBerlin.latitude, "Home", Qt::green, 1, true});
    QCoreApplication::processEvents();
    globe->frameClientScene(false);
    showAndWait();
    EXPECT_EQ(globe->sceneModel()->markers().size(), 1);
    EXPECT_TRUE(globe->sceneModel()->arcs().isEmpty());
    EXPECT_NEAR(globe->sceneModel()->yaw(), -kBerlin.longitude, 1e-6);
    EXPECT_TRUE(waitForPixelNear(onScreen(kBerlin) - QPointF(0, 8), 8, greenish));
}

class GlobeServerRenderTest : public GlobeWidgetTest {
protected:
    const GlobeOwnLocation own{kBerlin.latitude, kBerlin.longitude, true};
    const QList<GlobeClient> clients{{"lisbon", 38.72, -9.14, true, 2e5, 4e4},
                                     {"oslo", 59.91, 10.75, true, 5e3, 1e3},
                                     {"rome", 41.90, 12.50, false, 0, 0}};
};

TEST_F(GlobeServerRenderTest, ClientsPinsAndTrafficRibbonsAreDrawn) {
    useTheme(true);
    globe->setServerScene(own, clients, "lisbon");
    showAndWait();
    EXPECT_TRUE(waitForPixelNear(onScreen({38.72, -9.14}) - QPointF(0, 19), 8, cyanish)) << "no selected pin";
    EXPECT_TRUE(waitForPath(ribbonPath({38.72, -9.14}, kBerlin, 0.5, true), [](QColor c) {
        return c.blue() > c.red() + 40 || c.green() > c.red() + 40;
    })) << "no traffic ribbons to the selected client";
}

TEST_F(GlobeServerRenderTest, ClickOnAPinSelectsItsClient) {
    useTheme(false);
    globe->setServerScene(own, clients, {});
    showAndWait();
    QSignalSpy clicked(globe.get(), &Globe3DWidget::clientClicked);
    QSignalSpy background(globe.get(), &Globe3DWidget::backgroundClicked);
    QObject::connect(globe.get(), &Globe3DWidget::clientClicked,
                     [&](const QString& id) { globe->setServerScene(own, clients, id); });

    const QPointF oslo = onScreen({59.91, 10.75});
    EXPECT_TRUE(waitForPixelNear(oslo - QPointF(0, 15), 8, cyanish)) << "no pin for an active client";
    QTest::mouseClick(globe.get(), Qt::LeftButton, {}, (oslo - QPointF(0, 15)).toPoint());
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.at(0).at(0).toString(), "oslo");
    EXPECT_TRUE(waitForPixelNear(onScreen({59.91, 10.75}) - QPointF(0, 19), 8, cyanish));

    QTest::mouseClick(globe.get(), Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(background.count(), 1);
    EXPECT_EQ(clicked.count(), 1);
}

TEST_F(GlobeWidgetTest, DragSpinsTheGlobeAndTheSpinEndsByItself) {
    useTheme(true);
    showAndWait();
    QSignalSpy turned(globe->sceneModel(), &GlobeSceneModel::orientationChanged);
    const QPoint start(450, 380);
    QTest::mousePress(globe.get(), Qt::LeftButton, {}, start);
    for (int step = 1; step <= 6; ++step) {
        QTest::qWait(20);
        QTest::mouseMove(globe.get(), start + QPoint(25 * step, 0));
    }
    const double yawAtRelease = globe->sceneModel()->yaw();
    QTest::mouseRelease(globe.get(), Qt::LeftButton, {}, start + QPoint(150, 0));
    EXPECT_GT(yawAtRelease, 10) << "dragging right turns the globe";
    EXPECT_NEAR(globe->sceneModel()->pitch(), 0, 5);

    // Released while moving: the globe goes on turning, then stops by itself. The spin slows by ticks, not by
    // the clock, and a loaded machine draws each tick's frame late: its end is waited for, not timed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return globe->sceneModel()->yaw() > yawAtRelease + 1; }, 2000));
    const auto spinning = [&] {
        const QList<QTimer*> timers = globe->findChildren<QTimer*>();
        return std::any_of(timers.begin(), timers.end(),
                           [](QTimer* timer) { return timer->isActive() && timer->interval() == GlobeSpin::kTickMs; });
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return !spinning(); }, 60000)) << "the spin never ended";
    // From the fastest spin down to the least speed: ln(240 / 2) / (0.016 / 0.22) = 66 ticks.
    EXPECT_LT(turned.count(), 200) << "the spin did not slow down by itself";
    const int changes = turned.count();
    QTest::qWait(300);
    EXPECT_EQ(turned.count(), changes) << "an idle globe keeps turning";
}

// A page that shows the globe again shows the same scene at once: nothing is loaded or built anew.
TEST_F(GlobeWidgetTest, HiddenGlobeKeepsItsSceneAndShowsItAgainAtOnce) {
    useTheme(true);
    showClientScene(1);
    ASSERT_TRUE(waitForPath(ribbonPath(kNewYork, kBerlin, 1.0, false), greenish));
    QQuickItem* scene = globe->rootObject();
    ASSERT_NE(scene, nullptr);
    globe->hide();
    EXPECT_FALSE(globe->sceneModel()->shown());
    QTest::qWait(200);
    EXPECT_EQ(globe->rootObject(), scene) << "the hidden globe let go of its scene";
    EXPECT_TRUE(globe->quickWindow()->isSceneGraphInitialized()) << "the hidden globe let go of its scene graph";
    globe->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(globe.get()));
    EXPECT_EQ(globe->rootObject(), scene);
    EXPECT_TRUE(globe->sceneModel()->shown());
    EXPECT_TRUE(waitForPath(ribbonPath(kNewYork, kBerlin, 1.0, false), greenish));
}

// A page that comes resizes the globe a few times before the event loop turns again (its show, then each layout):
// each resize passed on made the view's render targets anew and drew a frame there and then. The globe draws once,
// at the size it ends with, and the scene follows that size.
TEST_F(GlobeWidgetTest, ResizesInOnePassDrawOnceAtTheLastSize) {
    showClientScene(1);
    ASSERT_TRUE(waitForPath(ribbonPath(kNewYork, kBerlin, 1.0, false), greenish));
    int frames = 0;
    QObject::connect(globe->quickWindow(), &QQuickWindow::afterRendering, globe.get(), [&] { ++frames; });
    for (const QSize size : {QSize(700, 500), QSize(800, 560), QSize(640, 480)}) globe->resize(size);
    EXPECT_EQ(frames, 0) << "a resize drew on the spot";
    ASSERT_TRUE(QTest::qWaitFor([&] { return globe->rootObject()->width() == 640; }, kRenderLimitMs));
    EXPECT_EQ(globe->rootObject()->height(), 480);
    EXPECT_TRUE(waitForPath(ribbonPath(kNewYork, kBerlin, 1.0, false), greenish)) << "no route in the new size";
}

// The surface's relief is read between neighbouring texels of the height map and kept gentle: a step wider than a
// texel, or a stronger gain, casts broad dark rims round inland seas, puffs up the land and bevels the limb.
// The Earth's material is found by its own name, with a route's ribbon on the globe beside it.
TEST_F(GlobeWidgetTest, SurfaceReliefReadsNeighbouringTexelsGently) {
    showClientScene(1);
    ASSERT_TRUE(waitForPath(ribbonPath(kNewYork, kBerlin, 1.0, false), greenish));
    ASSERT_NE(globe->rootObject(), nullptr);
    ASSERT_NE(globe->rootObject()->findChild<QObject*>("routeRibbon"), nullptr);
    const QList<QObject*> named = globe->rootObject()->findChildren<QObject*>("earthSurface");
    ASSERT_EQ(named.size(), 1) << "another material goes by the Earth's name";
    QObject* surface = named.first();
    const QImage height(":/resources/maps/height_map.png");
    ASSERT_FALSE(height.isNull());
    const QVector2D texel = surface->property("heightTexel").value<QVector2D>();
    EXPECT_LE(texel.x() * height.width(), 1.0);
    EXPECT_LE(texel.y() * height.height(), 1.0);
    // The tilt of the normal for a rise of one grey level per texel of the map.
    const double gain = surface->property("heightScale").toDouble() * 2.2 * 2 * texel.x() * height.width();
    EXPECT_LE(gain, 6.2);
}

class GlobeWidgetBehaviourTest : public GlobeWidgetTest {
protected:
    static MapLocation userAt(GlobePlace place) { return {place.longitude, place.latitude, "You", Qt::blue, 0, false}; }
    static MapLocation serverAt(GlobePlace place) {
        return {place.longitude, place.latitude, "Home", Qt::green, 1, true};
    }
};

TEST_F(GlobeWidgetBehaviourTest, ClientChangesInOnePassRebuildOnceAndAStateChangeKeepsTheRoute) {
    GlobeSceneModel* model = globe->sceneModel();
    QSignalSpy markers(model, &GlobeSceneModel::markersChanged), arcs(model, &GlobeSceneModel::arcsChanged);
    globe->addLocation(userAt(kNewYork));
    globe->addLocation(serverAt(kBerlin));
    globe->setRouteState(0);
    QCoreApplication::processEvents();
    EXPECT_EQ(markers.count(), 1);
    EXPECT_EQ(arcs.count(), 1);
    EXPECT_TRUE(model->revealsRoutes());

    // A new state changes only the look: the route keeps its delegate and does not reveal again.
    QSignalSpy looks(model, &GlobeSceneModel::arcLooksChanged);
    globe->setRouteState(1);
    QCoreApplication::processEvents();
    EXPECT_EQ(arcs.count(), 1);
    EXPECT_EQ(looks.count(), 1);

    // Cleared and added again within one pass: the same route, nothing new to reveal.
    globe->clearLocations();
    globe->addLocation(userAt(kNewYork));
    globe->addLocation(serverAt(kBerlin));
    QCoreApplication::processEvents();
    EXPECT_EQ(arcs.count(), 1);
}

TEST_F(GlobeWidgetBehaviourTest, ServerModeOwnsTheModelUntilAClientChangeLeavesIt) {
    GlobeSceneModel* model = globe->sceneModel();
    globe->addLocation(userAt(kNewYork));
    globe->addLocation(serverAt(kBerlin));
    QCoreApplication::processEvents();
    globe->setServerScene({kBerlin.latitude, kBerlin.longitude, true}, {{"a", 40, -74, true, 10, 10}}, {});
    ASSERT_EQ(model->arcs().size(), 2);

    // A route state set in server mode is kept for later and changes nothing now.
    QSignalSpy looks(model, &GlobeSceneModel::arcLooksChanged);
    globe->setRouteState(3);
    QCoreApplication::processEvents();
    EXPECT_EQ(looks.count(), 0);

    // New rates alone change only the looks: no new markers or ribbons, and the globe stays where the user
    // turned it.
    globe->setYaw(model->yaw() + 30);
    QSignalSpy markers(model, &GlobeSceneModel::markersChanged), turned(model, &GlobeSceneModel::orientationChanged);
    globe->setServerScene({kBerlin.latitude, kBerlin.longitude, true}, {{"a", 40, -74, true, 9e4, 10}}, {});
    EXPECT_EQ(markers.count(), 0);
    EXPECT_EQ(turned.count(), 0);
    EXPECT_EQ(looks.count(), 1);

    // Clearing with no entries still leaves server mode; the stored state then applies.
    globe->clearLocations();
    globe->addLocation(userAt(kNewYork));
    globe->addLocation(serverAt(kBerlin));
    QCoreApplication::processEvents();
    EXPECT_EQ(model->markers().size(), 2);
    EXPECT_EQ(model->arcLooks().value("route").toMap().value("alpha").toDouble(), 0.95);
}

TEST_F(GlobeWidgetBehaviourTest, ClicksReportOnlyInServerModeAndSmallMovesStayClicks) {
    showAndWait();
    QSignalSpy background(globe.get(), &Globe3DWidget::backgroundClicked);
    QSignalSpy clicked(globe.get(), &Globe3DWidget::clientClicked);
    QTest::mouseClick(globe.get(), Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_EQ(background.count() + clicked.count(), 0) << "client mode reports no clicks";

    globe->setServerScene({kBerlin.latitude, kBerlin.longitude, true}, {}, {});
    const double yaw = globe->sceneModel()->yaw();
    QTest::mousePress(globe.get(), Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseMove(globe.get(), QPoint(103, 101));
    QTest::mouseRelease(globe.get(), Qt::LeftButton, {}, QPoint(103, 101));
    EXPECT_EQ(background.count(), 1);
    EXPECT_EQ(globe->sceneModel()->yaw(), yaw) << "a move within the drag distance turned the globe";
}

TEST_F(GlobeWidgetBehaviourTest, PitchStaysWithinItsLimitAndAResizeRefitsTheFillButKeepsTheTurn) {
    showAndWait();
    globe->frameLocations({kNewYork, kBerlin}, 1.15, false);
    const double fill = globe->sceneModel()->horizontalFill();
    QTest::mousePress(globe.get(), Qt::LeftButton, {}, QPoint(450, 120));
    for (int y = 120; y <= 590; y += 40) QTest::mouseMove(globe.get(), QPoint(450, y));
    QTest::mouseRelease(globe.get(), Qt::LeftButton, {}, QPoint(450, 590));
    const double yaw = globe->sceneModel()->yaw(), pitch = globe->sceneModel()->pitch();
    EXPECT_DOUBLE_EQ(std::abs(pitch), 60) << "a long drag tilts the globe to its limit and no further";

    globe->stopSpin();
    globe->resize(500, 700);
    QCoreApplication::processEvents();
    EXPECT_NE(globe->sceneModel()->horizontalFill(), fill);
    EXPECT_NEAR(globe->sceneModel()->fieldOfView(), 84, 1e-9);
    EXPECT_EQ(globe->sceneModel()->yaw(), yaw);
    EXPECT_EQ(globe->sceneModel()->pitch(), pitch);
}

TEST(GlobeStageTest, OneGlobeMovesToTheStageOnScreenAndKeepsItsRouteWithoutReplayingTheReveal) {
    QStackedWidget pages;
    pages.resize(900, 600);
    auto* first = new GlobeStage;
    auto* second = new GlobeStage;
    pages.addWidget(first);
    pages.addWidget(second);
    QSignalSpy arrivedFirst(first, &GlobeStage::globeArrived), arrivedSecond(second, &GlobeStage::globeArrived);
    pages.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pages));
    ASSERT_EQ(arrivedFirst.count(), 1);
    Globe3DWidget* globe = first->globe();
    ASSERT_NE(globe, nullptr);
    EXPECT_EQ(globe, GlobeStage::sharedGlobe());

    pages.setCurrentIndex(1);
    EXPECT_EQ(arrivedSecond.count(), 1);
    EXPECT_EQ(second->globe(), globe) << "the same globe, not a second one";
    EXPECT_EQ(first->globe(), nullptr);
    pages.setCurrentIndex(1);
    EXPECT_EQ(arrivedSecond.count(), 1);

    // Into another window: the scene is loaded again there, and the route does not grow again.
    globe->addLocation({kNewYork.longitude, kNewYork.latitude, "You", Qt::blue, 0, false});
    globe->addLocation({kBerlin.longitude, kBerlin.latitude, "Home", Qt::green, 1, true});
    QCoreApplication::processEvents();
    GlobeStage elsewhere;
    elsewhere.resize(900, 600);
    elsewhere.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&elsewhere));
    EXPECT_EQ(elsewhere.globe(), globe);
    EXPECT_FALSE(globe->sceneModel()->revealsRoutes());
    ASSERT_NE(globe->rootObject(), nullptr);
    QTest::qWait(100);
    EXPECT_EQ(globe->sceneModel()->arcs().size(), 1);
}

}  // namespace
