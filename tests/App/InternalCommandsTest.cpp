// The program's internal commands and their exit codes, run in process against a temporary root; and a
// second start of the real program handing its quillmere:// link to the running instance, or asking it for
// its window.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <optional>

#include "ISession.h"
#include "InternalCommands.h"
#include "IsolatedAppEnvironment.h"
#include "MainApp.h"
#include "Platform/HelperServiceLocations.h"
#include "Platform/WindowsServiceManager.h"
#include "SingleInstanceGuard.h"
#include "WireGuard/IWireGuardWrapper.h"
#include "support/HelperServiceVariables.h"

namespace {

struct CommandCase {
    QStringList arguments;
    std::optional<int> exitCode;
};

class InternalCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string root = environment.root().toStdString();
        HelperServiceLocations places;
        places.installDirectory = root + "/opt";
        places.systemdUnitDirectory = root + "/systemd";
        places.stateDirectory = root + "/state";
        places.socketPath = root + "/helper.sock";
        places.logDirectory = root + "/log";
        QuillmereTest::pointHelperServiceAt(environment, places);
        std::filesystem::create_directories(root + "/bin");
        commands.executablePath = root + "/bin/Quillmere";
        commands.sleep = [](std::chrono::milliseconds) {};
        WindowsServiceManager::SetRestartHook([this](const std::string&) {
            ++restartRequests;
            return restartAccepted;
        });
    }

    void TearDown() override { WindowsServiceManager::SetRestartHook({}); }

    IsolatedAppEnvironment environment;
    InternalCommands::Environment commands;
    int restartRequests = 0;
    bool restartAccepted = true;
};

TEST_F(InternalCommandsTest, EachCommandEndsWithItsExitCodeAndOtherArgumentsStartTheProgram) {
    // The helper is not beside this program, so installing it fails.
    const CommandCase cases[] = {
        {{}, std::nullopt},
        {{"--Install-Service"}, std::nullopt},
        {{"--attempt-remediation", "--winnat-check"}, std::nullopt},
        {{"quillmere://auth?token=secret"}, std::nullopt},
        {{"--install-service"}, 1},
        {{"--winnat-check"}, 0},
        {{"--winnat-check", "extra", "--auto-install"}, 0},
        {{"--winnat-restart"}, 0},
        {{"--veloapp-install", "2026.1"}, 0},
        {{"--veloapp-obsolete", "2026.1"}, 0},
        {{"--veloapp-updated", "2026.2"}, 0},
        {{"--veloapp-uninstall", "2026.2"}, 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.arguments.join(' ').toStdString());
        EXPECT_EQ(InternalCommands::run(testCase.arguments, commands), testCase.exitCode);
    }
    EXPECT_EQ(restartRequests, 1);
    restartAccepted = false;
    EXPECT_EQ(InternalCommands::run({"--winnat-restart"}, commands), 1);
}

// The real program on this machine: the kernel NAT is there, so the check ends Ready and says so.
TEST_F(InternalCommandsTest, NatCheckOfTheRealProgramEndsReadyWithItsResultLines) {
    for (const QStringList& arguments :
         {QStringList{"--winnat-check"}, QStringList{"--winnat-check", "--auto-install"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        QProcess check;
        check.start(QUILLMERE_PROGRAM_PATH, arguments);
        ASSERT_TRUE(check.waitForFinished(120000));
        const QString output = QString::fromUtf8(check.readAllStandardOutput());
        EXPECT_EQ(check.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(check.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[WinNAT] Result: Ready (exit code 0)\n")) << output.toStdString();
        EXPECT_TRUE(output.contains("[WinNAT] Detail: The kernel NAT is ready")) << output.toStdString();
        EXPECT_TRUE(output.contains("[WinNAT] A masquerade NAT chain was made in a scratch network namespace.\n"))
            << output.toStdString();
    }
}

TEST_F(InternalCommandsTest, InstallHookRegistersTheLinkHandlerAndUninstallRemovesIt) {
    ASSERT_EQ(InternalCommands::run({"--veloapp-install", "1"}, commands), 0);
    EXPECT_TRUE(WindowsServiceManager::IsUrlProtocolRegistered());
    ASSERT_EQ(InternalCommands::run({"--veloapp-uninstall", "1", "--elevated"}, commands), 0);
    EXPECT_FALSE(WindowsServiceManager::IsUrlProtocolRegistered());
}

TEST_F(InternalCommandsTest, UpdatedHookRemovesTheFormerProgramButNeverItself) {
    const std::string former = environment.root().toStdString() + "/bin/QuillmereDesktop";
    std::ofstream(former) << "old";
    ASSERT_EQ(InternalCommands::run({"--veloapp-updated", "2"}, commands), 0);
    EXPECT_FALSE(std::filesystem::exists(former));

    std::ofstream(former) << "old";
    commands.executablePath = former;
    ASSERT_EQ(InternalCommands::run({"--veloapp-updated", "2"}, commands), 0);
    EXPECT_TRUE(std::filesystem::exists(former));
}

class SignedOut : public ISession {
public:
    bool isLoggedIn() const override { return false; }
    QString getUserId() const override { return {}; }
    void clearTokens() override {}
    void setTokens(const QString&, const QString&) override {}
};

TEST_F(InternalCommandsTest, ASecondStartHandsItsLinkOrAsksForTheWindowAndEndsWithZero) {
    QTemporaryDir runtime;
    ::chmod(runtime.path().toUtf8().constData(), 0700);
    environment.setEnvironment("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    SingleInstanceGuard primary;
    ASSERT_FALSE(primary.isSecondary());

    MainAppEnvironment world;
    world.makeWrapper = [](auto, auto) { return std::unique_ptr<WireGuard::IWireGuardWrapper>(); };
    world.makeSession = [](QObject*) -> ISession* { return new SignedOut(); };
    world.now = [] { return MainAppEnvironment::Clock::now(); };
    world.sleep = [](std::chrono::milliseconds) {};
    world.needsServiceUpdate = [](const std::string&) { return false; };
    world.helperPath = "/nowhere/QuillmereHelper";
    world.withUserInterface = false;
    MainApp app(std::move(world));
    QObject::connect(&primary, &SingleInstanceGuard::receivedMessage, &app,
                     &MainApp::onReceivedMessageFromSecondaryInstance);
    QSignalSpy urls(&app, &MainApp::customURLReceived);
    QSignalSpy messages(&primary, &SingleInstanceGuard::receivedMessage);

    const QString link = "quillmere://auth?token=tok-SECRET-1&refreshToken=ref-SECRET-2";
    QProcess second;
    QProcessEnvironment processEnvironment = QProcessEnvironment::systemEnvironment();
    processEnvironment.insert("QT_QPA_PLATFORM", "offscreen");
    second.setProcessEnvironment(processEnvironment);
    second.start(QUILLMERE_PROGRAM_PATH, {link});
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 15000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return urls.count() == 1; }, 5000));
    EXPECT_EQ(messages.first().at(1).toByteArray(), QByteArray("[\"") + link.toUtf8() + "\"]");
    EXPECT_EQ(urls.first().at(0).toUrl(), QUrl(link));
    EXPECT_EQ(environment.countInLog("SECRET"), 0) << "a sign-in token reached the log";

    // A second start without arguments asks for the window and ends with zero as well.
    QSignalSpy windowRequests(&app, &MainApp::windowRequested);
    second.start(QUILLMERE_PROGRAM_PATH, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 15000));
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return windowRequests.count() == 1; }, 5000));
    EXPECT_EQ(messages.last().at(1).toByteArray(), QByteArray("[]"));
    EXPECT_EQ(urls.count(), 1);
}

// Every start reads the deployment file; its extra certificates go through the TLS back end, which wants the
// application object to exist.
TEST_F(InternalCommandsTest, AStartWithExtraCertificatesInTheDeploymentGivesNoQtWarning) {
    QTemporaryDir runtime;
    ::chmod(runtime.path().toUtf8().constData(), 0700);
    environment.setEnvironment("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    SingleInstanceGuard primary;
    ASSERT_FALSE(primary.isSecondary());
    const QString root = environment.root();
    runForTest({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Deployment CA",
                "-keyout", root + "/ca.key", "-out", root + "/ca.pem"});
    QFile deployment(root + "/deployment.ini");
    ASSERT_TRUE(deployment.open(QIODevice::WriteOnly));
    deployment.write(
        "[Service]\nProduction=https://127.0.0.1:9\n[Tls]\nExtraCaCertificates=" + (root + "/ca.pem").toUtf8() + "\n");
    deployment.close();

    QProcess second;
    QProcessEnvironment processEnvironment = QProcessEnvironment::systemEnvironment();
    processEnvironment.insert("QT_QPA_PLATFORM", "offscreen");
    processEnvironment.insert("QUILLMERE_DEPLOYMENT_FILE", deployment.fileName());
    second.setProcessEnvironment(processEnvironment);
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QUILLMERE_PROGRAM_PATH, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 15000));
    EXPECT_EQ(second.exitCode(), 0);
    const QString output = QString::fromUtf8(second.readAll());
    EXPECT_FALSE(output.contains("QObject::connect")) << output.toStdString();
}

}  // namespace
