// The application core over an in-memory helper: helper health and its repair, operation modes, the
// server tunnel's lifecycle and stale initialisation results, with a clock the test moves.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>
#include <memory>

#include "FakeHelperWrapper.h"
#include "ISession.h"
#include "IsolatedAppEnvironment.h"
#include "MainApp.h"
#include "MainAppServerPeers.h"
#include "Platform/HelperServiceLocations.h"
#include "Signalling/ContactHandler.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/ServerListPanel.h"
#include "UI/UIController.h"
#include "WireGuard/WireGuardConfigManager.h"

namespace {

using Clock = MainAppEnvironment::Clock;
using QuillmereTest::FakeHelperWrapper;

constexpr int kWaitMs = 10000;

class TestSession : public ISession {
public:
    bool isLoggedIn() const override { return loggedIn; }
    QString getUserId() const override { return loggedIn ? QStringLiteral("user-1") : QString(); }
    void clearTokens() override { loggedIn = false; }
    void setTokens(const QString& token, const QString&) override {
        receivedToken = token;
        loggedIn = true;
    }
    QString receivedToken;
    bool loggedIn = true;
};

class MainAppTest : public ::testing::Test {
protected:
    void makeApp(const QString& mode) {
        QSettings().setValue("deviceMode", mode);
        QSettings().setValue("preventSleep", false);
        MainAppEnvironment world;
        world.makeWrapper = [this](auto store, auto addresses) {
            auto made = std::make_unique<FakeHelperWrapper>(store, addresses);
            wrapper = made.get();
            return made;
        };
        world.makeSession = [this](QObject*) -> ISession* {
            session = new TestSession();
            return session;
        };
        world.now = [this] { return Clock::time_point(std::chrono::seconds(clockSeconds.load())); };
        world.sleep = [this](std::chrono::milliseconds) {
            while (holdWorker) QThread::msleep(5);
        };
        world.helperPath = "/opt/program/QuillmereHelper";
        world.needsServiceUpdate = [](const std::string&) { return false; };
        world.runElevated = [](const std::vector<std::string>&, int*, long long) { return false; };
        world.reinstallService = [this](const std::string& path, bool* restarted) {
            reinstalledPath = path;
            if (restarted) *restarted = repairRestartsService;
            return repairSucceeds;
        };
        world.openBrowser = [this](const QUrl& url) {
            openedInBrowser = url;
            return true;
        };
        world.withUserInterface = false;
        app = std::make_unique<MainApp>(std::move(world));
        finished = std::make_unique<QSignalSpy>(app.get(), &MainApp::helperInitializationFinished);
    }

    void advance(int seconds) { clockSeconds += seconds; }
    QUrl openedInBrowser;

    // Starts a run the way the Retry button does and waits for its result.
    bool initialize() {
        const auto before = finished->count();
        app->retryHelperInitialization(nullptr);
        return waitForRuns(before + 1) && finished->last().at(0).toBool();
    }

    bool waitForRuns(qsizetype count) {
        return QTest::qWaitFor([&] { return finished->count() >= count; }, kWaitMs);
    }

    IsolatedAppEnvironment environment;
    std::atomic<long long> clockSeconds{1000};
    std::atomic<bool> holdWorker{false};
    bool repairSucceeds = true;
    bool repairRestartsService = false;
    std::string reinstalledPath;
    FakeHelperWrapper* wrapper = nullptr;
    TestSession* session = nullptr;
    std::unique_ptr<MainApp> app;
    std::unique_ptr<QSignalSpy> finished;
};

TEST_F(MainAppTest, SignInTakesOnlyTheCallbackOfTheFormItOpened) {
    makeApp("client");
    session->loggedIn = false;
    ASSERT_TRUE(app->startSignIn());
    EXPECT_EQ(openedInBrowser.path(), "/login-form");
    const QString state = QUrlQuery(openedInBrowser).queryItemValue("state");
    ASSERT_FALSE(state.isEmpty());
    EXPECT_FALSE(app->acceptSignInCallback(QUrl("quillmere://auth?token=forged&state=guess")));
    EXPECT_TRUE(session->receivedToken.isEmpty());
    EXPECT_TRUE(app->acceptSignInCallback(QUrl("quillmere://auth?token=t.o.k&refreshToken=r&state=" + state)));
    EXPECT_EQ(session->receivedToken, "t.o.k");
}

TEST_F(MainAppTest, ServerModeInitialisationCreatesTheServerTunnelAndTheNextRunReusesIt) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    EXPECT_TRUE(app->isTunnelActive());
    const std::string created = app->getActiveTunnelId();
    ASSERT_FALSE(created.empty());
    EXPECT_EQ(wrapper->runningInterfaces().size(), 1u);

    ASSERT_TRUE(initialize());
    EXPECT_EQ(app->getActiveTunnelId(), created);
    EXPECT_EQ(app->getConfigManager()->getServerTunnelIds().size(), 1u);
}

TEST_F(MainAppTest, HealthCheckFindsALostHelperAfterTheGraceAndRetriesWithGrowingDelays) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    wrapper->helperUp = false;

    // Nothing is asked during the five seconds after an applied result.
    advance(4);
    app->checkHelperHealth();
    EXPECT_EQ(finished->count(), 1);
    advance(1);
    const int initializeCallsBefore = wrapper->initializeCalls;
    app->checkHelperHealth();
    ASSERT_TRUE(waitForRuns(2));
    EXPECT_EQ(wrapper->initializeCalls, initializeCallsBefore + 1);
    EXPECT_FALSE(app->isHelperInitialized());
    EXPECT_EQ(app->getHelperHealthFailureCount(), 1);
    EXPECT_FALSE(app->isTunnelActive());

    const int expectedDelays[] = {15, 30, 60, 120, 240, 300, 300};
    for (int index = 0; index < 7; ++index) {
        SCOPED_TRACE(index);
        const auto runs = finished->count();
        advance(expectedDelays[index] - 1);
        app->checkHelperHealth();
        QTest::qWait(20);
        EXPECT_EQ(finished->count(), runs) << "retried too early";
        advance(1);
        app->checkHelperHealth();
        ASSERT_TRUE(waitForRuns(runs + 1));
        EXPECT_EQ(app->getHelperHealthFailureCount(), index + 2);
    }

    wrapper->helperUp = true;
    advance(300);
    app->checkHelperHealth();
    ASSERT_TRUE(waitForRuns(finished->count() + 1));
    EXPECT_TRUE(app->isHelperInitialized());
    EXPECT_EQ(app->getHelperHealthFailureCount(), 0);
    EXPECT_TRUE(app->isTunnelActive()) << "the stored server tunnel was not brought back";
    EXPECT_EQ(environment.countInLog("Retrying helper reinitialization after health-check backoff (300 seconds, "
                                     "failure count: 7)."),
              1);
}

TEST_F(MainAppTest, HealthCheckRestsWhileSignedOut) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    wrapper->helperUp = false;
    session->loggedIn = false;
    advance(10);
    app->checkHelperHealth();
    QTest::qWait(20);
    EXPECT_EQ(finished->count(), 1);
}

TEST_F(MainAppTest, RepairReinstallsTheHelperShippedBesideTheProgramThenReconnects) {
    makeApp("client");
    HelperInitializationScreen screen;
    repairSucceeds = false;
    repairRestartsService = true;
    app->repairHelper(&screen);
    ASSERT_TRUE(waitForRuns(1));
    EXPECT_EQ(reinstalledPath, "/opt/program/QuillmereHelper");
    EXPECT_TRUE(finished->last().at(0).toBool());
    EXPECT_TRUE(app->isHelperConnected());
    EXPECT_EQ(environment.countInLog("Helper initialization successful after repair"), 1);

    repairRestartsService = false;
    app->repairHelper(&screen);
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen.isShowingError(); }, kWaitMs));
    EXPECT_EQ(screen.detailText(), "Helper repair failed. Please check logs or contact support.");
    EXPECT_EQ(finished->count(), 1);
}

TEST_F(MainAppTest, SwitchingModesWithATunnelUpTakesTheOldTunnelDownAndBringsTheNewOneUp) {
    makeApp("client");
    ASSERT_TRUE(initialize());
    QSignalSpy changed(app.get(), &MainApp::operationModeChanged);

    app->setOperationMode("server");
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() == 1; }, kWaitMs));
    EXPECT_EQ(changed.last().at(0).toString(), "server");
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isTunnelActive(); }, kWaitMs));
    const std::string server = app->getActiveTunnelId();
    EXPECT_EQ(wrapper->runningInterfaces().size(), 1u);

    app->setOperationMode("client");
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() == 2; }, kWaitMs));
    EXPECT_EQ(changed.last().at(0).toString(), "client");
    EXPECT_FALSE(app->isTunnelActive());
    EXPECT_TRUE(wrapper->runningInterfaces().empty());

    // Back to server: the stored identity comes back rather than a new one.
    app->setOperationMode("server");
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() == 3 && app->isTunnelActive(); }, kWaitMs));
    EXPECT_EQ(app->getActiveTunnelId(), server);
}

TEST_F(MainAppTest, AServerTunnelThatCannotBeMadeSendsTheDeviceBackToClientMode) {
    makeApp("client");
    ASSERT_TRUE(initialize());
    wrapper->createFails = true;
    app->setOperationMode("server");
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->getOperationMode() == "client"; }, kWaitMs));
    EXPECT_EQ(QSettings().value("deviceMode").toString(), "client");
    EXPECT_EQ(environment.countInLog("Server mode could not be activated. The application has switched back to "
                                     "client mode."),
              1);
}

TEST_F(MainAppTest, CreateTunnelIsRefusedOutsideServerMode) {
    makeApp("client");
    ASSERT_TRUE(initialize());
    EXPECT_FALSE(app->createTunnel());
    EXPECT_EQ(wrapper->interfacesCreated, 0);
    EXPECT_TRUE(app->getConfigManager()->getServerTunnelIds().empty());
    EXPECT_EQ(app->getOperationMode(), "client");
}

TEST_F(MainAppTest, ANewServerTunnelThatComesUpAfterTheSwitchAwayIsRemovedWithItsConfiguration) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    app->clearExistingServerConfigs();
    wrapper->holdActivation = true;
    ASSERT_TRUE(app->createTunnel());
    const QString created = QString::fromStdString(app->getActiveTunnelId());
    app->setOperationMode("client");
    wrapper->holdActivation = false;
    // The removal forgets the configuration in memory before its folder goes: only its last line says it is done.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return environment.countInLog("WireGuardWrapperBase: Removed tunnel " + created) == 1; }, kWaitMs));
    EXPECT_TRUE(wrapper->runningInterfaces().empty());
    app->getConfigManager()->loadConfigs(true);
    EXPECT_TRUE(app->getConfigManager()->getServerTunnelIds().empty());
}

TEST_F(MainAppTest, AResultOfAnOlderSessionIsDroppedAndAFreshRunTakesItsPlace) {
    makeApp("client");
    holdWorker = true;
    app->retryHelperInitialization(nullptr);
    QTest::qWait(50);
    // A mode change while the worker waits makes its result stale.
    app->setOperationMode("server");
    holdWorker = false;
    // The stale result is dropped without a report; the fresh run's result is the first one applied.
    ASSERT_TRUE(waitForRuns(1));
    EXPECT_EQ(environment.countInLog("applyInitializeResult: Session changed during helper initialization; dropping "
                                     "stale result"),
              1);
    EXPECT_EQ(environment.countInLog("user retry: Helper initialization result became stale after session change; "
                                     "restarting with fresh snapshot"),
              1);
    EXPECT_TRUE(finished->last().at(0).toBool());
    EXPECT_TRUE(app->isHelperInitialized());
}

TEST_F(MainAppTest, AStaleRetryWaitsForARunningActivation) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    app->clearExistingServerConfigs();
    wrapper->holdActivation = true;
    ASSERT_TRUE(app->createTunnel());
    const int before = wrapper->initializeCalls;
    app->retryStaleHelperInitialization(nullptr, "user retry", 0);
    QTest::qWait(1200);
    EXPECT_EQ(wrapper->initializeCalls, before) << "a run started under a running activation";
    wrapper->holdActivation = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return wrapper->initializeCalls > before; }, kWaitMs));
}

TEST_F(MainAppTest, QuittingDeactivatesResetsAndKeepsTheServerIdOnlyInServerMode) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    const std::string id = app->getActiveTunnelId();
    const int resetsBefore = wrapper->resetCalls;
    app->handleAppAboutToQuit();
    app->handleAppAboutToQuit();
    EXPECT_EQ(wrapper->resetCalls, resetsBefore + 1);
    EXPECT_TRUE(wrapper->runningInterfaces().empty());
    QFile stored(QString::fromStdString(app->getSettingsFilePath(true)));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll().toStdString(), id);
    EXPECT_EQ(environment.countInLog("MainApp: Application quitting - beginning tunnel teardown"), 1);
}

TEST_F(MainAppTest, TheWindowListsTheUsersServersAndItsButtonsReachTheApplicationCore) {
    makeApp("client");
    ASSERT_TRUE(initialize());
    UIController window(app.get());
    ServerListPanel* panel = window.serverListPanel();
    Server listed;
    listed.name = "home";
    listed.isOnline = true;
    const QString id = listed.id.toString(QUuid::WithoutBraces);
    emit app->getContactHandler()->serversUpdated({listed});
    ASSERT_EQ(panel->serverCount(), 1);
    // Signed in but without a link (the test session speaks to no service): the request is refused plainly.
    panel->connectButton(id)->click();
    EXPECT_EQ(environment.countInLog("MainApp: Not connecting to " + id + ": the link to the web service is not up"),
              1);

    const int serverIndex = panel->modeSelector()->findData("server");
    emit panel->modeSelector()->activated(serverIndex);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->getOperationMode() == "server"; }, kWaitMs));
    EXPECT_EQ(panel->modeSelector()->currentData().toString(), "server");
    EXPECT_FALSE(panel->connectButton(id)->isEnabled());
}

// The server tunnel's peers as the contact handlers change them: removal shifts the mapping of later peers,
// stale entries are dropped, endpoints reach the mapped peer whatever the id's letter case, and the answer
// names the server's own key and port.
TEST_F(MainAppTest, ServerPeersFollowTheDeviceMappingThroughAddsRemovalsAndEndpoints) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    MainAppServerPeers peers(*app);
    peers.loadPeerDeviceMapping();
    const ConfigTypes::KeyBytes first(32, 1);
    const ConfigTypes::KeyBytes second(32, 2);
    const auto firstAddress = peers.addClientPeer(first);
    const auto secondAddress = peers.addClientPeer(second);
    ASSERT_TRUE(firstAddress && secondAddress);
    EXPECT_NE(*firstAddress, *secondAddress);
    peers.associateDeviceWithPeer(0, "device-a");
    peers.associateDeviceWithPeer(1, "device-b");
    // A stale entry sharing the removed index goes with it.
    peers.associateDeviceWithPeer(0, "stale");

    ASSERT_TRUE(peers.removePeerForDevice("device-a"));
    ASSERT_EQ(peers.getServerPeers().size(), 1u);
    EXPECT_EQ(peers.getServerPeers().front().publicKey, second);
    EXPECT_EQ(peers.getPeerIndexForDevice("device-b"), 0u) << "the later peer's mapping did not move down";
    EXPECT_FALSE(peers.getPeerIndexForDevice("stale"));

    peers.associateDeviceWithPeer(5, "ghost");
    EXPECT_FALSE(peers.removePeerForDevice("ghost"));
    EXPECT_FALSE(peers.getPeerIndexForDevice("ghost"));
    EXPECT_EQ(peers.getServerPeers().size(), 1u);

    ASSERT_TRUE(peers.updatePeerEndpoint("DEVICE-B", "198.51.100.7:51820", 7));
    const auto updated = peers.getServerPeers().front();
    EXPECT_EQ(updated.endpoint.value_or(""), "198.51.100.7:51820");
    EXPECT_EQ(updated.persistentKeepalive, 7);

    const auto answer = peers.serverAnswer();
    const auto server = peers.serverConfig();
    EXPECT_EQ(answer.publicKeyBase64,
              ConfigTypes::bytesToBase64(ConfigTypes::derivePublicKey(server.interface.privateKey)));
    EXPECT_EQ(answer.listenPort, server.interface.listenPort);
    EXPECT_TRUE(answer.publicIp.isEmpty());

    // A fresh start reads the same mapping from the user's file.
    MainAppServerPeers reloaded(*app);
    reloaded.loadPeerDeviceMapping();
    EXPECT_EQ(reloaded.getPeerIndexForDevice("device-b"), 0u);
}

// A second program of another user, or a lab, names its own helper's socket: the program must not install or
// update the machine's service (which would not reach that helper) before it talks to it.
TEST(MainAppEnvironmentTest, AHelperSocketNamedByTheEnvironmentIsUsedWithoutInstallingAService) {
    IsolatedAppEnvironment environment;
    // No service installed where the program looks: it would ask to install one.
    environment.setEnvironment(HelperServiceLocations::kSystemdUnitDirectoryVariable,
                               (environment.root() + "/units").toUtf8());
    const MainAppEnvironment world = MainAppEnvironment::system();
    environment.setEnvironment(HelperServiceLocations::kSocketPathVariable, QByteArray());
    EXPECT_TRUE(world.needsServiceUpdate("/opt/program/QuillmereHelper"));
    environment.setEnvironment(HelperServiceLocations::kSocketPathVariable,
                               (environment.root() + "/helper.sock").toUtf8());
    EXPECT_FALSE(world.needsServiceUpdate("/opt/program/QuillmereHelper"));
}

}  // namespace

int main(int argc, char** argv) {
    // Screens need the widget application, made before anything asks for the core one.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
