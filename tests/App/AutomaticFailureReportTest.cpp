// The automatic failure report of the window's controller: a signed-in client program whose attempt failed
// sends one support package to the real web service over TLS, at most once an hour per server, and the
// connection page says so. What the service stored is unzipped and searched for secrets. The connection
// manager's reports drive the device list's card, its dock and the report.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <optional>

#include "AuthSession.h"
#include "FakeHelperWrapper.h"
#include "ISession.h"
#include "MainApp.h"
#include "Signalling/FileTokenStore.h"
#include "UI/DeviceList/DeviceListScreen.h"
#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/Settings/DeviceSettingsScreen.h"
#include "UI/UIController.h"
#include "Utils/BlockingWork.h"
#include "Utils/SupportLogPackage.h"
#include "support/ProgramServiceFixture.h"

namespace {

constexpr int kReportWaitMs = 20000;
const QString kServerId = "6f1c2a7e-4b1d-4c55-9a0e-3d2f8b9c1e01";
const QString kOtherServerId = "0b7d9e32-58a4-4f0e-8c61-2a9f4d6e7b13";

class AutomaticFailureReportTest : public QuillmereTest::ProgramServiceFixture {
protected:
    void SetUp() override {
        ProgramServiceFixture::SetUp();
        if (HasFatalFailure()) return;
        account = mint("traveller@lab.test");
        QSettings().setValue("deviceMode", "client");
        QSettings().setValue("preventSleep", false);
        MainAppEnvironment world;
        world.makeWrapper = [](auto store, auto addresses) {
            return std::make_unique<QuillmereTest::FakeHelperWrapper>(store, addresses);
        };
        const ServiceEndpoints::Source endpoints = [this] {
            return ServiceEndpoints::forBackend(ServiceEndpoints::storedBackend(), deployment);
        };
        world.makeSession = [this, endpoints](QObject* parent) -> ISession* {
            return new AuthSession(std::make_unique<FileTokenStore>(environment->root() + "/tokens.json"), parent,
                                   endpoints);
        };
        world.now = [] { return MainAppEnvironment::Clock::now(); };
        world.sleep = [](std::chrono::milliseconds) {};
        world.needsServiceUpdate = [](const std::string&) { return false; };
        world.openBrowser = [](const QUrl&) { return true; };
        world.serviceEndpoints = endpoints;
        app = std::make_unique<MainApp>(std::move(world));
        app->getSession()->setTokens(account.token, account.refreshToken);
        ASSERT_TRUE(app->getSession()->isLoggedIn());
        window.emplace(app.get());
        card()->setStatus(ServerDetailsScreen::Failed, "Server unreachable");
    }

    void TearDown() override {
        window.reset();
        app.reset();
        ProgramServiceFixture::TearDown();
    }

    // The device list's connection card; the full page takes its connection up when it is opened.
    ServerDetailsScreen* card() const { return window->getServerDetailsPanel(); }
    QJsonArray reports() const { return http_.get(control("/control/reports")).json().value("reports").toArray(); }
    // Packages are made in folders of their own in the user's cache; none may stay once it was sent or dropped.
    static bool noPackageLeft() {
        const QString root = SupportLogPackage::logReportsDirectory();
        EXPECT_FALSE(root.isEmpty());
        return QDir(root).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot);
    }
    static bool reportShownAsSent(const ServerDetailsScreen* view) {
        for (QLabel* label : view->findChildren<QLabel*>())
            if (label->text() == "Report sent automatically") return !label->isHidden();
        return false;
    }
    // Every file of a stored report, as text.
    QString storedReportText(const QString& storedName) {
        const QString unpacked = scratch_.filePath("unpacked-" + storedName);
        QProcess unzip;
        unzip.start("unzip", {"-o", "-q", scratch_.filePath("state/reports/" + storedName), "-d", unpacked});
        EXPECT_TRUE(unzip.waitForFinished(kReportWaitMs));
        EXPECT_EQ(unzip.exitCode(), 0) << unzip.readAllStandardError().toStdString();
        QString all;
        QDirIterator files(unpacked, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (file.open(QIODevice::ReadOnly)) all += QString::fromUtf8(file.readAll());
        }
        return all;
    }

    DevServiceTest::Account account;
    std::unique_ptr<MainApp> app;
    std::optional<UIController> window;
};

TEST_F(AutomaticFailureReportTest, SendsOnePackageWithoutSecretsThenWaitsAnHourPerServer) {
    // A tunnel configuration with keys lies among the program's data, and the token is in the session.
    const QString privateKey = "eOc7Zq2sQ5mF4oVb8hN1xLw3Jr6Tg9Ky0Pu2Da5Cf4E=";
    const QString presharedKey = "Wm2Xq8Lr5Tz1Nc7Vb4Hk9Jd3Fg6Sa0Pe2Qy8Uo5Ri1M=";
    QDir().mkpath(environment->appDataDirectory());
    QFile leftover(environment->appDataDirectory() + "/old-client.conf");
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.write(
        ("[Interface]\nPrivateKey = " + privateKey + "\n[Peer]\nPresharedKey = " + presharedKey + "\n").toUtf8());
    leftover.close();
    QFile session(environment->appDataDirectory() + "/session.json");
    ASSERT_TRUE(session.open(QIODevice::WriteOnly));
    session.write(("{\"access_token\": \"" + account.token + "\", \"refresh_token\": \"" + account.refreshToken + "\"}")
                      .toUtf8());
    session.close();

    window->startAutomaticFailureReport(kServerId, "Server unreachable");
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports().size() == 1 && reportShownAsSent(card()); }, kReportWaitMs));
    emit window->getDeviceListScreen()->showConnectionDetails(Server{});
    EXPECT_TRUE(reportShownAsSent(window->getServerDetailsScreen())) << "the full page opened from the card";
    const QJsonObject stored = reports().first().toObject();
    EXPECT_EQ(stored.value("trigger_type").toString(), "vpn_failure");
    EXPECT_EQ(stored.value("notes").toString(), "Server: " + kServerId + " \u2014 Server unreachable");
    EXPECT_EQ(stored.value("user_id").toString(), account.userId);
    const QString contents = storedReportText(stored.value("stored_name").toString());
    EXPECT_FALSE(contents.isEmpty());
    for (const QString& secret : {privateKey, presharedKey, account.token, account.refreshToken})
        EXPECT_FALSE(contents.contains(secret)) << secret.left(12).toStdString();
    EXPECT_TRUE(noPackageLeft()) << "the package is removed once uploaded";

    // The same server again within the hour: nothing is packaged or sent.
    card()->setStatus(ServerDetailsScreen::Failed, "Server unreachable");
    window->startAutomaticFailureReport(kServerId, "Server unreachable");
    EXPECT_EQ(environment->countInLog("UIController: Auto log upload throttled for server " + kServerId), 1);
    // Another server has its own hour.
    window->startAutomaticFailureReport(kOtherServerId, "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports().size() == 2; }, kReportWaitMs));
    EXPECT_EQ(reports().last().toObject().value("notes").toString(), "Server: " + kOtherServerId + " \u2014 ");
    QTest::qWait(300);
    EXPECT_EQ(reports().size(), 2);
}

TEST_F(AutomaticFailureReportTest, TheManagersReportsDriveTheCardTheDockAndOneReport) {
    ClientConnectionManager* manager = app->getClientConnectionManager();
    ASSERT_NE(manager, nullptr);
    ServerDetailsScreen* card = window->getServerDetailsPanel();
    DeviceListScreen* list = window->getDeviceListScreen();
    ASSERT_EQ(list->connectionCard(), card);
    const auto durationShown = [card] {
        static const QRegularExpression running("^00:00:0[1-9]$");
        for (QLabel* label : card->findChildren<QLabel*>())
            if (running.match(label->text()).hasMatch()) return true;
        return false;
    };

    emit manager->connectionPhaseChanged(kServerId, ConnectionPhase::DirectIP, QString());
    EXPECT_EQ(card->connectionState(), ServerDetailsScreen::Connecting);
    EXPECT_EQ(list->dockStatusText(), "Trying direct connection\u2026");

    emit manager->connectionCompleted(kServerId, true, QString(), ConnectionPhase::DirectIP);
    EXPECT_EQ(card->connectionState(), ServerDetailsScreen::Connected);
    EXPECT_EQ(card->connectionMethodText(), "Direct Connection");
    EXPECT_EQ(list->connectionState(), DeviceListScreen::Connected);
    card->setLatency(42);
    EXPECT_EQ(list->dockStatusText(), "Connected \u00B7 42 ms");
    EXPECT_TRUE(QTest::qWaitFor(durationShown, 5000)) << "the one-second refresh runs while connected";

    emit manager->connectionCompleted(kServerId, false, "Server unreachable", ConnectionPhase::Idle);
    EXPECT_EQ(card->connectionState(), ServerDetailsScreen::Failed);
    EXPECT_EQ(list->connectionState(), DeviceListScreen::Failed);
    EXPECT_EQ(list->dockStatusText(), "Connection failed");
    ASSERT_TRUE(QTest::qWaitFor([&] { return reportShownAsSent(card); }, kReportWaitMs));
    ASSERT_EQ(reports().size(), 1);
    EXPECT_EQ(reports().first().toObject().value("notes").toString(),
              "Server: " + kServerId + " \u2014 Server unreachable");

    // The user's own disconnect is no failure to report: not even asked for, so the server's hour is not consulted.
    emit manager->connectionPhaseChanged(kServerId, ConnectionPhase::LocalNetwork, QString());
    emit manager->connectionCompleted(kServerId, true, QString(), ConnectionPhase::LocalNetwork);
    emit manager->connectionCompleted(kServerId, false, "Disconnected by user", ConnectionPhase::Idle);
    EXPECT_EQ(card->connectionState(), ServerDetailsScreen::Failed);
    EXPECT_EQ(environment->countInLog("UIController: Auto log upload throttled"), 0);
    EXPECT_EQ(reports().size(), 1);

    // A cancelled attempt is reported like any other failure, within each server's hour.
    const QString cancelled = "Connection cancelled by user";
    emit manager->connectionPhaseChanged(kServerId, ConnectionPhase::LocalNetwork, QString());
    emit manager->connectionCompleted(kServerId, false, cancelled, ConnectionPhase::Idle);
    EXPECT_EQ(list->connectionState(), DeviceListScreen::Failed);
    EXPECT_EQ(environment->countInLog("UIController: Auto log upload throttled for server " + kServerId), 1);
    emit manager->connectionPhaseChanged(kOtherServerId, ConnectionPhase::LocalNetwork, QString());
    emit manager->connectionCompleted(kOtherServerId, false, cancelled, ConnectionPhase::Idle);
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports().size() == 2; }, kReportWaitMs));
    EXPECT_EQ(reports().last().toObject().value("notes").toString(),
              "Server: " + kOtherServerId + " \u2014 " + cancelled);
}

// The development switch fails the next Connect without asking the connection manager; the failure is shown and
// reported like any other, and the switch is spent.
TEST_F(AutomaticFailureReportTest, AForcedFailureIsShownAndReportedAndOnlyOnce) {
    ServerDetailsScreen* card = window->getServerDetailsPanel();
    QSignalSpy asked(app->getClientConnectionManager(), &ClientConnectionManager::connectionPhaseChanged);
    emit window->deviceSettingsScreen()->debugForceConnectionFailureRequested();
    Server server;
    server.id = QUuid(kServerId);
    server.name = "Lab server";
    emit window->getDeviceListScreen()->connectToServer(server);
    EXPECT_FALSE(QSettings().contains("debug_force_connection_failure")) << "the switch holds for one attempt";

    ASSERT_TRUE(QTest::qWaitFor([&] { return reportShownAsSent(card); }, kReportWaitMs));
    EXPECT_EQ(card->connectionState(), ServerDetailsScreen::Failed);
    EXPECT_EQ(window->getDeviceListScreen()->connectionState(), DeviceListScreen::Failed);
    ASSERT_EQ(reports().size(), 1);
    EXPECT_EQ(reports().first().toObject().value("notes").toString(),
              "Server: " + kServerId + " \u2014 Debug: forced connection failure");
    EXPECT_EQ(asked.count(), 0) << "no attempt was made";
}

// Logs that cannot be packaged are no report: the views say not sent, nothing goes out and the server's hour does
// not start, so the next failure reports.
TEST_F(AutomaticFailureReportTest, LogsThatCannotBePackagedAreShownAsNotSentAndKeepTheHourOpen) {
    const QString emptyBin = environment->root() + "/empty-bin";
    QDir().mkpath(emptyBin);
    const QByteArray path = qgetenv("PATH");
    environment->setEnvironment("PATH", emptyBin.toUtf8());
    card()->setIssueReportSent(true);
    window->startAutomaticFailureReport(kServerId, "Server unreachable");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reportShownAsSent(card()); }, kReportWaitMs));
    EXPECT_EQ(environment->countInLog("UIController: Auto log upload skipped \u2014 could not package logs"), 1);
    EXPECT_TRUE(reports().isEmpty());

    environment->setEnvironment("PATH", path);
    window->startAutomaticFailureReport(kServerId, "Server unreachable");
    ASSERT_TRUE(QTest::qWaitFor([&] { return reportShownAsSent(card()); }, kReportWaitMs));
    EXPECT_EQ(reports().size(), 1);
}

// A window closed while its report is being packaged sends nothing and leaves no package behind.
TEST_F(AutomaticFailureReportTest, APackageMadeForAClosedWindowIsRemovedUnsent) {
    window->startAutomaticFailureReport(kServerId, "Server unreachable");
    window.reset();
    BlockingWork::pool()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(environment->countInLog("Auto log report upload started"), 0);
    EXPECT_TRUE(noPackageLeft());
    QTest::qWait(300);
    EXPECT_TRUE(reports().isEmpty());
}

}  // namespace
