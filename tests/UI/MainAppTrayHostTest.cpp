// Quit from the tray on the application core over an in-memory helper: the core's own shutdown runs before the
// event loop is asked to end, so the server tunnel is gone and the helper reset.
#include <gmock/gmock.h>

#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include "FakeHelperWrapper.h"
#include "IsolatedAppEnvironment.h"
#include "MainApp.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/MainAppTrayHost.h"
#include "support/FakeHelperWorld.h"

namespace {

TEST(MainAppTrayHostTest, QuitStopsTheTunnelsAndResetsTheHelperBeforeTheLoopEnds) {
    IsolatedAppEnvironment environment;
    QSettings().setValue("deviceMode", "server");
    QSettings().setValue("preventSleep", false);
    QuillmereTest::FakeHelperWrapper* wrapper = nullptr;
    MainApp app(QuillmereTest::fakeHelperWorld(true, &wrapper));
    QSignalSpy finished(&app, &MainApp::helperInitializationFinished);
    app.retryHelperInitialization(nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 10000));
    ASSERT_TRUE(app.isTunnelActive());
    ASSERT_EQ(wrapper->runningInterfaces().size(), 1u);

    MainAppTrayHost host(&app);
    const int resetsBefore = wrapper->resetCalls;
    QSignalSpy tunnelStatus(&host, &ITrayHost::tunnelStatusChanged);
    host.quit();
    // All of it has happened by the time quit() returns; the event loop then only has to end.
    EXPECT_TRUE(wrapper->runningInterfaces().empty());
    EXPECT_EQ(wrapper->resetCalls, resetsBefore + 1);
    EXPECT_FALSE(app.isTunnelActive());
    EXPECT_EQ(tunnelStatus.count(), 1);
    EXPECT_EQ(tunnelStatus.first().first().toString(), "Inactive");
}

}  // namespace
