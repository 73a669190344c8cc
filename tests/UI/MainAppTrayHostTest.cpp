// Quit from the tray on the application core over an in-memory helper: the core's own shutdown runs before the
// event loop is asked to end, so the server tunnel is gone and the helper reset.
#include <gmock/gmock.h>

#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include "FakeHelperWrapper.h"
#include "FakeLinkClock.h"
#include "ISession.h"
#include "IsolatedAppEnvironment.h"
#include "MainApp.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/MainAppTrayHost.h"

namespace {

class SignedInSession : public ISession {
public:
    bool isLoggedIn() const override { return true; }
    QString getUserId() const override { return QStringLiteral("user-1"); }
    void clearTokens() override {}
    void setTokens(const QString&, const QString&) override {}
};

TEST(MainAppTrayHostTest, QuitStopsTheTunnelsAndResetsTheHelperBeforeTheLoopEnds) {
    IsolatedAppEnvironment environment;
    QSettings().setValue("deviceMode", "server");
    QSettings().setValue("preventSleep", false);
    QuillmereTest::FakeHelperWrapper* wrapper = nullptr;
    MainAppEnvironment world;
    world.makeWrapper = [&](auto store, auto addresses) {
        auto made = std::make_unique<QuillmereTest::FakeHelperWrapper>(store, addresses);
        wrapper = made.get();
        return made;
    };
    world.makeSession = [](QObject*) -> ISession* { return new SignedInSession(); };
    world.now = [] { return MainAppEnvironment::Clock::now(); };
    world.sleep = [](std::chrono::milliseconds) {};
    world.helperPath = "/opt/program/QuillmereHelper";
    world.needsServiceUpdate = [](const std::string&) { return false; };
    world.runElevated = [](const std::vector<std::string>&, int*, long long) { return false; };
    world.reinstallService = [](const std::string&, bool*) { return true; };
    world.openBrowser = [](const QUrl&) { return true; };
    world.withUserInterface = false;
    world.timerClock = std::make_shared<FakeLinkClock>();
    MainApp app(std::move(world));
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
