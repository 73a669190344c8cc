// The ladder's NAT engine with real helpers: the client tunnel goes down to free its port for the keep-alive,
// a second traversal is refused while one holds it, and the end of the traversal brings the tunnel back or
// leaves it down, as the ladder asks.
#include <gmock/gmock.h>

#include "ClientServerTunnelFixture.h"
#include "Connection/NatTraversalEngine.h"
#include "FakeLinkClock.h"
#include "RecordingNatHost.h"
#include "Utils/StringUtils.h"
#include "WireGuard/NatTraversalManager.h"

namespace QuillmereTest {
namespace {

constexpr int kClientPort = 40557;

class NatTraversalEngineTunnelTest : public ClientServerTunnelFixture {
protected:
    void SetUp() override {
        ClientServerTunnelFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        connectClient(kClientPort);
        ASSERT_TRUE(clientPingsServerThroughTunnel());
        host.mode = QStringLiteral("client");
        host.serverId = QString::fromLatin1(kClientTunnel);
        manager = std::make_unique<WireGuard::NatTraversalManager>(
            &client->wrapper(), nullptr, std::vector<WireGuard::StunServer>{}, nullptr, clock);
        manager->setHost(&host);
        engine = std::make_unique<NatTraversalEngine>(*manager, QString::fromLatin1(kServerUnderlay), 9999);
    }
    void TearDown() override {
        engine.reset();
        manager.reset();
        ClientServerTunnelFixture::TearDown();
    }

    std::string clientListenPort() {
        return StringUtils::trim(runOk(clientNamespace, {"wg", "show", "all", "listen-port"}));
    }
    // Takes the client tunnel down and runs the keep-alive on the port it gave up.
    void holdTheTunnel() {
        ASSERT_TRUE(takeTunnelDown(*engine, kClientPort));
        EXPECT_TRUE(engine->natTraversalActive());
        EXPECT_EQ(engine->deactivatedTunnelId(), QString::fromLatin1(kClientTunnel));
        EXPECT_EQ(clientListenPort(), "");
        EXPECT_FALSE(takeTunnelDown(*engine, kClientPort));  // one traversal at a time
        bool keepAliveStarted = false;
        onThisThreadIn(clientNamespace, [&] { keepAliveStarted = engine->startUdpKeepAlive(kClientPort); });
        EXPECT_TRUE(keepAliveStarted);
    }

    std::shared_ptr<FakeLinkClock> clock = std::make_shared<FakeLinkClock>();
    RecordingNatHost host;
    std::unique_ptr<WireGuard::NatTraversalManager> manager;
    std::unique_ptr<NatTraversalEngine> engine;
};

TEST_F(NatTraversalEngineTunnelTest, ReleasedHoldBringsTheClientTunnelBackOnItsPort) {
    holdTheTunnel();
    engine->cleanupAfterNatTraversal(false, true);
    EXPECT_FALSE(engine->natTraversalActive());
    EXPECT_EQ(engine->deactivatedTunnelId(), "");
    EXPECT_THAT(clientListenPort(), ::testing::EndsWith("\t" + std::to_string(kClientPort)));
    EXPECT_TRUE(clientPingsServerThroughTunnel());
    EXPECT_TRUE(takeTunnelDown(*engine, kClientPort));  // free for the next traversal
}

TEST_F(NatTraversalEngineTunnelTest, FailedTraversalLeavesTheTunnelDownAndThePortFree) {
    holdTheTunnel();
    engine->cleanupAfterNatTraversal(false, false);
    EXPECT_FALSE(engine->natTraversalActive());
    EXPECT_EQ(clientListenPort(), "");
    // The keep-alive let go of the port: the ladder can start its own tunnel there.
    ASSERT_TRUE(client->wrapper().activateTunnel(kClientTunnel)) << client->wrapper().getLastError();
    EXPECT_THAT(clientListenPort(), ::testing::EndsWith("\t" + std::to_string(kClientPort)));
}

}  // namespace
}  // namespace QuillmereTest
