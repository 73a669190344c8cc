// The device list's globe rendered for real (Qt Quick 3D on Mesa under Xvfb): the connection's places and route
// as a person sees them, whether the connection was set up before the globe came to the screen or after.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include "Signalling/Server.h"
#include "UI/DeviceList/DeviceListScreen.h"
#include "UI/DeviceList/IDeviceListHost.h"
#include "UI/DeviceList/ServerIdentity.h"
#include "UI/Globe/Globe3DWidget.h"
#include "UI/Globe/GlobeFrameProbe.h"
#include "UI/Globe/GlobeSceneModel.h"
#include "UI/Globe/GlobeStage.h"
#include "UI/Theme/ThemeManager.h"

namespace {

using namespace GlobeFrameProbe;

// Both on the far side of the globe's resting turn, with land between them: only a globe framed on the
// connection shows them, and the route's colour stands apart from the ground under it.
const GlobePlace kOwn{-23.70, 133.88};
const GlobePlace kServer{-33.87, 151.21};

// The connecting route's blue, well apart from the light theme's sea.
bool routeBlue(QColor c) { return c.blue() > c.red() + 110 && c.blue() >= c.green() - 10; }

struct ClientHost : IDeviceListHost {
    QString operationMode() const override { return QStringLiteral("client"); }
    bool isTunnelActive() const override { return false; }
    bool isTunnelBeingStopped() const override { return false; }
    QString activeServerId() const override { return {}; }
    bool hasClientConfigForServer(const QString&) const override { return true; }
};

struct Case {
    bool dark;
    int stateBeforeShown;
};

class DeviceListGlobeTest : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        QSettings().setValue("deviceMode", "client");
        ThemeManager::instance()->setThemeMode(GetParam().dark ? ThemeManager::Dark : ThemeManager::Light);
        QCoreApplication::processEvents();
        home.id = QUuid::createUuid();
        home.name = "Home";
        home.latitude = kServer.latitude;
        home.longitude = kServer.longitude;
        home.isOnline = true;
        home.isClientOf = true;
        screen.setMainApp(&host);
        screen.resize(460, 560);
        screen.updateServerList({home});
    }
    void TearDown() override { QSettings().remove("deviceMode"); }

    Globe3DWidget* globe() const { return GlobeStage::sharedGlobe(); }

    std::vector<QPointF> route() const {
        const GlobeSceneModel* model = globe()->sceneModel();
        const GlobeView view(globe()->width(), globe()->height(), model->fieldOfView(), model->horizontalFill());
        return ribbonPath(view, {model->yaw(), model->pitch()}, kOwn, kServer, 1.0, false);
    }

    bool waitForRoute(const PixelTest& test) {
        return QTest::qWaitFor([&] { return pathShows(globe()->grabFramebuffer(), route(), test); }, kRenderLimitMs);
    }

    ClientHost host;
    Server home;
    DeviceListScreen screen;
};

TEST_P(DeviceListGlobeTest, TheRouteIsFramedAndDrawnWhenConnectingAndConnected) {
    screen.onClientGeolocationUpdated("me", kOwn.latitude, kOwn.longitude, "Alice Springs");
    const QString id = normalizedServerId(home);
    screen.setConnectionUIState(GetParam().stateBeforeShown, id);
    screen.show();
    // Built as the globe arrives, so its first frame here already holds the whole route.
    EXPECT_EQ(globe()->sceneModel()->arcs().size(), 1) << "the route waits for a later frame";
    EXPECT_FALSE(globe()->sceneModel()->revealsRoutes()) << "the route starts growing only after the first frame";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));

    if (GetParam().stateBeforeShown == DeviceListScreen::Connecting) {
        EXPECT_TRUE(waitForRoute(routeBlue)) << "no blue route while connecting";
        screen.setConnectionUIState(DeviceListScreen::Connected, id);
    }
    EXPECT_TRUE(waitForRoute(greenish)) << "no green route when connected";
}

INSTANTIATE_TEST_SUITE_P(
    ThemesAndStates, DeviceListGlobeTest,
    testing::Values(Case{false, DeviceListScreen::Connecting}, Case{true, DeviceListScreen::Connecting},
                    Case{false, DeviceListScreen::Connected}, Case{true, DeviceListScreen::Connected}),
    [](const testing::TestParamInfo<Case>& info) {
        return std::string(info.param.dark ? "Dark" : "Light") +
               (info.param.stateBeforeShown == DeviceListScreen::Connecting ? "Connecting" : "Connected");
    });

class DeviceListGlobeUnplacedTest : public DeviceListGlobeTest {};

// Without this device's place the connection shows the server's house alone: no pin and no route.
TEST_P(DeviceListGlobeUnplacedTest, WithoutAGeolocationOnlyTheServerIsDrawn) {
    screen.setConnectionUIState(GetParam().stateBeforeShown, normalizedServerId(home));
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
    EXPECT_EQ(globe()->sceneModel()->markers().size(), 1);
    EXPECT_TRUE(globe()->sceneModel()->arcs().isEmpty());
    const GlobeSceneModel* model = globe()->sceneModel();
    const GlobeView view(globe()->width(), globe()->height(), model->fieldOfView(), model->horizontalFill());
    const auto house = view.project(kServer.latitude, kServer.longitude, model->yaw(), model->pitch());
    ASSERT_TRUE(house.has_value()) << "the server is not framed";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return anyPixelNear(globe()->grabFramebuffer(), *house - QPointF(0, 8), 8, greenish); }, kRenderLimitMs))
        << "no house for the server";
    const QImage frame = globe()->grabFramebuffer();
    int red = 0;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x) red += reddish(frame.pixelColor(x, y)) ? 1 : 0;
    EXPECT_EQ(red, 0) << "a pin stands for this device";
}

INSTANTIATE_TEST_SUITE_P(Dark, DeviceListGlobeUnplacedTest, testing::Values(Case{true, DeviceListScreen::Connecting}));

}  // namespace
