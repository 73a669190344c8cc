// A NAT traversal nobody ends, with real helpers: the client tunnel goes down to free its port, the keep-alive
// runs on that port, and at the safety timer's expiry the tunnel is back on its port and handshakes again.
#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QSettings>

#include "FakeLinkClock.h"
#include "HelperTunnelFixture.h"
#include "IsolatedAppEnvironment.h"
#include "RecordingNatHost.h"
#include "TunnelLayerDriver.h"
#include "Utils/StringUtils.h"
#include "WireGuard/NatTraversalManager.h"
#include "WireGuard/WireGuardConfigManager.h"

namespace QuillmereTest {
namespace {

using namespace std::chrono_literals;
using WireGuard::NatTraversalManager;

const std::string kServerTunnel = "5d1c2b9e-7f3a-4c61-9e08-2a4b6d8f0c13";
// A client tunnel is stored under its server's id.
const std::string kClientTunnel = "c0ffee00-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kServerUnderlay = "10.78.0.1";
const std::string kClientUnderlay = "10.78.0.2";
constexpr int kClientPort = 40555;

class NatTraversalRestoreTest : public HelperTunnelFixture {
protected:
    void SetUp() override {
        HelperTunnelFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        environment = std::make_unique<IsolatedAppEnvironment>();
        QSettings().setValue(WireGuard::WireGuardConfigManager::kDeviceModeSettingsKey, "server");
        serverNamespace = addNamespace();
        clientNamespace = addNamespace();
        connect(serverNamespace, "lan0", kServerUnderlay + "/24", clientNamespace, "lan0", kClientUnderlay + "/24");
        serverHelper = startHelper(serverNamespace);
        clientHelper = startHelper(clientNamespace);
        server = std::make_unique<TunnelLayerDriver>("server-user", serverHelper.socketPath);
        client = std::make_unique<TunnelLayerDriver>("client-user", clientHelper.socketPath);
        ASSERT_TRUE(server->wrapper().initialize()) << server->wrapper().getLastError();
        ASSERT_TRUE(client->wrapper().initialize()) << client->wrapper().getLastError();
    }

    void TearDown() override {
        manager.reset();
        server.reset();
        client.reset();
        HelperTunnelFixture::TearDown();
        environment.reset();
    }

    std::string clientWg(const std::string& what) {
        return StringUtils::trim(runOk(clientNamespace, {"wg", "show", "all", what}));
    }

    bool pingsThroughTunnel(const std::string& address) {
        return waitUntil(
            [&] {
                return run(clientNamespace, {"ping", "-c", "1", "-W", "1", address}, 5s).succeeded();
            },
            20s);
    }

    int argc = 0;
    QCoreApplication application{argc, nullptr};
    std::unique_ptr<IsolatedAppEnvironment> environment;
    std::string serverNamespace;
    std::string clientNamespace;
    Helper serverHelper;
    Helper clientHelper;
    std::unique_ptr<TunnelLayerDriver> server;
    std::unique_ptr<TunnelLayerDriver> client;
    std::shared_ptr<FakeLinkClock> clock = std::make_shared<FakeLinkClock>();
    RecordingNatHost host;
    std::unique_ptr<NatTraversalManager> manager;
};

TEST_F(NatTraversalRestoreTest, SafetyExpiryBringsTheClientTunnelBackOnItsPortAndItHandshakesAgain) {
    ASSERT_TRUE(server->wrapper().createTunnel(kServerTunnel)) << server->wrapper().getLastError();
    ASSERT_TRUE(server->wrapper().activateTunnel(kServerTunnel)) << server->wrapper().getLastError();
    auto clientConfig = server->addClient(kServerTunnel, ConfigTypes::generatePrivateKey(), kServerUnderlay + ":33535");
    clientConfig.interface.listenPort = kClientPort;
    client->store().setClientConfig(kClientTunnel, clientConfig);
    ASSERT_TRUE(client->wrapper().activateTunnel(kClientTunnel)) << client->wrapper().getLastError();
    const std::string serverAddress = server->store().getServerConfig(kServerTunnel).interface.address;
    const std::string serverHost = serverAddress.substr(0, serverAddress.find('/'));
    ASSERT_TRUE(pingsThroughTunnel(serverHost));

    host.mode = QStringLiteral("client");
    host.serverId = QString::fromStdString(kClientTunnel);
    manager = std::make_unique<NatTraversalManager>(&client->wrapper(), nullptr, std::vector<WireGuard::StunServer>{},
                                                    nullptr, clock);
    manager->setHost(&host);
    int ownerTold = 0;
    ASSERT_TRUE(manager->prepareForNatTraversal(kClientPort));
    EXPECT_EQ(clientWg("listen-port"), "");
    // The port the tunnel gave up is the keep-alive's now.
    bool keepAliveStarted = false;
    onThisThreadIn(clientNamespace, [&] {
        keepAliveStarted = manager->startUdpKeepAlive(kClientPort, QString::fromStdString(kServerUnderlay), 9999,
                                                      [&] { ++ownerTold; });
    });
    ASSERT_TRUE(keepAliveStarted);

    clock->advance(NatTraversalManager::kSafetyTimeoutMs);
    EXPECT_EQ(ownerTold, 1);
    EXPECT_FALSE(manager->isNatTraversalActive());
    EXPECT_EQ(host.marks, (QStringList{QStringLiteral("inactive %1 1").arg(host.serverId),
                                       QStringLiteral("active %1 1").arg(host.serverId)}));
    EXPECT_THAT(clientWg("listen-port"), ::testing::EndsWith("\t" + std::to_string(kClientPort)));
    EXPECT_TRUE(pingsThroughTunnel(serverHost));
    // The restored tunnel's own handshake: wg lists a time other than 0 for the server.
    const std::string handshakes = clientWg("latest-handshakes");
    EXPECT_THAT(handshakes, ::testing::Not(::testing::EndsWith("\t0"))) << handshakes;
}

}  // namespace
}  // namespace QuillmereTest
