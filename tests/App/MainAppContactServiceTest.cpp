// The application core's link to the real web service over wss, with tunnels in an in-memory helper: the
// sign-in starts the link, a server grants a listed client and drops its peer when it removes it, a client
// asks a listed server and brings its tunnel up and down, and the service's token errors end in a clear state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "AuthSession.h"
#include "ClientTunnel/ClientTunnelLifecycle.h"
#include "FakeHelperWrapper.h"
#include "FakeLinkClock.h"
#include "ISession.h"
#include "MainApp.h"
#include "ScriptedNetworkChangeMonitor.h"
#include "Signalling/AuthManager.h"
#include "Signalling/ContactHandler.h"
#include "Signalling/DomainRulesStore.h"
#include "Signalling/FileTokenStore.h"
#include "Signalling/WebSocketManager.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/UIController.h"
#include "WireGuard/NetworkAddressManager.h"
#include "WireGuard/WireGuardConfigManager.h"
#include "support/ProgramServiceFixture.h"

namespace {

using DevServiceTest::newId;
using DevServiceTest::ScriptedDevice;
using DevServiceTest::testKey;
using QuillmereTest::FakeHelperWrapper;
using QuillmereTest::ScriptedNetworkChangeMonitor;

constexpr int kWaitMs = 15000;

class MainAppContactServiceTest : public QuillmereTest::ProgramServiceFixture {
protected:
    void SetUp() override {
        ProgramServiceFixture::SetUp();
        if (HasFatalFailure()) return;
        account = mint("ada@example.org");
    }

    void TearDown() override {
        app.reset();
        ProgramServiceFixture::TearDown();
    }

    ServiceEndpoints::Source endpointSource() {
        return [this] { return ServiceEndpoints::forBackend(ServiceEndpoints::storedBackend(), deployment); };
    }

    // What a program in a mode is made with: an in-memory helper, the session's tokens in the test's folder.
    MainAppEnvironment makeWorld(const QString& mode) {
        QSettings().setValue("deviceMode", mode);
        QSettings().setValue("preventSleep", false);
        MainAppEnvironment world;
        world.makeWrapper = [this](auto store, auto addresses) {
            auto made = std::make_unique<FakeHelperWrapper>(store, addresses);
            wrapper = made.get();
            return made;
        };
        world.makeSession = [this](QObject* parent) -> ISession* {
            return new AuthSession(std::make_unique<FileTokenStore>(environment->root() + "/tokens.json"), parent,
                                   endpointSource());
        };
        world.now = [] { return MainAppEnvironment::Clock::now(); };
        world.sleep = [](std::chrono::milliseconds) {};
        world.needsServiceUpdate = [](const std::string&) { return false; };
        world.openBrowser = [this](const QUrl& url) {
            opened << url;
            return true;
        };
        world.withUserInterface = false;
        if (timerClock) world.timerClock = timerClock;
        world.makeNetworkChangeMonitor = [this](QObject* parent) {
            monitor = new ScriptedNetworkChangeMonitor(parent);
            return monitor;
        };
        world.serviceEndpoints = endpointSource();
        world.publicAddressEchoUrl = QUrl(service_->httpsBase() + echoPath);
        world.askGatewayForAddress = askGateway;
        return world;
    }

    // The program in a mode, signed out, its helper initialised.
    void makeApp(const QString& mode) {
        app = std::make_unique<MainApp>(makeWorld(mode));
        QSignalSpy finished(app.get(), &MainApp::helperInitializationFinished);
        app->retryHelperInitialization(nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, kWaitMs));
        ASSERT_TRUE(finished.last().at(0).toBool());
        ASSERT_FALSE(app->getSession()->isLoggedIn());
        ASSERT_EQ(app->getWebSocketManager(), nullptr) << "a link before sign-in";
    }

    // A new program in the mode, running and signed out (no stored session), in place of the one before.
    void startAnewSignedOut(const QString& mode) {
        app.reset();
        QFile::remove(environment->root() + "/tokens.json");
        makeApp(mode);
        app->startRunning();
    }

    // The sign-in callback's tokens reach the session; the link follows.
    void signIn() {
        app->getSession()->setTokens(account.token, account.refreshToken);
        ASSERT_NE(app->getWebSocketManager(), nullptr);
        ASSERT_TRUE(waitForLink(WebSocketManager::Connected));
    }

    bool waitForLink(WebSocketManager::ConnectionState state) {
        return QTest::qWaitFor(
            [&] { return app->getWebSocketManager() && app->getWebSocketManager()->connectionState() == state; },
            kWaitMs);
    }

    QString appDeviceId() const { return app->getWebSocketManager()->deviceUuid(); }

    QStringList linkedDevices() const {
        QStringList devices;
        for (const QJsonValue& link : http_.get(control("/control/links")).json().value("links").toArray())
            devices << link.toObject().value("device_id").toString();
        return devices;
    }

    // The device's last VPN_DEVICE_MODE_UPDATE as the service keeps it, once it names an endpoint.
    std::optional<QJsonObject> waitForAnnouncement(const QString& deviceId, int timeoutMs = kWaitMs) const {
        std::optional<QJsonObject> found;
        const bool announced = QTest::qWaitFor(
            [&] {
                const QJsonObject announcement = deviceState(deviceId).value("announcement").toObject();
                if (announcement.contains("endpoint")) found = announcement;
                return found.has_value();
            },
            timeoutMs);
        return announced ? found : std::nullopt;
    }

    // The entry for one server in the next lists the device receives, once it satisfies the check.
    static std::optional<QJsonObject> waitForListing(ScriptedDevice& device, const QString& serverId,
                                                     const std::function<bool(const QJsonObject&)>& wanted) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kWaitMs) {
            const auto frame = device.waitFor("VPN_SERVER_LIST", 1000);
            if (!frame) continue;
            for (const QJsonValue& entry : frame->payload.toArray()) {
                const QJsonObject server = entry.toObject();
                if (server.value("id").toString() != serverId) continue;
                if (wanted(server)) return server;
            }
        }
        return std::nullopt;
    }

    void sendToApp(const QJsonObject& frame) {
        const auto reply =
            http_.postJson(control("/control/send"),
                           {{"device_id", appDeviceId()},
                            {"text", QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact))}});
        ASSERT_EQ(reply.status / 100, 2) << reply.body.toStdString();
    }

    ConfigTypes::TunnelConfig serverConfig() const {
        return app->getConfigManager()->getServerConfig(app->getActiveTunnelId());
    }

    DevServiceTest::Account account;
    FakeHelperWrapper* wrapper = nullptr;
    QList<QUrl> opened;
    std::unique_ptr<MainApp> app;
    QString echoPath = "/echo";
    // The program's timers on a clock of the test's; the system's when null.
    std::shared_ptr<FakeLinkClock> timerClock;
    ScriptedNetworkChangeMonitor* monitor = nullptr;
    bool askGateway = false;
};

// A network namespace of the test's own that this thread enters for a moment: what the program reads or starts
// on the thread then (interface addresses, a gateway discovery's thread, a command) is in it. It has a loopback
// that is down and what the test adds; it goes with the last thread in it.
class PrivateNetwork {
public:
    PrivateNetwork() : outside(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        EXPECT_EQ(::unshare(CLONE_NEWNET), 0);
        inside = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::setns(outside, CLONE_NEWNET), 0);
    }
    ~PrivateNetwork() {
        ::close(inside);
        ::close(outside);
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    void run(const std::function<void()>& step) const {
        ASSERT_EQ(::setns(inside, CLONE_NEWNET), 0);
        step();
        ASSERT_EQ(::setns(outside, CLONE_NEWNET), 0);
    }
    void command(const std::string& line) const {
        run([&] { ASSERT_EQ(std::system(line.c_str()), 0) << line; });
    }

private:
    int outside;
    int inside = -1;
};

constexpr int kMinuteMs = 60 * 1000;

TEST_F(MainAppContactServiceTest, AServerIsAnnouncedWithItsPublicEndpointGrantsAClientAndDropsItsPeerOnRemoval) {
    makeApp("server");
    signIn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isTunnelActive(); }, kWaitMs)) << "no server tunnel after sign-in";
    const QString serverId = appDeviceId();
    const int listenPort = serverConfig().interface.listenPort;

    const auto announced = waitForAnnouncement(serverId);
    ASSERT_TRUE(announced) << "the server was never announced with an endpoint";
    EXPECT_EQ(announced->value("endpoint").toString(), QStringLiteral("127.0.0.1:%1").arg(listenPort));
    EXPECT_EQ(app->getCurrentPublicIP(), "127.0.0.1");

    const QString clientId = newId();
    auto client = linkAs(clientId, account, "client");
    const QString requestId = newId();
    client->send("VPN_CONNECTION_REQUEST", {{"request_id", requestId},
                                            {"client_device_id", clientId},
                                            {"server_device_id", serverId},
                                            {"client_name", "laptop"},
                                            {"client_public_key", testKey('C')}});
    const auto response = client->waitFor("VPN_CONNECTION_RESPONSE", kWaitMs);
    ASSERT_TRUE(response);
    const QJsonObject answer = response->payload.toObject();
    EXPECT_TRUE(answer.value("accepted").toBool()) << answer.value("message").toString().toStdString();
    EXPECT_EQ(answer.value("server_endpoint").toString(), QStringLiteral("127.0.0.1:%1").arg(listenPort));
    ASSERT_EQ(serverConfig().peers.size(), 1u);
    EXPECT_EQ(QString::fromStdString(serverConfig().peers.front().getPublicKeyBase64()), testKey('C'));
    ASSERT_TRUE(waitForListing(*client, serverId,
                               [](const QJsonObject& server) { return server.value("isClientOf").toBool(); }));

    app->getContactHandler()->sendRemovePeerRequest(clientId);
    ASSERT_TRUE(QTest::qWaitFor([&] { return serverConfig().peers.empty(); }, kWaitMs));
    EXPECT_TRUE(waitForListing(*client, serverId,
                               [](const QJsonObject& server) { return !server.value("isClientOf").toBool(); }));
}

TEST_F(MainAppContactServiceTest, AServerWhosePublicAddressIsUnknownIsAnnouncedWithoutEndpoint) {
    echoPath = "/no-such-echo";
    makeApp("server");
    signIn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isTunnelActive(); }, kWaitMs));
    const QString id = appDeviceId();
    ASSERT_TRUE(QTest::qWaitFor([&] { return deviceState(id).value("announcement").toObject().contains("public_key"); },
                                kWaitMs))
        << "the server was not announced";
    const QJsonObject announcement = deviceState(id).value("announcement").toObject();
    EXPECT_EQ(announcement.value("new_mode").toString(), "server");
    EXPECT_FALSE(announcement.contains("endpoint")) << announcement.value("endpoint").toString().toStdString();
    EXPECT_TRUE(app->getCurrentPublicIP().isEmpty());
}

TEST_F(MainAppContactServiceTest, ThePublicAddressIsAskedForAtStartEveryHalfHourAndAfterAMajorNetworkChange) {
    // Every ask fails at this path and says so in the log, once.
    echoPath = "/no-such-echo";
    timerClock = std::make_shared<FakeLinkClock>();
    makeApp("client");
    const auto asks = [&] { return environment->countInLog("Error fetching public IP"); };
    app->startRunning();
    ASSERT_TRUE(QTest::qWaitFor([&] { return asks() == 1; }, kWaitMs));
    timerClock->advance(30 * 60 * 1000 - 1);
    QTest::qWait(300);
    EXPECT_EQ(asks(), 1);
    timerClock->advance(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return asks() == 2; }, kWaitMs));
    // A link that survives the change must not go on announcing the old address.
    ASSERT_NE(monitor, nullptr);
    monitor->change();
    EXPECT_TRUE(QTest::qWaitFor([&] { return asks() == 3; }, kWaitMs));
}

// A server whose ask at start failed (the service was away then) asks again as its link opens, and is announced with
// its public endpoint then, not half an hour later.
TEST_F(MainAppContactServiceTest, AServerWhoseFirstAskFailedIsAnnouncedWithItsEndpointOnceItsLinkOpens) {
    timerClock = std::make_shared<FakeLinkClock>();
    makeApp("server");
    service_->kill();
    app->startRunning();
    ASSERT_TRUE(QTest::qWaitFor([&] { return environment->countInLog("Error fetching public IP") == 1; }, kWaitMs));
    QString error;
    ASSERT_TRUE(service_->start(*certificates_, error)) << error.toStdString();
    signIn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isTunnelActive(); }, kWaitMs));
    const auto announced = waitForAnnouncement(appDeviceId());
    ASSERT_TRUE(announced) << "the server was never announced with an endpoint";
    EXPECT_EQ(announced->value("endpoint").toString(),
              QStringLiteral("127.0.0.1:%1").arg(serverConfig().interface.listenPort));
}

// Every minute a signed-in server, and only it, asks its gateway for the external address.
TEST_F(MainAppContactServiceTest, OnlyASignedInServerAsksItsGatewayEveryMinute) {
    echoPath = "/no-such-echo";
    timerClock = std::make_shared<FakeLinkClock>();
    askGateway = true;
    // The first discovery leaves a line; one that started ends within its 2 s of listening.
    const auto discoveries = [&] { return environment->countInLog("[UpnpWorker]"); };
    const auto anyDiscoveryWithin = [&](int ms) { return QTest::qWaitFor([&] { return discoveries() > 0; }, ms); };
    constexpr int kDiscoveryEndsWithinMs = 3000;
    for (const char* mode : {"client", "server"}) {
        SCOPED_TRACE(mode);
        startAnewSignedOut(mode);
        const PrivateNetwork empty;
        empty.run([&] { timerClock->advance(kMinuteMs); });
        EXPECT_FALSE(anyDiscoveryWithin(kDiscoveryEndsWithinMs)) << "signed out";
        signIn();
        empty.run([&] { timerClock->advance(kMinuteMs); });
        if (std::string(mode) == "client") {
            EXPECT_FALSE(anyDiscoveryWithin(kDiscoveryEndsWithinMs));
        } else {
            EXPECT_TRUE(QTest::qWaitFor([&] { return discoveries() == 1; }, kWaitMs));
        }
    }
}

// Each minute a signed-in server whose interface addresses changed announces them again, and the owner's other
// device sees them; a client does not.
TEST_F(MainAppContactServiceTest, ChangedInterfaceAddressesAreAnnouncedAtTheNextMinuteByAServerOnly) {
    timerClock = std::make_shared<FakeLinkClock>();
    const auto announcedAddresses = [&] {
        QStringList addresses;
        for (const QJsonValue& item :
             deviceState(appDeviceId()).value("announcement").toObject().value("all_ips").toArray())
            addresses << item.toObject().value("ip").toString();
        return addresses;
    };
    for (const char* mode : {"client", "server"}) {
        SCOPED_TRACE(mode);
        startAnewSignedOut(mode);
        signIn();
        const bool server = std::string(mode) == "server";
        if (server) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return app->isTunnelActive(); }, kWaitMs));
            ASSERT_TRUE(waitForAnnouncement(appDeviceId()));
        }
        auto otherDevice = linkAs(newId(), account, "client");
        const auto sees = [&](const char* address) {
            return waitForListing(*otherDevice, appDeviceId(), [&](const QJsonObject& listed) {
                return listed.value("all_ips").toString().split(' ').contains(QString::fromLatin1(address));
            });
        };
        const PrivateNetwork network;
        network.command(
            "ip link add qm0 type veth peer name qm1 && ip addr add 192.0.2.10/24 dev qm0 && ip link set qm1 up && "
            "ip link set qm0 up");
        network.run([&] { timerClock->advance(kMinuteMs); });
        if (!server) {
            // The check runs within the tick: a client that looked would have said so by now.
            EXPECT_EQ(environment->countInLog("Interface addresses are no longer the ones"), 0);
            continue;
        }
        EXPECT_TRUE(sees("192.0.2.10")) << announcedAddresses().join(' ').toStdString();
        network.command("ip addr del 192.0.2.10/24 dev qm0 && ip addr add 192.0.2.11/24 dev qm0");
        // Not while the link checks its path after a network change: the minute after it does.
        const auto announcing = [&] { return environment->countInLog("Interface addresses are no longer the ones"); };
        const int before = announcing();
        app->getWebSocketManager()->handleNetworkChange();
        network.run([&] { timerClock->advance(kMinuteMs); });
        EXPECT_EQ(announcing(), before);
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->getWebSocketManager()->isReadyForMessages(); }, kWaitMs));
        network.run([&] { timerClock->advance(kMinuteMs); });
        EXPECT_TRUE(sees("192.0.2.11")) << announcedAddresses().join(' ').toStdString();
    }
}

// A sign-in that finds the server tunnel already up announces the server again at once when its interface
// addresses are no longer the ones it last announced, and not when they are.
TEST_F(MainAppContactServiceTest, ASignInThatFindsTheServerUpAnnouncesItAgainOnlyWhenItsAddressesMoved) {
    makeApp("server");
    signIn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isTunnelActive(); }, kWaitMs));
    ASSERT_TRUE(waitForAnnouncement(appDeviceId()));
    const auto announcing = [&] { return environment->countInLog("or none is on record; sending one"); };
    // Sessions minted out here: the test's own network has no way to the service.
    const DevServiceTest::Account second = mint("ada@example.org");
    const DevServiceTest::Account third = mint("ada@example.org");
    const int before = announcing();
    app->getSession()->setTokens(second.token, second.refreshToken);
    EXPECT_EQ(announcing(), before) << "nothing moved";

    const PrivateNetwork network;
    network.command(
        "ip link add qm0 type veth peer name qm1 && ip addr add 192.0.2.10/24 dev qm0 && ip link set qm1 up && "
        "ip link set qm0 up");
    network.run([&] { app->getSession()->setTokens(third.token, third.refreshToken); });
    EXPECT_EQ(announcing(), before + 1);
    QStringList announced;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            announced.clear();
            for (const QJsonValue& item :
                 deviceState(appDeviceId()).value("announcement").toObject().value("all_ips").toArray())
                announced << item.toObject().value("ip").toString();
            return announced.contains("192.0.2.10");
        },
        kWaitMs))
        << announced.join(' ').toStdString();
}

// The gateway's answer reaches the server's announcement as the echo's does, but a gateway behind a second NAT
// (a private external address) does not replace a public one.
TEST_F(MainAppContactServiceTest, TheGatewaysExternalAddressIsAnnouncedUnlessItIsPrivate) {
    echoPath = "/no-such-echo";
    makeApp("server");
    signIn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isTunnelActive(); }, kWaitMs));
    const QString id = appDeviceId();
    const QString port = QString::number(serverConfig().interface.listenPort);
    const auto announcedEndpoint = [&] {
        return deviceState(id).value("announcement").toObject().value("endpoint").toString();
    };
    const struct {
        const char* gatewaySays;
        const char* announced;
    } steps[] = {
        {"192.0.4.1", "192.0.4.1"}, {"10.1.2.3", "192.0.4.1"}, {"100.64.0.9", "192.0.4.1"}, {"192.0.4.9", "192.0.4.9"}};
    for (const auto& step : steps) {
        emit app->getNetworkAddressManager()->publicIPUpdated(QString::fromLatin1(step.gatewaySays));
        const QString expected = QString::fromLatin1(step.announced) + ":" + port;
        EXPECT_TRUE(QTest::qWaitFor([&] { return announcedEndpoint() == expected; }, kWaitMs))
            << step.gatewaySays << " announced " << announcedEndpoint().toStdString();
        EXPECT_EQ(app->getCurrentPublicIP(), QString::fromLatin1(step.announced)) << step.gatewaySays;
    }
}

TEST_F(MainAppContactServiceTest, AServerAnnouncesItsNatTypeAndAgainWhenItChanges) {
    makeApp("server");
    app->getNetworkAddressManager()->setNatTypeInfo({"BEHAVIOR_EIM", "FILTERING_APDF", "127.0.0.1"});
    signIn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isTunnelActive(); }, kWaitMs));
    const QString id = appDeviceId();
    const auto announcedBehaviour = [&] {
        return deviceState(id).value("announcement").toObject().value("nat_behavior").toString();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return announcedBehaviour() == "BEHAVIOR_EIM"; }, kWaitMs))
        << announcedBehaviour().toStdString();
    // Once the public address is in, nothing else announces the server again.
    ASSERT_TRUE(waitForAnnouncement(id));

    app->getNetworkAddressManager()->setNatTypeInfo({"BEHAVIOR_SYM", "FILTERING_APDF", "127.0.0.1"});
    emit app->deviceModeRepublishRequested("server");
    ASSERT_TRUE(QTest::qWaitFor([&] { return announcedBehaviour() == "BEHAVIOR_SYM"; }, kWaitMs))
        << announcedBehaviour().toStdString();

    // A change that comes while the link checks its path after a network change is sent once the check passes.
    app->getWebSocketManager()->handleNetworkChange();
    ASSERT_FALSE(app->getWebSocketManager()->isReadyForMessages());
    app->getNetworkAddressManager()->setNatTypeInfo({"BEHAVIOR_EIM", "FILTERING_EIF", "127.0.0.1"});
    emit app->deviceModeRepublishRequested("server");
    EXPECT_TRUE(QTest::qWaitFor([&] { return announcedBehaviour() == "BEHAVIOR_EIM"; }, kWaitMs))
        << announcedBehaviour().toStdString();
    EXPECT_TRUE(app->getWebSocketManager()->isReadyForMessages());
}

TEST_F(MainAppContactServiceTest, AClientConnectsToAListedServerAndItsTunnelGoesWhenTheServerDropsIt) {
    makeApp("client");
    signIn();
    std::vector<Server> listed;
    QObject::connect(app->getContactHandler(), &ContactHandler::serversUpdated,
                     [&](const std::vector<Server>& servers) { listed = servers; });
    const QString serverId = newId();
    auto server = linkAs(serverId, account, "server", testKey('S'));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::any_of(listed.begin(), listed.end(), [&](const Server& entry) {
                return entry.id.toString(QUuid::WithoutBraces) == serverId;
            });
        },
        kWaitMs));

    QSignalSpy tunnelStatus(app.get(), &MainApp::tunnelStatusChanged);
    // The stand-in wrapper's tunnel never receives, so the ladder moves on after its check window: the tunnel
    // having come up is what this test can see.
    const auto tunnelComesUp = [&] {
        tunnelStatus.clear();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return std::any_of(tunnelStatus.begin(), tunnelStatus.end(), [&](const QList<QVariant>& status) {
                    return status.at(0).toString() == "Connected to " + serverId;
                });
            },
            kWaitMs));
    };
    const auto storedEndpoint = [&] {
        const auto stored = app->getConfigManager()->getClientConfig(serverId.toStdString());
        return stored.peers.empty() ? std::string() : stored.peers.front().endpoint.value_or("");
    };

    // The id as a user interface may hold it (braces, upper case). Without a client configuration the server is
    // asked first; its grant starts the ladder, whose direct rung points the tunnel at the announced address.
    app->connectToServer("{" + serverId.toUpper() + "}");
    const auto request = server->waitFor("VPN_CONNECTION_REQUEST", kWaitMs);
    ASSERT_TRUE(request);
    const QJsonObject asked = request->payload.toObject();
    EXPECT_EQ(asked.value("client_device_id").toString(), appDeviceId());
    server->send("VPN_CONNECTION_RESPONSE", QJsonObject{{"request_id", asked.value("request_id")},
                                                        {"client_device_id", appDeviceId()},
                                                        {"server_device_id", serverId},
                                                        {"accepted", true},
                                                        {"message", "Connection accepted"},
                                                        {"server_public_key", testKey('S')},
                                                        {"server_address", "10.8.0.1/24"},
                                                        {"allowed_ips", "0.0.0.0/0"},
                                                        {"dns_servers", "1.1.1.1"},
                                                        {"client_public_key", asked.value("client_public_key")},
                                                        {"client_address", "10.8.0.2/32"},
                                                        {"interface_name", "vpn_client_" + appDeviceId()}});
    tunnelComesUp();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(storedEndpoint(), "203.0.113.7:51820");

    // A NAT rung's new endpoint for the running tunnel: the helper's answer is waited for off the GUI thread.
    const auto grantor = std::find_if(listed.begin(), listed.end(), [&](const Server& entry) {
        return entry.id.toString(QUuid::WithoutBraces) == serverId;
    });
    ASSERT_NE(grantor, listed.end());
    wrapper->holdActivation = true;
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        wrapper->holdActivation = false;
    });
    std::optional<bool> moved;
    const auto updateAsked = std::chrono::steady_clock::now();
    EXPECT_TRUE(app->updateTunnelEndpointForConnection(*grantor, "198.51.100.9:40000", 7, -1,
                                                       [&](bool ok, const QString&) { moved = ok; }));
    EXPECT_LT(std::chrono::steady_clock::now() - updateAsked, std::chrono::milliseconds(250))
        << "the GUI thread waited on the helper";
    release.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return moved.has_value(); }, kWaitMs));
    EXPECT_TRUE(*moved);
    EXPECT_EQ(storedEndpoint(), "198.51.100.9:40000");

    // The traversal took the tunnel down to free its port: the next endpoint's update finds no tunnel to change, and
    // the tunnel is started with it.
    const QString tunnelId = ClientTunnelLifecycle::normalizeId(serverId);
    ASSERT_TRUE(wrapper->deactivateTunnel(tunnelId.toStdString()));
    app->markTunnelInactiveForNatTraversal(tunnelId, true);
    moved.reset();
    EXPECT_TRUE(app->updateTunnelEndpointForConnection(*grantor, "198.51.100.10:40001", 7, -1,
                                                       [&](bool ok, const QString&) { moved = ok; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return moved.has_value(); }, kWaitMs));
    EXPECT_TRUE(*moved);
    EXPECT_TRUE(app->isTunnelActive());
    EXPECT_EQ(storedEndpoint(), "198.51.100.10:40001");
    EXPECT_EQ(environment->countInLog("MainApp: Tunnel endpoint update failed, attempting to start tunnel with new "
                                      "configuration for " +
                                      tunnelId),
              1);

    // The tray's Disconnect: the session ends through the ladder, and the tunnel is marked until it is down.
    wrapper->holdRemoval = true;
    ASSERT_TRUE(app->stopTunnel());
    EXPECT_TRUE(app->isTunnelBeingStopped());
    EXPECT_TRUE(app->stopTunnel());
    EXPECT_EQ(environment->countInLog("The tunnel is already being stopped."), 1);
    EXPECT_EQ(environment->countInLog("ClientConnectionManager: Disconnecting from server " + serverId), 1);
    wrapper->holdRemoval = false;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return wrapper->runningInterfaces().empty() && !app->isTunnelActive(); }, kWaitMs));
    EXPECT_EQ(tunnelStatus.last().at(0).toString(), "Disconnected");
    EXPECT_FALSE(app->isTunnelBeingStopped());
    EXPECT_TRUE(app->getConfigManager()->hasClientConfig(serverId.toStdString())) << "Disconnect forgot the server";

    // With the configuration kept, connecting again starts the ladder at once.
    app->connectToServer(serverId);
    tunnelComesUp();
    ASSERT_FALSE(HasFatalFailure());

    server->send("VPN_REMOVE_PEER",
                 {{"request_id", newId()}, {"server_device_id", serverId}, {"client_device_id", appDeviceId()}});
    const auto removal = server->waitFor("VPN_REMOVE_PEER_RESPONSE", kWaitMs);
    ASSERT_TRUE(removal);
    EXPECT_TRUE(removal->payload.toObject().value("success").toBool());
    // The interface goes on the pool thread; the stop's completion then reaches the application object.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return wrapper->runningInterfaces().empty() && !app->isTunnelActive(); }, kWaitMs));
    EXPECT_EQ(tunnelStatus.last().at(0).toString(), "Disconnected");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !app->getConfigManager()->hasClientConfig(serverId.toStdString()); }, kWaitMs));
}

// A session kept from the last run links to the service once the helper is ready, not while the window says the
// helper cannot be reached.
TEST_F(MainAppContactServiceTest, AKeptSessionLinksOnlyOnceTheHelperAnswers) {
    makeApp("client");
    signIn();
    const QString deviceId = appDeviceId();
    app.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return linkedDevices().isEmpty(); }, kWaitMs));

    QSettings().setValue("appFirstRun", false);
    MainAppEnvironment world = makeWorld("client");
    world.withUserInterface = true;
    app = std::make_unique<MainApp>(std::move(world));
    wrapper->helperUp = false;
    QSignalSpy finished(app.get(), &MainApp::helperInitializationFinished);
    app->startRunning();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, kWaitMs));
    ASSERT_FALSE(finished.last().at(0).toBool());
    ASSERT_TRUE(app->getSession()->isLoggedIn());
    EXPECT_EQ(app->getWebSocketManager(), nullptr);
    EXPECT_TRUE(linkedDevices().isEmpty()) << linkedDevices().join(' ').toStdString();

    wrapper->helperUp = true;
    emit app->getUIController()->helperInitializationScreen()->retryRequested();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.size() == 2; }, kWaitMs));
    ASSERT_TRUE(finished.last().at(0).toBool());
    ASSERT_TRUE(waitForLink(WebSocketManager::Connected));
    EXPECT_TRUE(QTest::qWaitFor([&] { return linkedDevices() == QStringList{deviceId}; }, kWaitMs))
        << linkedDevices().join(' ').toStdString();
    EXPECT_EQ(environment->countInLog("startAppServices: Connecting WebSocket"), 1);
}

TEST_F(MainAppContactServiceTest, TheAccountPageOpensThroughAOneTimeLinkOnlyWhileSignedIn) {
    makeApp("client");
    std::optional<std::pair<bool, QString>> result;
    const auto open = [&] {
        result.reset();
        app->openAccountManagement([&](bool ok, const QString& failure) { result = {ok, failure}; });
        return QTest::qWaitFor([&] { return result.has_value(); }, kWaitMs);
    };
    ASSERT_TRUE(open());
    EXPECT_FALSE(result->first);
    EXPECT_EQ(result->second, "Please sign in to manage your account.");

    signIn();
    opened.clear();
    ASSERT_TRUE(open());
    EXPECT_TRUE(result->first) << result->second.toStdString();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.last().path(), "/account");
    const QString code = QUrlQuery(opened.last()).queryItemValue("code");
    EXPECT_FALSE(code.isEmpty());
    // The code signs a browser in: it never reaches the log.
    EXPECT_EQ(environment->countInLog(code), 0);
}

TEST_F(MainAppContactServiceTest, AnExpiredTokenErrorRenewsTheSessionAndAnInvalidTokenErrorSignsOut) {
    makeApp("client");
    signIn();
    EXPECT_EQ(app->validAuthToken(), account.token);
    QSignalSpy expired(app.get(), &MainApp::tokenExpired);
    // A report the token holder does not confirm (its renewal may have failed for a passing reason) keeps the
    // session.
    app->handleInvalidToken();
    EXPECT_TRUE(app->getSession()->isLoggedIn());
    const QString report = "Authentication token became invalid (not network issue)";
    EXPECT_EQ(environment->countInLog(report), 0);
    EXPECT_EQ(app->getWebSocketManager()->connectionState(), WebSocketManager::Connected);
    QSignalSpy states(app->getWebSocketManager(), &WebSocketManager::connectionStateChanged);

    sendToApp({{"type", "ERROR"}, {"payload", QJsonObject{{"message", "Invalid token: expired"}}}});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return states.size() >= 2 && app->getWebSocketManager()->connectionState() == WebSocketManager::Connected;
        },
        kWaitMs));
    EXPECT_EQ(states.first().at(0).value<WebSocketManager::ConnectionState>(), WebSocketManager::Reconnecting);
    EXPECT_TRUE(app->getSession()->isLoggedIn());
    EXPECT_EQ(expired.count(), 0);
    EXPECT_EQ(environment->countInLog("WebSocket: Token refresh successful"), 1);
    EXPECT_EQ(app->validAuthToken(), app->getSession()->tokenHolder()->getAuthToken());

    sendToApp({{"type", "ERROR"}, {"payload", QJsonObject{{"message", "invalid token"}}}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->getSession()->isLoggedIn(); }, kWaitMs));
    EXPECT_EQ(app->getWebSocketManager()->connectionState(), WebSocketManager::Disconnected);
    EXPECT_EQ(expired.count(), 1);
    EXPECT_TRUE(app->validAuthToken().isEmpty());
    EXPECT_EQ(environment->countInLog(report), 1) << "the confirmed invalid token was not reported";
    ASSERT_FALSE(opened.isEmpty());
    EXPECT_EQ(opened.last().path(), "/logout");
    // Nothing brings the link back while signed out.
    QTest::qWait(1500);
    EXPECT_EQ(app->getWebSocketManager()->connectionState(), WebSocketManager::Disconnected);
}

// Rules saved while signed out reach the service when the link comes up, and again after it comes back; a
// save while connected goes out at once.
TEST_F(MainAppContactServiceTest, WebsiteRulesSavedOfflineReachTheServiceWhenTheLinkComesUp) {
    makeApp("client");
    const DomainRuleSet offline{{{"Example.com", false, true}, {"news.example", false, false}}, true};
    {
        QSettings settings;
        DomainRulesStore::save(settings, offline);
    }
    signIn();
    const auto serviceRules = [&] { return deviceState(appDeviceId()).value("domain_rules").toObject(); };
    const QJsonObject expected{
        {"allow_all_by_default", true},
        {"rules", QJsonArray{QJsonObject{{"domain", "Example.com"}, {"is_allowed", false}, {"is_active", true}},
                             QJsonObject{{"domain", "news.example"}, {"is_allowed", false}, {"is_active", false}}}}};
    ASSERT_TRUE(QTest::qWaitFor([&] { return serviceRules() == expected; }, kWaitMs))
        << QJsonDocument(serviceRules()).toJson().toStdString();

    const DomainRuleSet online{{{"shop.example", true, true}}, false};
    ASSERT_TRUE(app->getContactHandler()->sendDomainRules(online));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return serviceRules().value("rules").toArray().first().toObject().value("domain") == "shop.example"; },
        kWaitMs));
    EXPECT_FALSE(serviceRules().value("allow_all_by_default").toBool());
}

// A new name reaches the service, and the owner's other devices see it in their lists.
TEST_F(MainAppContactServiceTest, ARenamedServerIsListedUnderItsNewNameOnTheOwnersOtherDevices) {
    makeApp("server");
    signIn();
    const QString serverId = appDeviceId();
    auto client = linkAs(newId(), account, "client");
    app->setDeviceName("Studio PC");
    EXPECT_EQ(QSettings().value("deviceName").toString(), "Studio PC");
    EXPECT_TRUE(waitForListing(*client, serverId, [](const QJsonObject& server) {
        return server.value("name") == "Studio PC";
    })) << "the other device never saw the new name";
    EXPECT_EQ(deviceState(serverId).value("name").toString(), "Studio PC");
}

}  // namespace
