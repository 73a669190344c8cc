// The application core against a real helper service installed in a temporary root, in network and mount
// namespaces of this test process's own: a killed helper is found by the health check and the server
// tunnel comes back; Repair reinstalls and restarts the service (through the installer installed beside it) and the
// program reconnects.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <filesystem>

#include "ISession.h"
#include "IsolatedAppEnvironment.h"
#include "MainApp.h"
#include "NetworkNamespaceFixture.h"
#include "Os/GroupDatabase.h"
#include "Os/ServiceControl.h"
#include "Platform/HelperServiceLocations.h"
#include "Platform/WindowsServiceManager.h"
#include "ProcessIsolation.h"
#include "ProgramHome.h"
#include "UI/HelperInitializationScreen.h"
#include "UpdatePackageLab.h"
#include "WireGuard/Win/WireGuardWrapperWin.h"
#include "support/AdoptedDaemons.h"
#include "support/FixedSession.h"
#include "support/HelperServiceVariables.h"
#include "support/OwnHelperGroup.h"

namespace {

using Clock = MainAppEnvironment::Clock;
constexpr int kWaitMs = 20000;
std::string isolationProblem;

class HelperRepairTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isolationProblem.empty()) {
            if (QuillmereTest::underCi()) FAIL() << isolationProblem;
            GTEST_SKIP() << isolationProblem;
        }
        root = environment.root().toStdString() + "/machine";
        std::filesystem::create_directories(root);
        ::chmod(environment.root().toUtf8().constData(), 0755);
        ::chmod(root.c_str(), 0755);
        locations.installDirectory = root + "/opt";
        locations.systemdUnitDirectory = root + "/systemd";
        locations.stateDirectory = root + "/state";
        locations.socketPath = root + "/helper.sock";
        locations.logDirectory = root + "/log";
        locations.polkitActionDirectory = root + "/polkit-actions";
        locations.polkitRulesDirectory = root + "/polkit-rules";
        locations.group = group.name();
        QuillmereTest::pointHelperServiceAt(environment, locations);
        if (Os::ServiceControl::systemdIsRunning()) GTEST_SKIP() << "systemd would run the service outside the test";
        // The build's programs as the development install has them, signed with the build's lab: root installs and
        // repairs only what the maker signed.
        const std::string program = environment.root().toStdString() + "/program";
        std::filesystem::create_directories(program);
        for (const auto& [name, built] :
             {std::pair{"QuillmereHelper", QUILLMERE_HELPER_BUILD_PATH},
              std::pair{"quillmere-wireguard-go", QUILLMERE_WIREGUARD_GO_BUILD_PATH},
              std::pair{"quillmere-helper-installer", QUILLMERE_HELPER_INSTALLER_BUILD_PATH}}) {
            std::filesystem::copy_file(built, program + "/" + name);
            ASSERT_TRUE(UpdatePackageLab::sign(QString::fromStdString(program + "/" + name),
                                               UpdatePackageLab::signer("maker")));
        }
        helperPath = program + "/QuillmereHelper";
        ASSERT_TRUE(WindowsServiceManager::InstallService(helperPath));
        installed = true;
        // The install made the test's own group for its helper, not the machine's.
        ASSERT_TRUE(Os::GroupDatabase::groupIdByName(group.name()).has_value());

        MainAppEnvironment world = MainAppEnvironment::system();
        world.makeWrapper = [this](auto store, auto addresses) -> std::unique_ptr<WireGuard::IWireGuardWrapper> {
            auto access = WireGuard::WireGuardWrapperWin::HelperAccess::system();
            access.now = [this] { return Clock::time_point(std::chrono::seconds(clockSeconds.load())); };
            return std::make_unique<WireGuard::WireGuardWrapperWin>(store, addresses, access);
        };
        world.makeSession = [](QObject*) -> ISession* { return new FixedSession(true, QStringLiteral("repair-user")); };
        world.now = [this] { return Clock::time_point(std::chrono::seconds(clockSeconds.load())); };
        world.helperPath = helperPath;
        world.withUserInterface = false;
        QSettings().setValue("deviceMode", "server");
        QSettings().setValue("preventSleep", false);
        QSettings().setValue("WireGuard/ListenPort", 43991);
        app = std::make_unique<MainApp>(std::move(world));
        finished = std::make_unique<QSignalSpy>(app.get(), &MainApp::helperInitializationFinished);
    }

    void TearDown() override {
        app.reset();
        if (installed) WindowsServiceManager::UninstallService();
        // A helper that no longer holds its socket is not found by the uninstall.
        daemons_.endAll();
    }

    void killHelper() {
        int error = 0;
        const auto pid = Os::ServiceControl::socketServerProcess(locations.socketPath, error);
        ASSERT_TRUE(pid.has_value()) << error;
        ::kill(*pid, SIGKILL);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !Os::ServiceControl::processIsAlive(*pid); }, kWaitMs));
    }

    // Before SetUp, so that every helper a test starts is adopted by it.
    QuillmereTest::AdoptedDaemons daemons_;
    QuillmereTest::OwnHelperGroup group;
    IsolatedAppEnvironment environment;
    HelperServiceLocations locations;
    std::string root;
    std::string helperPath;
    bool installed = false;
    std::atomic<long long> clockSeconds{1000};
    std::unique_ptr<MainApp> app;
    std::unique_ptr<QSignalSpy> finished;
};

TEST_F(HelperRepairTest, AKilledHelperIsFoundAndRepairBringsItAndTheServerTunnelBack) {
    app->retryHelperInitialization(nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished->count() == 1; }, kWaitMs));
    ASSERT_TRUE(finished->last().at(0).toBool());
    ASSERT_TRUE(app->isTunnelActive());
    const std::string serverTunnel = app->getActiveTunnelId();

    killHelper();
    // The health check asks every tick from five seconds after the last result; the wrapper reports a
    // helper gone after two missed checks five seconds apart.
    const QString found = "Helper health check failed, attempting to reinitialize on a worker thread.";
    int waitedSeconds = 0;
    while (environment.countInLog(found) == 0 && waitedSeconds < 20) {
        clockSeconds += 1;
        ++waitedSeconds;
        app->checkHelperHealth();
        // The helper is asked off the GUI thread; a tick comes once the answer is in.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !app->isHelperHealthCheckRunning(); }, kWaitMs));
    }
    EXPECT_LE(waitedSeconds, 15) << "the lost helper was not found in time";
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished->count() == 2; }, kWaitMs));
    // Reaching the service starts it again, so the re-initialisation brings the tunnel back at once.
    EXPECT_TRUE(finished->last().at(0).toBool());
    EXPECT_EQ(app->getActiveTunnelId(), serverTunnel);
    EXPECT_EQ(environment.countInLog(found), 1);

    killHelper();
    HelperInitializationScreen screen;
    app->repairHelper(&screen);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished->count() == 3; }, kWaitMs));
    EXPECT_TRUE(finished->last().at(0).toBool()) << screen.detailText().toStdString();
    EXPECT_TRUE(app->isHelperConnected());
    EXPECT_TRUE(app->isTunnelActive());
    EXPECT_EQ(app->getActiveTunnelId(), serverTunnel);
    EXPECT_TRUE(Os::ServiceControl::socketAnswers(locations.socketPath));
    EXPECT_EQ(WindowsServiceManager::GetServiceBinaryPath(), locations.installedBinaryPath());
}

// Quitting right after the helper was killed, while the health check is reconnecting to it: the tunnel's
// deactivation and the helper's reset each fail with a warning once their reconnection gives up, and the quit ends.
TEST_F(HelperRepairTest, QuittingWithTheHelperKilledFailsEachTeardownStepAndEnds) {
    app->retryHelperInitialization(nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished->count() == 1; }, kWaitMs));
    ASSERT_TRUE(finished->last().at(0).toBool());
    ASSERT_TRUE(app->isTunnelActive());

    killHelper();
    clockSeconds += 10;
    app->checkHelperHealth();
    ASSERT_TRUE(app->isHelperHealthCheckRunning());
    ASSERT_TRUE(QTest::qWaitFor([&] { return environment.countInLog("Named pipe is not available") > 0; }, kWaitMs));

    app->handleAppAboutToQuit();
    EXPECT_EQ(environment.countInLog("MainApp: Failed to deactivate tunnel"), 1);
    EXPECT_EQ(environment.countInLog("MainApp: Helper reset failed during shutdown"), 1);
    EXPECT_FALSE(app->isTunnelActive());
    EXPECT_FALSE(app->isHelperConnected());
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: the helper and its tunnels stay in namespaces of this process's own.
    isolationProblem = QuillmereTest::isolateTunnelProcesses();
    const ProgramHome programHome;
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
