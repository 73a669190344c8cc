// The application core over an in-memory helper: helper health and its repair, operation modes, the
// server tunnel's lifecycle and stale initialisation results, with a clock the test moves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QUdpSocket>
#include <QUrlQuery>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "Connection/ClientConnectionManager.h"
#include "Connection/RuntimeStatsManager.h"
#include "FakeHelperWrapper.h"
#include "FakeLinkClock.h"
#include "HeldCallWatch.h"
#include "ISession.h"
#include "IsolatedAppEnvironment.h"
#include "MainApp.h"
#include "MainAppContactHost.h"
#include "MainAppServerPeers.h"
#include "Platform/HelperServiceLocations.h"
#include "Platform/WinNat.h"
#include "ScriptedNetworkChangeMonitor.h"
#include "ServerEndpointKeeper.h"
#include "Signalling/ContactHandler.h"
#include "UI/DeviceList/DeviceListScreen.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/MainAppServerTunnelView.h"
#include "UI/Overlays/NoticeBanner.h"
#include "UI/ServerOverview/ClientDetailsScreen.h"
#include "UI/ServerOverview/ServerOverviewScreen.h"
#include "UI/Settings/DeviceSettingsScreen.h"
#include "UI/UIController.h"
#include "UI/Widgets/ToggleSwitch.h"
#include "Utils/BlockingWork.h"
#include "Utils/UserDataManager.h"
#include "WireGuard/NatTraversalManager.h"
#include "WireGuard/NatTypeCheckManager.h"
#include "WireGuard/NetworkAddressManager.h"
#include "WireGuard/WireGuardConfigManager.h"

namespace {

using Clock = MainAppEnvironment::Clock;
using QuillmereTest::FakeHelperWrapper;
using QuillmereTest::ScriptedNetworkChangeMonitor;

constexpr int kWaitMs = 10000;

// The server peers' helper calls, waited for by tests that set up or check the peers themselves.
std::optional<std::string> waitForAdd(MainAppServerPeers& peers, const ConfigTypes::KeyBytes& key) {
    std::optional<std::optional<std::string>> added;
    peers.addClientPeer(key, [&](const std::optional<std::string>& address) { added = address; });
    return QTest::qWaitFor([&] { return added.has_value(); }, kWaitMs) ? *added : std::nullopt;
}

bool waitForRemoval(MainAppServerPeers& peers, const QString& deviceId) {
    std::optional<bool> removed;
    peers.removePeerForDevice(deviceId, [&](bool ok) { removed = ok; });
    return QTest::qWaitFor([&] { return removed.has_value(); }, kWaitMs) && *removed;
}

class TestSession : public ISession {
public:
    bool isLoggedIn() const override { return loggedIn; }
    QString getUserId() const override { return loggedIn ? userId : QString(); }
    void clearTokens() override { loggedIn = false; }
    void setTokens(const QString& token, const QString&) override {
        receivedToken = token;
        loggedIn = true;
    }
    QString receivedToken;
    QString userId = QStringLiteral("user-1");
    bool loggedIn = true;
};

class MainAppTest : public ::testing::Test {
protected:
    // A test that stopped at a failed assertion may leave calls held that the program's end waits for. The wrapper
    // is the program's: a test that ended the program has no wrapper left to release.
    void TearDown() override {
        holdWorker = false;
        holdElevated = false;
        holdNatReadiness = false;
        holdRepair = false;
        if (app && wrapper) wrapper->releaseAll();
        // A repair runs on a thread no quit waits for.
        EXPECT_TRUE(QTest::qWaitFor([&] { return repairsEnded == repairsBegun; }, kWaitMs));
    }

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
        world.runElevated = [this](const std::vector<std::string>&, int*, long long) {
            ++elevatedRuns;
            while (holdElevated) QThread::msleep(5);
            return false;
        };
        world.programPath = "/opt/program/Quillmere";
        world.checkNatReadiness = natReadinessCheck;
        world.reinstallService = [this](const std::string& path, bool* restarted) {
            reinstalledPath = path;
            ++repairsBegun;
            while (holdRepair) QThread::msleep(5);
            if (restarted) *restarted = repairRestartsService;
            const bool succeeds = repairSucceeds;
            // The fixture's last use: a test waits for this count before it ends.
            ++repairsEnded;
            return succeeds;
        };
        world.openBrowser = [this](const QUrl& url) {
            openedInBrowser = url;
            return true;
        };
        world.withUserInterface = withWindow;
        world.timerClock = timerClock;
        world.makeNetworkChangeMonitor = [this](QObject* parent) {
            monitor = new ScriptedNetworkChangeMonitor(parent);
            return monitor;
        };
        app = std::make_unique<MainApp>(std::move(world));
        finished = std::make_unique<QSignalSpy>(app.get(), &MainApp::helperInitializationFinished);
    }

    void advance(int seconds) { clockSeconds += seconds; }

    // Sets up and starts the client tunnel to kClientTunnelServer; returns its server peer.
    ConfigTypes::PeerConfig startClientTunnel() {
        ConfigTypes::ClientConfig config;
        config.interface.privateKey = ConfigTypes::generatePrivateKey();
        config.interface.address = "100.100.7.2/32";
        ConfigTypes::PeerConfig server;
        server.publicKey = ConfigTypes::derivePublicKey(ConfigTypes::generatePrivateKey());
        server.endpoint = "203.0.113.9:51820";
        server.allowedIps = {"100.100.7.1/32"};
        config.peers = {server};
        EXPECT_TRUE(app->setupClientTunnel(kClientTunnelServer, config));
        // The start's done follows its own read of the running configuration on its way; a test's held read must
        // find that one over.
        const auto started = std::make_shared<bool>(false);
        EXPECT_TRUE(app->startClientTunnel(kClientTunnelServer, [started](bool, const QString&) { *started = true; }));
        EXPECT_TRUE(QTest::qWaitFor([&] { return *started && !app->getActiveServerId().isEmpty(); }, kWaitMs));
        BlockingWork::pool()->waitForDone();
        return server;
    }
    const QString kClientTunnelServer = QStringLiteral("server-1");

    // Moves the timer clock (by default to the end of the NAT-type countdown) and waits for a check it started,
    // if any, to be handled.
    void endNatTypeCountdown(qint64 ms = WireGuard::NatTypeCheckManager::kDebounceMs) {
        timerClock->advance(ms);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !app->getNatTypeCheck()->isCheckRunning(); }, kWaitMs));
        QCoreApplication::processEvents();
    }
    QUrl openedInBrowser;

    // Starts a run the way the Retry button does and waits for its result.
    bool initialize() {
        const auto before = finished->count();
        app->retryHelperInitialization(nullptr);
        return waitForRuns(before + 1) && finished->last().at(0).toBool();
    }

    // The stored tunnel-id files of both modes, each holding an id.
    void writeStoredTunnelIds(QStringList& paths) {
        for (const bool server : {true, false}) {
            paths << QString::fromStdString(app->getSettingsFilePath(server));
            QFile stored(paths.back());
            ASSERT_TRUE(stored.open(QIODevice::WriteOnly));
            stored.write("tunnel-id");
        }
    }

    // A server whose tunnel has one client peer, mapped to the device.
    MainAppServerPeers serverWithOnePeer(const QString& deviceId) {
        makeApp("server");
        MainAppServerPeers peers(*app);
        EXPECT_TRUE(initialize());
        peers.loadPeerDeviceMapping();
        EXPECT_TRUE(waitForAdd(peers, ConfigTypes::KeyBytes(32, 1)));
        peers.associateDeviceWithPeer(0, deviceId);
        return peers;
    }

    // Removes the stored server tunnels and waits until the removal is over.
    void clearServerConfigs() {
        bool cleared = false;
        app->clearExistingServerConfigs([&] { cleared = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return cleared; }, kWaitMs));
    }

    bool waitForRuns(qsizetype count) {
        return QTest::qWaitFor([&] { return finished->count() >= count; }, kWaitMs);
    }

    // Without a link to the service a granted request's answer is logged as unsent, once the client's peer is in.
    static constexpr const char* kUnsentGrant = "WebSocket: Failed to send VPN_CONNECTION_RESPONSE";
    void requestPhonesConnection() {
        app->getContactHandler()->handleConnectionRequest(
            {{"request_id", "r1"},
             {"client_device_id", "phone-id"},
             {"server_device_id", MainAppServerPeers(*app).ownDeviceId().toStdString()},
             {"client_name", "Phone"},
             {"client_public_key", ConfigTypes::bytesToBase64(ConfigTypes::KeyBytes(32, 9))}});
    }

    IsolatedAppEnvironment environment;
    bool withWindow = false;
    std::atomic<long long> clockSeconds{1000};
    std::atomic<bool> holdWorker{false};
    // The elevated runs (the kernel NAT's installation among them), held while holdElevated is set.
    std::atomic<int> elevatedRuns{0};
    std::atomic<bool> holdElevated{false};
    // The kernel NAT readiness check; none by default. One that waits while holdNatReadiness is set counts its
    // calls in natReadinessChecks.
    std::function<WinNat::CheckResult()> natReadinessCheck;
    std::atomic<bool> holdNatReadiness{false};
    std::atomic<int> natReadinessChecks{0};
    // The repair's elevated run, held while holdRepair is set (the password dialog unanswered).
    std::atomic<bool> holdRepair{false};
    std::atomic<int> repairsBegun{0};
    std::atomic<int> repairsEnded{0};
    bool repairSucceeds = true;
    bool repairRestartsService = false;
    std::string reinstalledPath;
    FakeHelperWrapper* wrapper = nullptr;
    TestSession* session = nullptr;
    std::unique_ptr<MainApp> app;
    std::unique_ptr<QSignalSpy> finished;
    std::shared_ptr<FakeLinkClock> timerClock = std::make_shared<FakeLinkClock>();
    ScriptedNetworkChangeMonitor* monitor = nullptr;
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

// A helper call that throws ends the initialisation as a failure; the next one is not refused as already running.
TEST_F(MainAppTest, AnInitialisationThatThrowsFailsAndTheNextOneRuns) {
    makeApp("client");
    wrapper->initializeThrows = true;
    app->retryHelperInitialization(nullptr);
    ASSERT_TRUE(waitForRuns(1)) << "the run that threw never reported";
    EXPECT_FALSE(finished->last().at(0).toBool());
    wrapper->initializeThrows = false;
    EXPECT_TRUE(initialize());
    EXPECT_EQ(environment.countInLog("Helper initialization already in progress"), 0);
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

TEST_F(MainAppTest, HealthCheckWaitsForTheHelperOffTheGuiThread) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    wrapper->holdHealthCheck = true;
    wrapper->helperUp = false;
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        wrapper->holdHealthCheck = false;
    });
    advance(5);
    const auto before = std::chrono::steady_clock::now();
    app->checkHelperHealth();
    const auto blocked = std::chrono::steady_clock::now() - before;
    release.join();
    EXPECT_LT(blocked, std::chrono::milliseconds(250)) << "the GUI thread waited on the helper";
    ASSERT_TRUE(waitForRuns(2));
    EXPECT_EQ(environment.countInLog("Helper health check failed, attempting to reinitialize on a worker thread."), 1);
}

// A traversal takes the tunnel down on purpose: the check waits for its end rather than calling the helper lost.
TEST_F(MainAppTest, HealthCheckLeavesTheHelperAloneWhileATraversalRuns) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    std::optional<bool> prepared;
    WireGuard::NatTraversalManager* traversal = app->getNatTraversalManager();
    traversal->prepareForNatTraversal(51820, [&](bool ok) { prepared = ok; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return prepared.has_value(); }, kWaitMs));
    // A tunnel the wrapper still tracks, not running while the traversal holds its port.
    ASSERT_TRUE(wrapper->activateTunnel(traversal->getDeactivatedTunnelId().toStdString()));
    wrapper->helperUp = false;
    advance(5);
    app->checkHelperHealth();
    QTest::qWait(50);
    EXPECT_EQ(finished->count(), 1) << "the helper was initialised again during the traversal";

    traversal->cleanupAfterNatTraversal(false, false);
    app->checkHelperHealth();
    ASSERT_TRUE(waitForRuns(2));
    EXPECT_EQ(environment.countInLog("Helper health check failed, attempting to reinitialize on a worker thread."), 1);
}

TEST_F(MainAppTest, AHealthAnswerFromBeforeASignOutIsDropped) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    wrapper->holdHealthCheck = true;
    wrapper->helperUp = false;
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        wrapper->holdHealthCheck = false;
    });
    advance(5);
    app->checkHelperHealth();
    app->logout();
    release.join();
    QTest::qWait(100);
    EXPECT_EQ(environment.countInLog("Helper health check failed, attempting to reinitialize on a worker thread."), 0);
    EXPECT_EQ(finished->count(), 1);
}

TEST_F(MainAppTest, TheFirstSignInMovesDataKeptFromBeforePerUserStorageOnce) {
    makeApp("client");
    const QString global = UserDataManager::getAppDataDirectory();
    const auto writeLegacy = [&](const QString& name, const QByteArray& content) {
        QFile file(global + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    };
    writeLegacy("device_uuid.txt", "9d3c1e2f-0000-4000-8000-000000000001");
    const QString base = UserDataManager::getUserBaseDirectory(session->getUserId());

    emit session->loginStatusChanged(true);
    QFile moved(base + "/device_uuid.txt");
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(moved.readAll(), "9d3c1e2f-0000-4000-8000-000000000001");
    EXPECT_FALSE(QFile::exists(global + "/device_uuid.txt"));
    QFile marker(base + "/.migration_completed");
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    const QString written = QString::fromUtf8(marker.readAll());
    EXPECT_TRUE(written.startsWith("migration_completed_at: ")) << written.toStdString();
    EXPECT_TRUE(written.endsWith("\nuser_id: user-1\n")) << written.toStdString();

    // Once per user: what turns up later in the shared place stays there.
    writeLegacy("peer_device_mapping.json", "{}");
    emit session->loginStatusChanged(true);
    EXPECT_TRUE(QFile::exists(global + "/peer_device_mapping.json"));
    EXPECT_FALSE(QFile::exists(base + "/peer_device_mapping.json"));
}

TEST_F(MainAppTest, CrashReportsNameTheSignedInUserAndForgetItAtSignOut) {
    makeApp("client");
    app->startRunning();
    emit session->loginStatusChanged(true);
    EXPECT_EQ(environment.countInLog("MainApp: Crash reporting user context updated (id=user-1)"), 1)
        << "set once, and only again when the user changes";
    session->loggedIn = false;
    emit session->loginStatusChanged(false);
    EXPECT_EQ(environment.countInLog("MainApp: Cleared crash reporting user context"), 1);
}

TEST_F(MainAppTest, ARenewedSessionNamingAnotherUserReachesCrashReportsAtOnce) {
    makeApp("client");
    app->startRunning();
    session->userId = QStringLiteral("user-2");
    emit session->tokenChanged();
    EXPECT_EQ(environment.countInLog("MainApp: Crash reporting user context updated (id=user-2)"), 1);
}

TEST_F(MainAppTest, AGoneCoreIsNoLongerFoundThroughTheApplicationObject) {
    makeApp("client");
    app->startRunning();
    EXPECT_EQ(qApp->property("mainAppInstance").value<QObject*>(), app.get());
    finished.reset();
    app.reset();
    EXPECT_EQ(qApp->property("mainAppInstance").value<QObject*>(), nullptr);
}

TEST_F(MainAppTest, SignOutResetsTheHelperWithoutWaitingForIt) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    const int resetsBefore = wrapper->resetCalls;
    wrapper->holdReset = true;
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        wrapper->holdReset = false;
    });
    QStringList storedIds;
    ASSERT_NO_FATAL_FAILURE(writeStoredTunnelIds(storedIds));
    const auto before = std::chrono::steady_clock::now();
    app->logout();
    const auto blocked = std::chrono::steady_clock::now() - before;
    release.join();
    EXPECT_EQ(environment.countInLog("MainApp::logout: Cleared persisted server tunnel ID at " + storedIds[0]), 1);
    EXPECT_EQ(environment.countInLog("MainApp::logout: Cleared persisted client tunnel ID at " + storedIds[1]), 1);
    for (const QString& path : storedIds) EXPECT_EQ(QFileInfo(path).size(), 0) << path.toStdString();
    EXPECT_LT(blocked, std::chrono::milliseconds(250)) << "the GUI thread waited on the helper";
    EXPECT_FALSE(app->isTunnelActive());
    ASSERT_TRUE(QTest::qWaitFor([&] { return wrapper->resetCalls == resetsBefore + 1; }, kWaitMs));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return environment.countInLog("MainApp::logout: Helper reset completed successfully") == 1; }, kWaitMs));
    EXPECT_TRUE(wrapper->runningInterfaces().empty());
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

// The repair's elevation waits for the password dialog's answer for as long as the person takes. A quit meanwhile
// ends without that answer, and the repair's late end starts nothing.
TEST_F(MainAppTest, AQuitWhileARepairAwaitsItsElevationEndsWithoutIt) {
    makeApp("client");
    HelperInitializationScreen screen;
    holdRepair = true;
    app->repairHelper(&screen);
    ASSERT_TRUE(QTest::qWaitFor([&] { return repairsBegun == 1; }, kWaitMs));
    std::atomic<bool> quitEnded{false};
    std::atomic<bool> quitWaitedForTheAnswer{false};
    // The person answers only once the quit is over, or when a quit that waits has waited long enough to tell.
    std::thread person([&] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!quitEnded && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        quitWaitedForTheAnswer = !quitEnded;
        holdRepair = false;
    });
    app->handleAppAboutToQuit();
    quitEnded = true;
    person.join();
    EXPECT_FALSE(quitWaitedForTheAnswer) << "the quit waited for the password dialog";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return environment.countInLog("Helper repair ended after the quit began (repaired)") == 1; }, kWaitMs));
    EXPECT_EQ(finished->count(), 0) << "the repair's end started a helper initialisation";
    EXPECT_FALSE(screen.isShowingError());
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

// A client becomes a server with the clients' peers its mapping file names, written while it was a client.
TEST_F(MainAppTest, SwitchingFromClientToServerReloadsThePeerDeviceMapping) {
    makeApp("client");
    ASSERT_TRUE(initialize());
    PeerDeviceMapping written(UserDataManager::getPeerDeviceMappingFilePath(session));
    written.associate(0, "phone-id");
    const QString loaded = QStringLiteral("Loaded mapping: device phone-id => peer 0");
    ASSERT_EQ(environment.countInLog(loaded), 0);
    QSignalSpy changed(app.get(), &MainApp::operationModeChanged);

    app->setOperationMode("server");
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() == 1; }, kWaitMs));
    EXPECT_EQ(environment.countInLog(loaded), 1);
}

// The person's switch asks for an announcement of the new mode; without a link it cannot go, and the log says so.
TEST_F(MainAppTest, ANewModeThatCannotBeAnnouncedWithoutALinkIsLogged) {
    makeApp("client");
    ASSERT_TRUE(initialize());
    const QString unsent = QStringLiteral("WebSocket: Cannot send VPN_DEVICE_MODE_UPDATE, WebSocket is not connected");
    ASSERT_EQ(environment.countInLog(unsent), 0);
    QSignalSpy changed(app.get(), &MainApp::operationModeChanged);
    app->setOperationMode("server");
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() == 1; }, kWaitMs));
    EXPECT_GE(environment.countInLog(unsent), 1);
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
    clearServerConfigs();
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

// The quit takes a new server tunnel down while its activation is still under way, which then fails: that failure
// is the quit's doing, so the person's server mode stays and no failure is reported.
TEST_F(MainAppTest, AnActivationThatFailsOnceTheQuitBeganLeavesServerModeAsItWas) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    clearServerConfigs();
    wrapper->holdActivation = true;
    wrapper->activationFails = true;
    ASSERT_TRUE(app->createTunnel());
    std::thread releaser([&] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (environment.countInLog("MainApp: Application quitting - beginning tunnel teardown") == 0 &&
               std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        wrapper->holdActivation = false;
    });
    app->handleAppAboutToQuit();
    releaser.join();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return environment.countInLog("Async tunnel activation completed for") == 1; }, kWaitMs));
    // What the completion would have queued runs now.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(app->getOperationMode(), "server");
    EXPECT_EQ(environment.countInLog("Server mode could not be activated"), 0);
    EXPECT_EQ(environment.countInLog("Failed to activate tunnel after creation"), 0);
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
    clearServerConfigs();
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

// Each text is in the log, and first appears after the one before it.
void expectLoggedInOrder(const QString& log, const QStringList& texts) {
    qsizetype previous = -1;
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        const qsizetype at = log.indexOf(text);
        ASSERT_GE(at, 0) << "never logged";
        EXPECT_GT(at, previous) << "logged before the line above it";
        previous = at;
    }
}

// The quit opens with its two lines; then it waits for the NAT type check, drops the kernel NAT installation
// without waiting for it and waits for the kernel NAT re-check, in that order, before it resets the helper.
TEST_F(MainAppTest, QuittingOpensWithItsTwoLinesAndThenWaitsForOrDropsTheNatWorkInOrder) {
    // As on a machine of two processors: the window draws on Qt's global pool and waits for it, so the held work
    // must be elsewhere, or the window's thread waits for ever in its first paint.
    QThreadPool* drawing = QThreadPool::globalInstance();
    const int drawingThreads = drawing->maxThreadCount();
    drawing->setMaxThreadCount(2);
    const auto restoreDrawingThreads = qScopeGuard([&] { drawing->setMaxThreadCount(drawingThreads); });
    natReadinessCheck = [this] {
        ++natReadinessChecks;
        while (holdNatReadiness) QThread::msleep(5);
        return WinNat::CheckResult{};
    };
    makeApp("server");
    app->startRunning();
    ASSERT_TRUE(waitForRuns(1));
    // The start's own re-check, queued by the run, is over before this one is held.
    ASSERT_TRUE(QTest::qWaitFor([&] { return environment.countInLog("WinNAT status updated") == 1; }, kWaitMs))
        << environment.countInLog("WinNAT status updated") << " updates";
    wrapper->holdNatType = true;
    timerClock->advance(WireGuard::NatTypeCheckManager::kDebounceMs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return wrapper->natTypeChecks == 1; }, kWaitMs))
        << wrapper->natTypeChecks << " NAT type checks";
    holdNatReadiness = true;
    app->refreshWinNatStatusAsync(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return natReadinessChecks == 3; }, kWaitMs))
        << natReadinessChecks << " readiness checks";
    holdElevated = true;
    app->startWinNatInstallWorkflow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return elevatedRuns == 1; }, kWaitMs)) << elevatedRuns << " elevated runs";

    const QString natTypeWait = "MainApp: Waiting for NAT type background task before shutdown";
    const QString recheckWait = "MainApp: Waiting for WinNAT recheck background task before shutdown";
    // Each held task ends once the quit says it waits for it; whatever the order, nothing waits for ever.
    std::thread releaser([&] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while ((wrapper->holdNatType || holdNatReadiness) && std::chrono::steady_clock::now() < giveUp) {
            if (environment.countInLog(natTypeWait) > 0) wrapper->holdNatType = false;
            if (environment.countInLog(recheckWait) > 0) holdNatReadiness = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        wrapper->holdNatType = false;
        holdNatReadiness = false;
    });
    app->handleAppAboutToQuit();
    releaser.join();
    holdElevated = false;

    expectLoggedInOrder(environment.currentLog(),
                        {"MainApp: Application quitting - beginning tunnel teardown",
                         "MainApp: Waiting for background tasks before tearing down helper state", natTypeWait,
                         "MainApp: Cancelling WinNAT install background task without blocking shutdown", recheckWait,
                         "MainApp: Helper reset completed during shutdown"});
}

// The construction says each step as it takes it.
TEST_F(MainAppTest, ConstructionLogsItsStepsInOrder) {
    natReadinessCheck = [] { return WinNat::CheckResult{}; };
    makeApp("client");
    expectLoggedInOrder(
        environment.currentLog(),
        {"Performing WinNAT eligibility evaluation during startup...", "WinNAT startup status: Ready",
         "Checking QuillmereHelper service status...", "QuillmereHelper service is up to date",
         "Installing network address manager ip updater",
         "Sleep prevention initialized with user preference: ", "Loaded client configurations from disk."});
}

// A switch asked for while one is under way starts nothing of its own: the same mode again is dropped, another
// mode waits until the first switch is done.
TEST_F(MainAppTest, AModeSwitchAskedForWhileOneIsUnderWayWaitsForIt) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    ASSERT_TRUE(app->isTunnelActive());
    QSignalSpy started(app.get(), &MainApp::operationModeChangeStarted);
    wrapper->holdRemoval = true;
    app->setOperationMode("client");
    app->setOperationMode("client");
    app->setOperationMode("server");
    EXPECT_EQ(started.count(), 1) << "a second switch started while the first took the server down";
    wrapper->holdRemoval = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.count() >= 2 && app->isTunnelActive(); }, kWaitMs));
    EXPECT_EQ(started.count(), 2);
    EXPECT_EQ(started.at(1).at(0).toString(), "server");
    EXPECT_EQ(app->getOperationMode(), "server");
}

// Signed out, the stored ids are the ones the program keeps for no user; a quit in client mode empties them too.
TEST_F(MainAppTest, QuittingSignedOutEmptiesTheStoredIdsOfNoUser) {
    makeApp("client");
    session->loggedIn = false;
    QStringList storedIds;
    ASSERT_NO_FATAL_FAILURE(writeStoredTunnelIds(storedIds));
    app->handleAppAboutToQuit();
    EXPECT_EQ(environment.countInLog("MainApp: Application quitting - beginning tunnel teardown"), 1);
    for (const QString& path : storedIds) EXPECT_EQ(QFileInfo(path).size(), 0) << path.toStdString();
}

TEST_F(MainAppTest, StoppingTheServerTunnelMarksItUntilItIsDownAndASecondStopOnlyWaits) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    QSignalSpy status(app.get(), &MainApp::tunnelStatusChanged);
    wrapper->holdRemoval = true;

    EXPECT_TRUE(app->stopTunnel());
    EXPECT_TRUE(app->isTunnelBeingStopped());
    EXPECT_TRUE(app->stopTunnel());
    EXPECT_EQ(environment.countInLog("The tunnel is already being stopped."), 1);
    EXPECT_EQ(environment.countInLog("Stopping the tunnel..."), 1);
    // Nothing is asked of a tunnel on its way down.
    std::optional<std::optional<ConfigTypes::TunnelConfig>> running;
    app->readActiveTunnelRuntimeConfig(
        {}, [&](const std::optional<ConfigTypes::TunnelConfig>& record) { running = record; });
    ASSERT_TRUE(running.has_value()) << "a tunnel on its way down is answered at once";
    EXPECT_FALSE(*running);
    EXPECT_EQ(wrapper->runningInterfaces().size(), 1u);

    wrapper->holdRemoval = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->isTunnelActive(); }, kWaitMs));
    EXPECT_FALSE(app->isTunnelBeingStopped());
    EXPECT_TRUE(wrapper->runningInterfaces().empty());
    ASSERT_FALSE(status.isEmpty());
    EXPECT_EQ(status.last().at(0).toString(), "Inactive");
    EXPECT_EQ(environment.countInLog("Tunnel stopped successfully."), 1);
    QFile stored(QString::fromStdString(app->getSettingsFilePath(true)));
    if (stored.open(QIODevice::ReadOnly)) {
        EXPECT_TRUE(stored.readAll().isEmpty());
    }

    EXPECT_FALSE(app->stopTunnel());
    EXPECT_EQ(environment.countInLog("Tunnel is not active."), 1);
}

// A new server identity waits for the old tunnel to go: a helper slow to remove it holds neither the GUI thread
// nor lets the new tunnel come up beside the old one.
TEST_F(MainAppTest, ANewServerIdentityRemovesTheOldTunnelFirstWithoutHoldingTheGuiThread) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    const std::string old = app->getActiveTunnelId();
    QSignalSpy status(app.get(), &MainApp::tunnelStatusChanged);
    wrapper->holdRemoval = true;
    QuillmereTest::HeldCallWatch watch(wrapper->holdRemoval);
    app->regenerateServerConfig();
    EXPECT_TRUE(watch.guiThreadKeptTurning()) << "the GUI thread waited on the helper";
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isTunnelActive(); }, kWaitMs));
    const std::string fresh = app->getActiveTunnelId();
    EXPECT_NE(fresh, old);
    EXPECT_EQ(wrapper->interfaceChanges(), (std::vector<std::string>{"+utun0", "-utun0", "+utun1"}))
        << "the new tunnel came up while the old one was being removed";
    app->getConfigManager()->loadConfigs(true);
    EXPECT_EQ(app->getConfigManager()->getServerTunnelIds(), std::vector<std::string>{fresh});
    ASSERT_EQ(status.count(), 2);
    EXPECT_EQ(status.first().at(0).toString(), "Inactive");
    EXPECT_EQ(status.last().at(0).toString(), "Active");
}

// What follows the clearing of the server's configurations (the switch to server mode) waits until the helper
// has removed them, and never on the GUI thread.
TEST_F(MainAppTest, ClearingTheServerConfigsGoesOnOnlyOnceTheyAreRemovedWithoutHoldingTheGuiThread) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    wrapper->holdRemoval = true;
    QuillmereTest::HeldCallWatch watch(wrapper->holdRemoval);
    std::optional<std::set<std::string>> runningWhenNext;
    app->clearExistingServerConfigs([&] { runningWhenNext = wrapper->runningInterfaces(); });
    EXPECT_FALSE(app->isTunnelActive());
    EXPECT_TRUE(watch.guiThreadKeptTurning()) << "the GUI thread waited on the helper";
    ASSERT_TRUE(QTest::qWaitFor([&] { return runningWhenNext.has_value(); }, kWaitMs));
    EXPECT_TRUE(runningWhenNext->empty()) << "went on while the old tunnel was being removed";
    app->getConfigManager()->loadConfigs(true);
    EXPECT_TRUE(app->getConfigManager()->getServerTunnelIds().empty());
    EXPECT_EQ(environment.countInLog("clearExistingServerConfigs: All server configs removed"), 1);
}

TEST_F(MainAppTest, AServerTunnelTheHelperCannotRemoveIsReportedAndNotCalledRemoved) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    wrapper->removalFails = true;
    clearServerConfigs();
    EXPECT_EQ(environment.countInLog("clearExistingServerConfigs: Not all old server tunnels could be removed"), 1);
    EXPECT_EQ(environment.countInLog("clearExistingServerConfigs: All server configs removed"), 0);
}

// A sign-out while the old tunnel is being removed ends the regeneration there: no new server tunnel.
TEST_F(MainAppTest, ARegenerationCutShortBySignOutMakesNoNewTunnel) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    const int created = wrapper->interfacesCreated;
    wrapper->holdRemoval = true;
    app->regenerateServerConfig();
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        wrapper->holdRemoval = false;
    });
    app->logout();
    release.join();
    // The removal's outcome is posted to the GUI thread before its task ends.
    app->waitForBackgroundTasks();
    QCoreApplication::processEvents();
    EXPECT_TRUE(app->getActiveTunnelId().empty());
    EXPECT_EQ(wrapper->interfacesCreated, created);
}

TEST_F(MainAppTest, TheRunningListenPortIsReadWithoutHoldingTheGuiThread) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    wrapper->runningListenPort = 51820;
    wrapper->holdConfiguration = true;
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        wrapper->holdConfiguration = false;
    });
    std::optional<std::optional<int>> answer;
    const auto before = std::chrono::steady_clock::now();
    app->activeTunnelListenPort("test", [&](std::optional<int> port) { answer = port; });
    const auto blocked = std::chrono::steady_clock::now() - before;
    release.join();
    EXPECT_LT(blocked, std::chrono::milliseconds(250)) << "the GUI thread waited on the helper";
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, kWaitMs));
    EXPECT_EQ(*answer, 51820);
}

// A grant's answer and a mode announcement name the server's port from what was read as the tunnel came up: a
// helper slow to give the running configuration holds neither.
TEST_F(MainAppTest, AGrantsAnswerAndAModeAnnouncementNameThePortWithoutHoldingTheGuiThread) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    MainAppServerPeers peers(*app);
    wrapper->holdConfiguration = true;
    QuillmereTest::HeldCallWatch watch(wrapper->holdConfiguration);
    peers.serverAnswer();
    app->getContactHandler()->announcer().sendDeviceModeUpdate("server");
    EXPECT_TRUE(watch.guiThreadKeptTurning()) << "the GUI thread waited on the helper";
}

// The system may give the tunnel another port than the stored one, at activation or later: the answer and the
// announcement name the port the tunnel runs on.
TEST_F(MainAppTest, TheAnsweredAndAnnouncedPortIsTheOneTheServerTunnelRunsOn) {
    makeApp("server");
    wrapper->runningListenPort = 51999;
    ASSERT_TRUE(initialize());
    MainAppServerPeers peers(*app);
    MainAppContactHost host(*app, peers);
    ASSERT_NE(peers.serverConfig().interface.listenPort, 51999);
    EXPECT_EQ(peers.serverAnswer().listenPort, 51999);
    EXPECT_EQ(host.serverSide().runningListenPort, 51999);

    emit wrapper->listenPortChanged(QString::fromStdString(app->getActiveTunnelId()), 52001);
    ASSERT_TRUE(QTest::qWaitFor([&] { return peers.serverAnswer().listenPort == 52001; }, kWaitMs))
        << "the port the tunnel moved to was not taken";
    EXPECT_EQ(host.serverSide().runningListenPort, 52001);

    // A port that cannot be saved (a folder where the tunnel's file belongs) is announced all the same: clients
    // given the stored one could not reach the server.
    const QString tunnelFolder = QString::fromStdString(app->getConfigManager()->getServerConfigsDirectoryPath()) +
                                 "/" + QString::fromStdString(app->getActiveTunnelId());
    ASSERT_TRUE(QDir(tunnelFolder).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(tunnelFolder + "/config.conf"));
    const QString unsent = "WebSocket: Cannot send VPN_DEVICE_MODE_UPDATE, WebSocket is not connected";
    const int announcementsBefore = environment.countInLog(unsent);
    emit wrapper->listenPortChanged(QString::fromStdString(app->getActiveTunnelId()), 52002);
    ASSERT_TRUE(QTest::qWaitFor([&] { return environment.countInLog(unsent) > announcementsBefore; }, kWaitMs))
        << "the port that could not be saved was not announced";
    EXPECT_EQ(environment.countInLog("MainApp: Failed to persist listen port 52002 for tunnel"), 1);
    ASSERT_TRUE(QDir(tunnelFolder).removeRecursively());

    // A new server identity comes up through the asynchronous activation.
    const std::string previous = app->getActiveTunnelId();
    wrapper->runningListenPort = 52100;
    app->regenerateServerConfig();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return app->isTunnelActive() && app->getActiveTunnelId() != previous; }, kWaitMs));
    EXPECT_EQ(peers.serverAnswer().listenPort, 52100);
    EXPECT_EQ(host.serverSide().runningListenPort, 52100);
}

// The port of a server tunnel just activated is read while other calls often hold the tunnels (the peers' sync, a
// stats read): the read waits for them. A tunnel stopped before the read (a sign-out) has no port to announce; only a
// helper that gives no port is a failure worth a warning.
TEST_F(MainAppTest, TheServerPortReadWaitsForTheTunnelsAndOnlyARealFailureWarns) {
    const QString warned = QStringLiteral("MainApp: Could not read the listen port of server tunnel");
    makeApp("server");
    ASSERT_TRUE(initialize());
    EXPECT_EQ(environment.countInLog(warned + " " + QString::fromStdString(app->getActiveTunnelId()) +
                                     " (its running configuration names no port)"),
              1);
    wrapper->runningListenPort = 51999;
    MainAppServerPeers peers(*app);

    // Signed out and in again: the stored server tunnel comes up again, and the test acts between its activation and
    // the read that follows on the GUI thread.
    const auto signOutAndActivateAgain = [&] {
        app->logout();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return !app->isTunnelActive() && wrapper->runningInterfaces().empty(); }, kWaitMs));
        app->waitForBackgroundTasks();
        app->ensureServerTunnelReadyAfterLogin();
        BlockingWork::pool()->waitForDone();
        return app->getActiveTunnelId();
    };
    const auto waitWithoutTheGuiThread = [](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return condition();
    };

    std::string tunnelId = signOutAndActivateAgain();
    ASSERT_FALSE(tunnelId.empty());
    const int warningsBefore = environment.countInLog(warned);
    const int waitingBefore = wrapper->waitingConfigurationReads;
    wrapper->holdConfiguration = true;
    const int readsBefore = wrapper->configurationReads;
    std::thread holder([&] {
        ConfigTypes::TunnelConfig held;
        wrapper->getRunningConfiguration(tunnelId, held);
    });
    ASSERT_TRUE(waitWithoutTheGuiThread([&] { return wrapper->configurationReads > readsBefore; }));
    const bool metTheHeldTunnels = QTest::qWaitFor(
        [&] {
            return wrapper->waitingConfigurationReads > waitingBefore || environment.countInLog(warned) > warningsBefore;
        },
        kWaitMs);
    wrapper->holdConfiguration = false;
    holder.join();
    ASSERT_TRUE(metTheHeldTunnels);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isTunnelActive(); }, kWaitMs));
    EXPECT_EQ(environment.countInLog(warned), warningsBefore) << "a read that met a held tunnel was called a failure";
    EXPECT_EQ(peers.serverAnswer().listenPort, 51999);

    // Stopped between its activation and the read.
    tunnelId = signOutAndActivateAgain();
    ASSERT_TRUE(wrapper->deactivateTunnel(tunnelId));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return environment.countInLog("MainApp: Server tunnel " + QString::fromStdString(tunnelId) +
                                          " stopped before its listen port was read") == 1;
        },
        kWaitMs));
    EXPECT_EQ(environment.countInLog(warned), warningsBefore);
}

// The NAT rung takes the running tunnel down so that its port is free: a helper that is slow to stop it holds
// the traversal, never the GUI thread.
TEST_F(MainAppTest, TheTraversalTakesTheTunnelDownWithoutHoldingTheGuiThread) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    ASSERT_EQ(wrapper->runningInterfaces().size(), 1u);
    wrapper->holdRemoval = true;
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        wrapper->holdRemoval = false;
    });
    std::optional<bool> prepared;
    const auto before = std::chrono::steady_clock::now();
    app->getNatTraversalManager()->prepareForNatTraversal(51820, [&](bool ok) { prepared = ok; });
    const auto blocked = std::chrono::steady_clock::now() - before;
    release.join();
    EXPECT_LT(blocked, std::chrono::milliseconds(250)) << "the GUI thread waited on the helper";
    ASSERT_TRUE(QTest::qWaitFor([&] { return prepared.has_value(); }, kWaitMs));
    EXPECT_TRUE(*prepared);
    EXPECT_TRUE(wrapper->runningInterfaces().empty());
    EXPECT_FALSE(app->isTunnelActive());
    app->getNatTraversalManager()->cleanupAfterNatTraversal(false, false);
}

// The traversal's end brings the tunnel back: a helper slow to start it holds neither the GUI thread nor the
// tunnel's return.
TEST_F(MainAppTest, TheTraversalBringsTheTunnelBackWithoutHoldingTheGuiThread) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    WireGuard::NatTraversalManager* nat = app->getNatTraversalManager();
    std::optional<bool> prepared;
    nat->prepareForNatTraversal(51820, [&](bool ok) { prepared = ok; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return prepared.has_value(); }, kWaitMs));
    ASSERT_TRUE(*prepared);
    ASSERT_FALSE(app->isTunnelActive());
    wrapper->holdActivation = true;
    QuillmereTest::HeldCallWatch watch(wrapper->holdActivation);
    nat->cleanupAfterNatTraversal(false, true);
    EXPECT_TRUE(watch.guiThreadKeptTurning()) << "the GUI thread waited on the helper";
    EXPECT_TRUE(QTest::qWaitFor([&] { return app->isTunnelActive(); }, kWaitMs));
    EXPECT_EQ(wrapper->runningInterfaces().size(), 1u);
    EXPECT_TRUE(nat->getDeactivatedTunnelId().isEmpty());
}

// A client's NAT answer points its peer on the server at the client's endpoint through the helper; a slow helper
// holds neither the GUI thread nor the outcome, which the caller gets back on it.
TEST_F(MainAppTest, TheServerPointsAClientsPeerAtItsEndpointWithoutHoldingTheGuiThread) {
    MainAppServerPeers peers = serverWithOnePeer("device-a");
    ASSERT_FALSE(HasFailure());

    std::optional<bool> unknown;
    peers.updatePeerEndpoint("device-z", "198.51.100.7:51820", 7, [&](bool ok) { unknown = ok; });
    EXPECT_EQ(unknown, std::optional<bool>(false)) << "a device without a peer is refused at once";

    wrapper->holdActivation = true;
    QuillmereTest::HeldCallWatch watch(wrapper->holdActivation);
    std::optional<bool> updated;
    peers.updatePeerEndpoint("device-a", "198.51.100.7:51820", 7, [&](bool ok) { updated = ok; });
    EXPECT_TRUE(watch.guiThreadKeptTurning()) << "the GUI thread waited on the helper";
    ASSERT_TRUE(QTest::qWaitFor([&] { return updated.has_value(); }, kWaitMs));
    EXPECT_TRUE(*updated);
    EXPECT_EQ(peers.getServerPeers().front().endpoint.value_or(""), "198.51.100.7:51820");
}

// A peer list's new client is added through the helper off the GUI thread, and the list reaches the window and the
// saved mapping once it is in; quitting while a second list's client is held leaves that list unapplied.
TEST_F(MainAppTest, APeerListsNewClientIsAddedWithoutHoldingTheGuiThread) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    QSignalSpy published(app->getContactHandler(), &ContactHandler::peersUpdated);
    const auto key = [](std::uint8_t fill) { return ConfigTypes::bytesToBase64(ConfigTypes::KeyBytes(32, fill)); };
    const auto listOf = [&](std::vector<std::pair<std::string, std::uint8_t>> clients) {
        nlohmann::json peers = nlohmann::json::array();
        for (const auto& [id, fill] : clients)
            peers.push_back({{"device_id", id}, {"name", id}, {"public_key", key(fill)}, {"is_server", false}});
        return nlohmann::json{{"device_id", MainAppServerPeers(*app).ownDeviceId().toStdString()}, {"peers", peers}};
    };
    MainAppServerPeers peers(*app);

    wrapper->holdActivation = true;
    {
        QuillmereTest::HeldCallWatch watch(wrapper->holdActivation);
        app->getContactHandler()->handlePeerListResponse(listOf({{"phone-id", 9}}));
        EXPECT_EQ(published.count(), 0) << "the list was published before its client was added";
        EXPECT_TRUE(watch.guiThreadKeptTurning()) << "the GUI thread waited on the helper";
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return published.count() == 1; }, kWaitMs));
    ASSERT_EQ(peers.getServerPeers().size(), 1u);
    EXPECT_EQ(peers.getServerPeers().front().publicKey, ConfigTypes::KeyBytes(32, 9));
    peers.loadPeerDeviceMapping();
    EXPECT_EQ(peers.getPeerIndexForDevice("phone-id"), 0u);

    wrapper->holdActivation = true;
    app->getContactHandler()->handlePeerListResponse(listOf({{"phone-id", 9}, {"tablet-id", 10}}));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        wrapper->holdActivation = false;
    });
    app->handleAppAboutToQuit();
    release.join();
    QTest::qWait(50);
    EXPECT_EQ(published.count(), 1);
    app.reset();
}

// A granted client's peer is added through the helper off the GUI thread, and the grant is answered (here: its
// answer found no link to send on) once the peer is in and mapped.
TEST_F(MainAppTest, AGrantedClientsPeerIsAddedWithoutHoldingTheGuiThread) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    MainAppServerPeers peers(*app);

    wrapper->holdActivation = true;
    {
        QuillmereTest::HeldCallWatch watch(wrapper->holdActivation);
        requestPhonesConnection();
        EXPECT_EQ(environment.countInLog(kUnsentGrant), 0) << "the grant was answered before its peer was added";
        EXPECT_TRUE(watch.guiThreadKeptTurning()) << "the GUI thread waited on the helper";
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return environment.countInLog(kUnsentGrant) == 1; }, kWaitMs));
    ASSERT_EQ(peers.getServerPeers().size(), 1u);
    EXPECT_EQ(peers.getServerPeers().front().publicKey, ConfigTypes::KeyBytes(32, 9));
    peers.loadPeerDeviceMapping();
    EXPECT_EQ(peers.getPeerIndexForDevice("phone-id"), 0u);
}

// A request and its grant are the tray's notices, which ask nothing of the person: without a tray (offscreen) they
// are only logged, and the window's page stays as it is.
TEST_F(MainAppTest, AConnectionRequestAndItsGrantAreTheTraysNotices) {
    withWindow = true;
    makeApp("server");
    app->startRunning();
    ASSERT_TRUE(waitForRuns(1));
    ASSERT_TRUE(finished->last().at(0).toBool());
    const auto shownNotices = [this] {
        QStringList said;
        for (QWidget* shown : app->getUIController()->mainWindow()->findChildren<QWidget*>(NoticeBanner::kObjectName))
            for (QLabel* label : shown->findChildren<QLabel*>()) said << label->text();
        return said.join(" | ").toStdString();
    };
    requestPhonesConnection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return environment.countInLog(kUnsentGrant) == 1; }, kWaitMs));
    for (const char* title : {"New Connection Request", "Connection Accepted"})
        EXPECT_EQ(environment.countInLog(QStringLiteral("Cannot display notification '%1'").arg(title)), 1) << title;
    EXPECT_THAT(shownNotices(), testing::Not(testing::HasSubstr("VPN access")));
}

// A client removal the service confirmed goes through the helper off the GUI thread; the window's list and the
// mapping follow once the peer is gone.
TEST_F(MainAppTest, AConfirmedRemovalIsAppliedWithoutHoldingTheGuiThread) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    QSignalSpy published(app->getContactHandler(), &ContactHandler::peersUpdated);
    requestPhonesConnection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return environment.countInLog(kUnsentGrant) == 1; }, kWaitMs));

    wrapper->holdActivation = true;
    {
        QuillmereTest::HeldCallWatch watch(wrapper->holdActivation);
        app->getContactHandler()->handleRemovePeerResponse({{"client_device_id", "phone-id"}, {"success", true}});
        EXPECT_EQ(published.count(), 0) << "the list dropped the client before its peer was removed";
        EXPECT_TRUE(watch.guiThreadKeptTurning()) << "the GUI thread waited on the helper";
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return published.count() == 1; }, kWaitMs));
    MainAppServerPeers peers(*app);
    EXPECT_TRUE(peers.getServerPeers().empty());
    peers.loadPeerDeviceMapping();
    EXPECT_FALSE(peers.getPeerIndexForDevice("phone-id"));
}

// The card's rates divide by the time between two readings: a reading carries the time the helper read it, not
// the time a busy GUI thread got round to its answer.
TEST_F(MainAppTest, ATunnelReadingIsDatedWhereTheHelperReadItNotWhereItsAnswerArrives) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    std::optional<IRuntimeStatsSource::TunnelReading> reading;
    QDateTime answered;
    app->readActiveTunnelAsync(
        [&](IRuntimeStatsSource::TunnelReading read) {
            reading = read;
            answered = QDateTime::currentDateTime();
        },
        false);
    // The helper answers while the GUI thread is busy elsewhere.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reading.has_value(); }, kWaitMs));
    ASSERT_TRUE(reading->runtime);
    EXPECT_GE(reading->runtimeReadAt.msecsTo(answered), 1200) << "the reading was dated by its late answer";
}

// The client page's read of the running tunnel: a slow helper holds neither the GUI thread nor the answer.
TEST_F(MainAppTest, TheClientPageReadsTheRunningTunnelWithoutHoldingTheGuiThread) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    MainAppServerTunnelView view(*app);
    wrapper->holdConfiguration = true;
    QuillmereTest::HeldCallWatch watch(wrapper->holdConfiguration);
    std::optional<std::optional<ConfigTypes::TunnelConfig>> running;
    view.readRunningConfig([&](const std::optional<ConfigTypes::TunnelConfig>& record) { running = record; });
    EXPECT_TRUE(watch.guiThreadKeptTurning()) << "the GUI thread waited on the helper";
    ASSERT_TRUE(QTest::qWaitFor([&] { return running.has_value(); }, kWaitMs));
    EXPECT_TRUE(*running);
    EXPECT_TRUE(app->getConfigManager()->getRuntimeConfig(app->getActiveTunnelId())) << "the read is cached";
}

// A client's tunnel address on its page comes from the server's stored record and its key, with no helper read:
// a client that has a peer shows the address it was given, a new one the address its key will get.
TEST_F(MainAppTest, TheClientPageTunnelAddressIsTheOneTheServerGivesThatKey) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    MainAppServerTunnelView view(*app);
    MainAppServerPeers peers(*app);
    peers.loadPeerDeviceMapping();
    const ConfigTypes::KeyBytes added(32, 1);
    const auto given = waitForAdd(peers, added);
    ASSERT_TRUE(given);
    const auto base64 = [](const ConfigTypes::KeyBytes& key) {
        return QString::fromStdString(ConfigTypes::bytesToBase64(key));
    };
    EXPECT_EQ(view.clientTunnelAddress(base64(added)), QString::fromStdString(*given).section('/', 0, 0));
    ConfigTypes::KeyBytes fresh(32, 0);
    fresh[30] = 0x12;
    fresh[31] = 0x34;
    const QString serverSubnet = view.serverAddress()->section('.', 0, 1);
    EXPECT_EQ(view.clientTunnelAddress(base64(fresh)), serverSubnet + ".18.52");
    EXPECT_EQ(view.clientTunnelAddress("not base64"), "");
}

TEST_F(MainAppTest, RuntimeQueriesReadTheActiveServerTunnelAndNeverLogTheClientsKey) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    const std::string tunnelId = app->getActiveTunnelId();
    const auto readActiveTunnel = [this] {
        std::optional<std::optional<ConfigTypes::TunnelConfig>> running;
        app->readActiveTunnelRuntimeConfig(
            "UIController::showClientDetailsFor",
            [&](const std::optional<ConfigTypes::TunnelConfig>& record) { running = record; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return running.has_value(); }, kWaitMs));
        return running.value_or(std::nullopt);
    };

    std::optional<IRuntimeStatsSource::TunnelReading> reading;
    app->readActiveTunnelAsync([&](IRuntimeStatsSource::TunnelReading read) { reading = read; }, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return reading.has_value(); }, kWaitMs));
    EXPECT_TRUE(reading->runtime);
    EXPECT_TRUE(app->getConfigManager()->getRuntimeConfig(tunnelId)) << "a fetch is cached in the store";
    EXPECT_EQ(environment.countInLog("GET_CONFIGURATION requests processed (1 from timers, 0 from events)"), 1);
    EXPECT_TRUE(readActiveTunnel());
    EXPECT_THAT(app->exportRuntimeConfig().toStdString(),
                ::testing::HasSubstr("[Active Tunnel]\nTunnel ID: " + tunnelId + "\n\n[Interface]\n"));

    EXPECT_TRUE(app->generateQRCode(0).isEmpty());
    EXPECT_EQ(environment.countInLog("Error generating QR code: Invalid client index."), 1);

    auto server = app->getConfigManager()->getServerConfig(tunnelId);
    ConfigTypes::PeerConfig client;
    client.privateKey = ConfigTypes::generatePrivateKey();
    client.publicKey = ConfigTypes::derivePublicKey(*client.privateKey);
    client.allowedIps = {"100.100.7.9/32"};
    server.peers.push_back(client);
    app->getConfigManager()->setServerConfig(tunnelId, server);
    app->setKnownPublicIp("203.0.113.5");
    const auto generated = app->getGeneratedClientConfig(0);
    EXPECT_EQ(generated.peers.at(0).endpoint, "203.0.113.5:33535");
    const QByteArray png = QByteArray::fromBase64(app->generateQRCode(0).toLatin1());
    EXPECT_TRUE(png.startsWith("\x89PNG"));
    EXPECT_EQ(environment.countInLog(QString::fromStdString(ConfigTypes::bytesToBase64(*client.privateKey))), 0);

    // Health-check data that cannot be read leaves the running configuration's reading as it is.
    wrapper->healthCheckDataThrows = true;
    reading.reset();
    app->readActiveTunnelAsync([&](IRuntimeStatsSource::TunnelReading read) { reading = read; }, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return reading.has_value(); }, kWaitMs));
    EXPECT_TRUE(reading->runtime);
    EXPECT_EQ(reading->healthCheckData, WireGuard::WireGuardWrapperBase::kEmptyHealthCheckData);
    EXPECT_EQ(environment.countInLog("MainApp: Failed to get health check data: the health-check answer broke off"), 1);
    wrapper->healthCheckDataThrows = false;

    wrapper->helperUp = false;
    EXPECT_FALSE(readActiveTunnel());
    reading.reset();
    app->readActiveTunnelAsync([&](IRuntimeStatsSource::TunnelReading read) { reading = read; }, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return reading.has_value(); }, kWaitMs));
    EXPECT_FALSE(reading->runtime);
    EXPECT_EQ(reading->healthCheckData, "{}");
}

// A refused start answers its caller once through the callback as well as its return, with why; it makes no tunnel
// for a server that never gave this device a client configuration.
TEST_F(MainAppTest, ARefusedClientTunnelStartAnswersItsCallbackOnce) {
    makeApp("client");
    ASSERT_TRUE(initialize());
    QStringList answers;
    EXPECT_FALSE(app->startClientTunnel(
        QStringLiteral("server-without-config"),
        [&answers](bool ok, const QString& reason) { answers << (ok ? QStringLiteral("ok") : reason); }));
    EXPECT_EQ(answers, QStringList{QStringLiteral("No client config found for server-without-config")});
    EXPECT_TRUE(app->getActiveServerId().isEmpty());
}

// A tunnel layer that throws when asked to start or stop a client tunnel is told as a failed start or stop: the
// start's caller hears it once, and the tunnel does not read as being stopped for good.
TEST_F(MainAppTest, AClientTunnelStartOrStopTheTunnelLayerThrowsAtIsToldAsFailed) {
    makeApp("client");
    ASSERT_TRUE(initialize());
    const ConfigTypes::PeerConfig server = startClientTunnel();
    ASSERT_FALSE(HasFatalFailure());

    wrapper->deactivationThrows = true;
    EXPECT_FALSE(app->stopClientTunnel(kClientTunnelServer));
    wrapper->deactivationThrows = false;
    EXPECT_EQ(environment.countInLog("MainApp: Failed to stop client tunnel: deactivation refused"), 1);
    EXPECT_FALSE(app->isTunnelBeingStopped());
    bool stopped = false;
    ASSERT_TRUE(app->stopClientTunnel(kClientTunnelServer, [&stopped] { stopped = true; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped; }, kWaitMs));

    wrapper->activationThrows = true;
    QStringList answers;
    EXPECT_FALSE(app->startClientTunnel(kClientTunnelServer, [&answers](bool ok, const QString& reason) {
        answers << (ok ? QStringLiteral("ok") : reason);
    }));
    wrapper->activationThrows = false;
    EXPECT_EQ(answers, QStringList{QStringLiteral("activation refused")});
    EXPECT_EQ(environment.countInLog("MainApp: Failed to start client tunnel: activation refused"), 1);
}

// A new key moves a server's client to the address derived from it; the lone peer of a client's record keeps the
// addresses it was given.
TEST_F(MainAppTest, ANewPeerKeyMovesTheAddressOnlyOnAServerRecord) {
    makeApp("client");
    ASSERT_TRUE(initialize());
    const ConfigTypes::PeerConfig server = startClientTunnel();
    ASSERT_FALSE(HasFatalFailure());
    MainAppServerPeers peers(*app);
    const ConfigTypes::KeyBytes key(32, 7);
    ASSERT_TRUE(peers.updatePeerPublicKey(0, key));
    const ConfigTypes::TunnelConfig stored =
        app->getConfigManager()->getTunnelConfig(kClientTunnelServer.toStdString());
    ASSERT_EQ(stored.peers.size(), 1u);
    EXPECT_EQ(stored.peers.front().publicKey, key);
    EXPECT_EQ(stored.peers.front().allowedIps, server.allowedIps);
}

// Bytes received are the evidence that a connection works: a reading the helper could not give is no
// evidence, and the counters stored from the tunnel's previous session must never stand in for it.
TEST_F(MainAppTest, ReceivedBytesComeOnlyFromTheRunningTunnel) {
    makeApp("client");
    ASSERT_TRUE(initialize());
    const ConfigTypes::PeerConfig server = startClientTunnel();
    ASSERT_FALSE(HasFatalFailure());
    ConfigTypes::PeerConfig running = server;
    running.rxBytes = 92;
    wrapper->setRunningPeers({running});
    const auto receivedBytes = [this] {
        QSignalSpy ready(app.get(), &MainApp::tunnelRxBytesReady);
        app->getTunnelRxBytesAsync(kClientTunnelServer);
        return ready.wait(kWaitMs) ? ready.last().at(1).toULongLong() : ~0ULL;
    };
    // The start may still be settling (a listen port moved): the running tunnel answers once it has.
    ASSERT_TRUE(QTest::qWaitFor([&] { return receivedBytes() == 92u; }, kWaitMs));

    ConfigTypes::PeerConfig previousSession = server;
    previousSession.rxBytes = 236;
    ConfigTypes::TunnelConfig stored;
    stored.peers = {previousSession};
    app->getConfigManager()->setRuntimeConfig(kClientTunnelServer.toStdString(), stored);
    wrapper->helperUp = false;
    EXPECT_EQ(receivedBytes(), 0u);
}

// The session checks of a client connection ask the helper off the GUI thread: its latest handshake is read
// while the GUI thread turns, and the session's counters come from the last reading without asking again. A
// helper that cannot answer gives no handshake at all, not a handshake of 0.
TEST_F(MainAppTest, SessionChecksReadTheClientTunnelWithoutHoldingTheGuiThread) {
    makeApp("client");
    ASSERT_TRUE(initialize());
    ConfigTypes::PeerConfig running = startClientTunnel();
    ASSERT_FALSE(HasFatalFailure());
    running.lastHandshakeTimeSec = 1700000000;
    running.txBytes = 40;
    running.rxBytes = 92;
    wrapper->setRunningPeers({running});
    std::optional<std::optional<std::int64_t>> handshake;
    const auto readHandshake = [&] {
        handshake.reset();
        app->readClientTunnelLastHandshake(kClientTunnelServer,
                                           [&](std::optional<std::int64_t> read) { handshake = read; });
        return QTest::qWaitFor([&] { return handshake.has_value(); }, kWaitMs);
    };
    // The start may still be settling (a listen port moved): the running tunnel answers once it has.
    ASSERT_TRUE(QTest::qWaitFor([&] { return readHandshake() && handshake->has_value(); }, kWaitMs));

    handshake.reset();
    wrapper->holdConfiguration = true;
    QuillmereTest::HeldCallWatch watch(wrapper->holdConfiguration);
    app->readClientTunnelLastHandshake(kClientTunnelServer,
                                       [&](std::optional<std::int64_t> read) { handshake = read; });
    const ISessionCounters::Traffic traffic = app->lastReadTraffic(kClientTunnelServer);
    EXPECT_TRUE(watch.guiThreadKeptTurning()) << "the GUI thread waited on the helper";
    EXPECT_EQ(traffic.txBytes, 40u);
    EXPECT_EQ(traffic.rxBytes, 92u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return handshake.has_value(); }, kWaitMs));
    EXPECT_EQ(*handshake, 1700000000);

    wrapper->helperUp = false;
    ASSERT_TRUE(readHandshake());
    EXPECT_EQ(*handshake, std::nullopt);
    EXPECT_EQ(app->lastReadTraffic(kClientTunnelServer).rxBytes, 92u);
}

// A client tunnel's stop reads its counters once more, off the GUI thread and before the tunnel is taken down: the
// traffic since the connection card's last reading reaches the session's report. A tunnel that is already gone
// gives no reading.
TEST_F(MainAppTest, AClientTunnelsStopReadsItsLastCountersBeforeTakingItDown) {
    makeApp("client");
    ASSERT_TRUE(initialize());
    ConfigTypes::PeerConfig running = startClientTunnel();
    ASSERT_FALSE(HasFatalFailure());
    running.txBytes = 40;
    running.rxBytes = 92;
    wrapper->setRunningPeers({running});
    bool read = false;
    const auto cardReading = [&] {
        read = false;
        app->readClientTunnelLastHandshake(kClientTunnelServer, [&](std::optional<std::int64_t>) { read = true; });
        return QTest::qWaitFor([&] { return read; }, kWaitMs) &&
               app->lastReadTraffic(kClientTunnelServer).rxBytes == 92u;
    };
    // The start may still be settling (a listen port moved): the running tunnel answers once it has.
    ASSERT_TRUE(QTest::qWaitFor(cardReading, kWaitMs));
    running.txBytes = 1540;
    running.rxBytes = 2092;
    wrapper->setRunningPeers({running});

    std::optional<std::optional<ISessionCounters::Traffic>> final;
    const auto record = [&](std::optional<ISessionCounters::Traffic> traffic) { final = traffic; };
    wrapper->holdConfiguration = true;
    QuillmereTest::HeldCallWatch watch(wrapper->holdConfiguration);
    ASSERT_TRUE(app->stopClientTunnelCounted(kClientTunnelServer, record));
    EXPECT_TRUE(watch.guiThreadKeptTurning()) << "the GUI thread waited on the helper";
    ASSERT_TRUE(QTest::qWaitFor([&] { return final.has_value(); }, kWaitMs));
    ASSERT_TRUE(final->has_value()) << "the stop took no reading of the running tunnel";
    EXPECT_EQ((*final)->txBytes, 1540u);
    EXPECT_EQ((*final)->rxBytes, 2092u);
    EXPECT_TRUE(wrapper->runningInterfaces().empty());

    startClientTunnel();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wrapper->deactivateTunnel(kClientTunnelServer.toStdString()));
    final.reset();
    ASSERT_TRUE(app->stopClientTunnelCounted(kClientTunnelServer, record));
    ASSERT_TRUE(QTest::qWaitFor([&] { return final.has_value(); }, kWaitMs));
    EXPECT_FALSE(final->has_value());
}

TEST_F(MainAppTest, ClientWithoutAServerExportsTheNoTunnelForm) {
    makeApp("client");
    EXPECT_THAT(app->exportRuntimeConfig().toStdString(), ::testing::HasSubstr("[No Active Tunnel]\n"));
    EXPECT_EQ(app->lastReadTraffic("{AB-12}").rxBytes, 0u);
    EXPECT_EQ(app->lastReadTraffic("ab-12").txBytes, 0u);
    std::optional<std::optional<std::int64_t>> handshake;
    app->readClientTunnelLastHandshake("ab-12", [&](std::optional<std::int64_t> read) { handshake = read; });
    ASSERT_TRUE(handshake.has_value());
    EXPECT_FALSE(*handshake);
}

TEST_F(MainAppTest, StartUpNatTypeCheckThatFellIntoTheHelperInitialisationRunsOnceTheResultIsApplied) {
    makeApp("server");
    const WireGuard::NatTypeResult natType{"BEHAVIOR_EIM", "FILTERING_APDF", "198.51.100.1"};
    wrapper->natType = natType;
    QSignalSpy republished(app.get(), &MainApp::deviceModeRepublishRequested);
    holdWorker = true;
    app->startRunning();
    // The start-up countdown ends while the helper is still being initialised: that check is skipped.
    endNatTypeCountdown();
    EXPECT_EQ(wrapper->natTypeChecks, 0);
    holdWorker = false;
    ASSERT_TRUE(waitForRuns(1));
    ASSERT_TRUE(finished->last().at(0).toBool());

    endNatTypeCountdown();
    EXPECT_EQ(wrapper->natTypeChecks, 1);
    EXPECT_EQ(app->getNetworkAddressManager()->getNatTypeInfo(), natType);
    ASSERT_EQ(republished.count(), 1);
    EXPECT_EQ(republished.at(0).at(0).toString(), "server");
}

TEST_F(MainAppTest, NetworkChangesWithinTheDebounceGiveOneNatTypeCheckMoveTheGatewayMappingAndAClientPublishesNothing) {
    makeApp("client");
    wrapper->natType = {"BEHAVIOR_SYM", "FILTERING_APDF", "198.51.100.1"};
    QSignalSpy republished(app.get(), &MainApp::deviceModeRepublishRequested);
    app->startRunning();
    ASSERT_TRUE(waitForRuns(1));
    endNatTypeCountdown();
    ASSERT_EQ(wrapper->natTypeChecks, 1);
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->starts, 1);

    wrapper->natType = {"BEHAVIOR_EIM", "FILTERING_APDF", "198.51.100.1"};
    auto* traversal = app->getNatTraversalManager();
    traversal->applyServerMappingAnswers(33535, {"198.51.100.1:33535", "198.51.100.1:33535"});
    ASSERT_TRUE(traversal->hasFreshServerMapping(33535));
    for (int change = 0; change < 3; ++change) {
        monitor->change();
        endNatTypeCountdown(1000);
    }
    EXPECT_EQ(wrapper->natTypeChecks, 1);
    EXPECT_FALSE(traversal->hasFreshServerMapping(33535));
    const auto linesAt = [&](const QString& level) {
        return environment.currentLog()
            .split('\n')
            .filter(QRegularExpression("\\[" + level + "\\] .*Detected network change via unified monitor"))
            .size();
    };
    EXPECT_EQ(linesAt("INFO"), 3) << "an info line for each change";
    const auto recorded = wrapper->portForwarding->recorded();
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "network change"), 3) << "the gateway mapping follows";
    endNatTypeCountdown();
    EXPECT_EQ(wrapper->natTypeChecks, 2);
    EXPECT_EQ(app->getNetworkAddressManager()->getNatTypeInfo().behavior, "BEHAVIOR_EIM");
    EXPECT_EQ(republished.count(), 0);
}

TEST_F(MainAppTest, AHelperInitialisationFirstFreesThePortTheNatKeepAliveHolds) {
    makeApp("client");
    QUdpSocket probe;
    ASSERT_TRUE(probe.bind(QHostAddress::Any, 0));
    const quint16 port = probe.localPort();
    probe.close();
    WireGuard::NatTraversalManager* nat = app->getNatTraversalManager();
    ASSERT_NE(nat, nullptr);
    ASSERT_TRUE(nat->startUdpKeepAlive(port, QStringLiteral("127.0.0.1"), 9, {}));
    QUdpSocket held;
    ASSERT_FALSE(held.bind(QHostAddress::Any, port));

    ASSERT_TRUE(initialize());
    QUdpSocket tunnelPort;
    EXPECT_TRUE(tunnelPort.bind(QHostAddress::Any, port)) << tunnelPort.errorString().toStdString();
}

// The service stays outside only the tunnels an attempt brings up: a tunnel started outside an attempt, or brought
// back by the helper after the attempt ended, routes it like all other traffic.
TEST_F(MainAppTest, ATunnelBroughtUpOutsideAnAttemptKeepsNothingOutsideItsRoutes) {
    makeApp("client");
    ASSERT_TRUE(initialize());
    const std::vector<std::string> service{"192.0.2.80"};
    wrapper->keepOutsideConnectingTunnels(service);
    startClientTunnel();
    EXPECT_TRUE(wrapper->keptOutside().empty());

    wrapper->keepOutsideConnectingTunnels(service);
    emit app->getClientConnectionManager()->connectionCompleted(kClientTunnelServer, false, "Disconnected by user",
                                                                ConnectionPhase::Idle);
    ASSERT_TRUE(wrapper->activateTunnel(kClientTunnelServer.toStdString()));
    EXPECT_TRUE(wrapper->keptOutside().empty());
}

TEST_F(MainAppTest, StunWorkAnswersOnTheGuiThreadAndNeverOnceTheApplicationIsQuitting) {
    makeApp("server");
    wrapper->stunAnswer = {true, "198.51.100.1:40000"};
    std::vector<std::string> endpoints;
    QThread* answeredOn = nullptr;
    app->probeServerMappingAsync(33535, false, [&](std::vector<std::string> got) {
        endpoints = std::move(got);
        answeredOn = QThread::currentThread();
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answeredOn != nullptr; }, kWaitMs));
    EXPECT_EQ(answeredOn, QThread::currentThread());
    EXPECT_EQ(endpoints, std::vector<std::string>{"198.51.100.1:40000"});

    std::optional<std::pair<QString, int>> mapped;
    app->performStunRequestAsync(40000, [&](bool ok, const QString& address, int port) {
        if (ok) mapped = {address, port};
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return mapped.has_value(); }, kWaitMs));
    EXPECT_EQ(mapped->first, "198.51.100.1");
    EXPECT_EQ(mapped->second, 40000);

    // A request still running when the application quits: shutdown waits for it, and its answer is dropped.
    wrapper->holdStun = true;
    bool lateAnswer = false;
    app->performStunRequestAsync(40001, [&](bool, const QString&, int) { lateAnswer = true; });
    app->probeServerMappingAsync(33535, true, [&](std::vector<std::string>) { lateAnswer = true; });
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        wrapper->holdStun = false;
    });
    app->handleAppAboutToQuit();
    release.join();
    QTest::qWait(100);
    EXPECT_FALSE(lateAnswer);
}

TEST_F(MainAppTest, TheDeviceListShowsTheUsersServersAndItsRequestsReachTheApplicationCore) {
    makeApp("client");
    ASSERT_TRUE(initialize());
    UIController window(app.get());
    DeviceListScreen* list = window.getDeviceListScreen();
    Server listed;
    listed.name = "home";
    listed.isOnline = true;
    const QString id = listed.id.toString(QUuid::WithoutBraces);
    emit app->getContactHandler()->serversUpdated({listed});
    ASSERT_NE(list->rowButton(id), nullptr);
    ASSERT_EQ(list->rowButton(id)->text(), "Use");
    // Signed in but without a link (the test session speaks to no service): the request is refused plainly and the
    // row is offered again.
    list->rowButton(id)->click();
    EXPECT_EQ(environment.countInLog("MainApp: Not connecting to " + id + ": the link to the web service is not up"),
              1);
    EXPECT_FALSE(list->hasPendingUseRequest(id));
    EXPECT_EQ(list->rowButton(id)->text(), "Use");

    // Server mode through the settings' switch and its confirmation.
    window.showDeviceSettings();
    DeviceSettingsScreen* settings = window.deviceSettingsScreen();
    auto switches = settings->findChildren<ToggleSwitch*>();
    const auto serverMode = std::find_if(switches.begin(), switches.end(),
                                         [](ToggleSwitch* each) { return each->accessibleName() == "Server Mode"; });
    ASSERT_NE(serverMode, switches.end());
    QTest::mouseClick(*serverMode, Qt::LeftButton);
    QWidget* prompt = settings->findChild<QWidget*>("inAppPromptOverlay");
    ASSERT_NE(prompt, nullptr);
    for (auto* button : prompt->findChildren<QPushButton*>())
        if (button->text() == "Switch") button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->getOperationMode() == "server"; }, kWaitMs));
    EXPECT_FALSE(list->rowButton(id)->isEnabled()) << "a server offered to use another";
}

// The manager's reports of an attempt the application core started (after a server took this device) and of
// its loss reach the device list's dock; a loss reconnects by itself once.
TEST_F(MainAppTest, TheDeviceListFollowsTheConnectionManagersReports) {
    makeApp("client");
    ASSERT_TRUE(initialize());
    UIController window(app.get());
    DeviceListScreen* list = window.getDeviceListScreen();
    ClientConnectionManager* manager = app->getClientConnectionManager();
    ASSERT_NE(manager, nullptr);
    Server listed;
    listed.name = "home";
    listed.isOnline = true;
    const QString id = listed.id.toString(QUuid::WithoutBraces);
    emit app->getContactHandler()->serversUpdated({listed});

    emit manager->connectionPhaseChanged(id, ConnectionPhase::DirectIP, "Connecting...");
    EXPECT_EQ(list->connectionState(), DeviceListScreen::Connecting);
    EXPECT_EQ(list->dockStatusText(), QString::fromUtf8("Trying direct connection…"));
    emit manager->connectionProgress(id, 40, "Validating");
    EXPECT_EQ(list->dockStatusText(), "Validating (40%)");
    emit manager->connectionCompleted(id, true, "Connected", ConnectionPhase::DirectIP);
    EXPECT_EQ(list->connectionState(), DeviceListScreen::Connected);

    emit manager->connectionLost(id, listed, "no handshake", ClientConnectionManager::LossCause::ServerUnresponsive);
    EXPECT_EQ(environment.countInLog("UIController: Connection to " + id + " lost (no handshake)"), 1);
    EXPECT_EQ(list->connectionState(), DeviceListScreen::Connecting) << "reconnecting at once";
    emit manager->connectionLost(id, listed, "no handshake", ClientConnectionManager::LossCause::ServerUnresponsive);
    EXPECT_EQ(list->connectionState(), DeviceListScreen::Idle);
    EXPECT_EQ(environment.countInLog("it did so less than two minutes ago"), 1);
}

// A server that drops this device ends the connection before the window hears the new server list (the
// application core takes the list first): the window shows why and asks that server for nothing again.
TEST_F(MainAppTest, AServerThatDropsThisDeviceEndsTheConnectionWithoutAReconnect) {
    makeApp("client");
    ASSERT_TRUE(initialize());
    UIController window(app.get());
    DeviceListScreen* list = window.getDeviceListScreen();
    ClientConnectionManager* manager = app->getClientConnectionManager();
    Server listed;
    listed.name = "home";
    listed.isOnline = true;
    listed.isClientOf = true;
    const QString id = listed.id.toString(QUuid::WithoutBraces);
    emit app->getContactHandler()->serversUpdated({listed});
    emit manager->connectionPhaseChanged(id, ConnectionPhase::DirectIP, "Connecting...");
    emit manager->connectionCompleted(id, true, "Connected", ConnectionPhase::DirectIP);
    ASSERT_EQ(list->connectionState(), DeviceListScreen::Connected);

    const QString reason = "the server no longer has this device as its client";
    emit manager->connectionLost(id, listed, reason, ClientConnectionManager::LossCause::DroppedByServer);
    listed.isClientOf = false;
    emit app->getContactHandler()->serversUpdated({listed});

    EXPECT_EQ(list->connectionState(), DeviceListScreen::Idle);
    EXPECT_EQ(environment.countInLog("UIController: Not reconnecting to " + id + " by itself (the server dropped"), 1);
    EXPECT_EQ(environment.countInLog("Reconnecting to"), 0);
    EXPECT_EQ(environment.countInLog("MainApp: Asking server"), 0);
    EXPECT_EQ(environment.countInLog("MainApp: Not connecting to"), 0);
    QStringList notices;
    for (auto* label : window.mainWindow()->findChildren<QLabel*>("inAppNoticeBannerText")) notices << label->text();
    EXPECT_TRUE(notices.join('\n').contains("no longer has this device as its client"))
        << notices.join('\n').toStdString();
}

// The window's statistics run only while the device is a server, and the overview lists the devices that the
// server's peer list names as its clients, not a server that a list of the device's client days left behind.
TEST_F(MainAppTest, TheWindowShowsTheServersClientDevicesOnlyWhileItIsAServer) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    UIController window(app.get());
    RuntimeStatsManager* stats = window.getRuntimeStatsManager();
    const QString started =
        "UIController: RuntimeStatsManager started with 1000ms update interval and 120s health check timeout";
    EXPECT_TRUE(stats->isRunning());
    EXPECT_EQ(environment.countInLog(started), 1);
    window.showServerOverviewScreen();
    window.mainWindow()->show();
    auto* list = window.serverOverview()->findChild<QListWidget*>("clientList");
    ASSERT_NE(list, nullptr);

    const auto key = [](std::uint8_t fill) { return ConfigTypes::bytesToBase64(ConfigTypes::KeyBytes(32, fill)); };
    app->getContactHandler()->handlePeerListResponse(
        {{"device_id", MainAppServerPeers(*app).ownDeviceId().toStdString()},
         {"peers",
          {{{"device_id", "laptop-id"}, {"name", "Laptop"}, {"public_key", key(8)}, {"is_server", true}},
           {{"device_id", "phone-id"}, {"name", "Phone"}, {"public_key", key(9)}, {"is_server", false}}}}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->count() > 0; }, kWaitMs));
    EXPECT_EQ(list->count(), 1);
    EXPECT_EQ(list->itemWidget(list->item(0))->findChild<QLabel*>("clientNameLabel")->text(), "Phone");

    QSignalSpy modeChanged(app.get(), &MainApp::operationModeChanged);
    app->setOperationMode("client");
    ASSERT_TRUE(QTest::qWaitFor([&] { return modeChanged.count() == 1; }, kWaitMs));
    EXPECT_FALSE(stats->isRunning());

    app->setOperationMode("server");
    ASSERT_TRUE(QTest::qWaitFor([&] { return modeChanged.count() == 2; }, kWaitMs));
    EXPECT_TRUE(stats->isRunning());
    EXPECT_EQ(environment.countInLog(started), 2);
}

// The service's word on this server's own place may come before the window is made; the overview's globe still
// gets it, and a place sent for another device is not taken as the server's.
TEST_F(MainAppTest, TheServerOverviewTakesTheOwnPlaceTheServiceSentBeforeTheWindow) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    const std::string own = MainAppServerPeers(*app).ownDeviceId().toStdString();
    app->getContactHandler()->handleClientGeolocationUpdate(
        {{"device_id", "someone-else"}, {"latitude", 40.7}, {"longitude", -74.0}});
    app->getContactHandler()->handleClientGeolocationUpdate(
        {{"device_id", own}, {"latitude", 50.1}, {"longitude", 8.7}});
    UIController window(app.get());
    std::optional<GlobeOwnLocation> place;
    QObject::connect(window.serverOverview(), &ServerOverviewScreen::serverSceneChanged,
                     [&](GlobeOwnLocation location, QList<GlobeClient>, QString) { place = location; });
    window.showServerOverviewScreen();
    window.mainWindow()->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return place.has_value(); }, kWaitMs));
    EXPECT_TRUE(place->valid);
    EXPECT_EQ(place->latitude, 50.1);
    EXPECT_EQ(place->longitude, 8.7);
}

// Without a link to the service a confirmed removal removes nothing: the peer stays and the page says why.
TEST_F(MainAppTest, RemovingADeviceWithoutTheServiceKeepsItAndSaysSo) {
    makeApp("server");
    ASSERT_TRUE(initialize());
    UIController window(app.get());
    window.showServerOverviewScreen();
    window.mainWindow()->show();
    MainAppServerPeers peers(*app);
    peers.loadPeerDeviceMapping();
    ASSERT_TRUE(waitForAdd(peers, ConfigTypes::KeyBytes(32, 7)));
    peers.associateDeviceWithPeer(0, "phone-id");

    emit window.serverOverview()->clientDetailsScreen()->removePeerRequested("phone-id", "Phone");
    QPushButton* confirm = nullptr;
    for (QPushButton* button : window.serverOverview()->findChildren<QPushButton*>())
        if (button->text() == "Remove Device" && button->isVisible()) confirm = button;
    ASSERT_NE(confirm, nullptr) << "the removal is asked first";
    confirm->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            auto* text = window.serverOverview()->findChild<QLabel*>("inAppNoticeBannerText");
            return text && text->text().contains("Couldn't remove device: not connected to server.");
        },
        kWaitMs));
    EXPECT_EQ(peers.getServerPeers().size(), 1u);
    EXPECT_EQ(environment.countInLog("UIController: Peer phone-id not removed: not connected to the service"), 1);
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
    const auto firstAddress = waitForAdd(peers, first);
    const auto secondAddress = waitForAdd(peers, second);
    ASSERT_TRUE(firstAddress && secondAddress);
    EXPECT_NE(*firstAddress, *secondAddress);
    peers.associateDeviceWithPeer(0, "device-a");
    peers.associateDeviceWithPeer(1, "device-b");
    // A stale entry sharing the removed index goes with it.
    peers.associateDeviceWithPeer(0, "stale");

    ASSERT_TRUE(waitForRemoval(peers, "device-a"));
    ASSERT_EQ(peers.getServerPeers().size(), 1u);
    EXPECT_EQ(peers.getServerPeers().front().publicKey, second);
    EXPECT_EQ(peers.getPeerIndexForDevice("device-b"), 0u) << "the later peer's mapping did not move down";
    EXPECT_FALSE(peers.getPeerIndexForDevice("stale"));

    // A removal that finds no peer still drops every other device on that index.
    peers.associateDeviceWithPeer(5, "ghost");
    peers.associateDeviceWithPeer(5, "ghost-sharer");
    EXPECT_FALSE(waitForRemoval(peers, "ghost"));
    EXPECT_FALSE(peers.getPeerIndexForDevice("ghost"));
    EXPECT_FALSE(peers.getPeerIndexForDevice("ghost-sharer"));
    EXPECT_EQ(environment.countInLog("Also removing peer mappings that shared index 5: ghost-sharer"), 1);
    EXPECT_EQ(peers.getServerPeers().size(), 1u);

    std::optional<bool> endpointSet;
    peers.updatePeerEndpoint("DEVICE-B", "198.51.100.7:51820", 7, [&](bool ok) { endpointSet = ok; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return endpointSet.has_value(); }, kWaitMs));
    ASSERT_TRUE(*endpointSet);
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

// An entry that names no peer of the server tunnel is dropped by a rebuild that keeps the others, and the device
// is looked up again; a peer the helper does not take the endpoint for is reported, not only logged.
TEST_F(MainAppTest, AStalePeerIndexRebuildsTheMappingAndAFailedEndpointUpdateIsReported) {
    MainAppServerPeers peers = serverWithOnePeer("device-b");
    ASSERT_FALSE(HasFailure());
    peers.associateDeviceWithPeer(5, "ghost");
    const auto setEndpoint = [&](const QString& deviceId) {
        std::optional<bool> set;
        peers.updatePeerEndpoint(deviceId, "198.51.100.7:51820", 7, [&](bool ok) { set = ok; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return set.has_value(); }, kWaitMs));
        return set.value_or(false);
    };

    EXPECT_FALSE(setEndpoint("ghost"));
    EXPECT_EQ(environment.countInLog("Still no peer found for device ID after rebuild: ghost"), 1);
    MainAppServerPeers reloaded(*app);
    reloaded.loadPeerDeviceMapping();
    EXPECT_FALSE(reloaded.getPeerIndexForDevice("ghost"));
    EXPECT_EQ(reloaded.getPeerIndexForDevice("device-b"), 0u);

    wrapper->activationFails = true;
    EXPECT_FALSE(setEndpoint("device-b"));
    EXPECT_EQ(environment.countInLog("reportError: PEER_ENDPOINT_UPDATE_FAILED - Failed to update peer endpoint: "
                                     "Failed to apply updated configuration: ERROR applying configuration"),
              1);
}

// Where the server last heard each client from is in its stored record as soon as a reading of the running tunnel
// shows it, not only once a quit stores it: a start after a kill finds it too. A client heard from elsewhere
// again within the least gap between two writes is stored at the gap's end, the latest place only.
TEST_F(MainAppTest, AServerStoresWhereItHearsItsClientsFromWithoutAQuit) {
    MainAppServerPeers peers = serverWithOnePeer("laptop-id");
    ASSERT_FALSE(HasFailure());
    const std::string tunnelId = app->getActiveTunnelId();
    const auto hear = [&](const char* endpoint) {
        ConfigTypes::PeerConfig client = peers.getServerPeers().front();
        client.endpoint = endpoint;
        wrapper->setRunningPeers({client});
        std::optional<IRuntimeStatsSource::TunnelReading> reading;
        app->readActiveTunnelAsync([&](IRuntimeStatsSource::TunnelReading read) { reading = read; }, true);
        EXPECT_TRUE(QTest::qWaitFor([&] { return reading.has_value(); }, kWaitMs));
    };
    // What the next start reads, with no quit in between.
    const auto storedEndpoint = [&] {
        BlockingWork::pool()->waitForDone();
        WireGuard::WireGuardConfigManager nextStart(std::make_shared<WireGuard::NetworkAddressManager>(), session);
        EXPECT_TRUE(nextStart.loadServerConfigs());
        return nextStart.getServerConfig(tunnelId).peers.at(0).endpoint.value_or("(none)");
    };

    hear("198.51.100.7:40001");
    EXPECT_EQ(storedEndpoint(), "198.51.100.7:40001");
    hear("198.51.100.7:40002");
    hear("198.51.100.7:40003");
    EXPECT_EQ(storedEndpoint(), "198.51.100.7:40001") << "a write for every reading";
    timerClock->advance(ServerEndpointKeeper::kLeastStoreGapMs);
    EXPECT_EQ(storedEndpoint(), "198.51.100.7:40003");
    EXPECT_EQ(environment.countInLog("MainApp: Stored the endpoints of 1 client(s) of server tunnel"), 2);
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
