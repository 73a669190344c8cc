// A NAT traversal nobody ends, with real helpers: the client tunnel goes down to free its port, the keep-alive
// runs on that port, and at the safety timer's expiry the tunnel is back on its port and handshakes again.
#include <gmock/gmock.h>

#include "ClientServerTunnelFixture.h"
#include "FakeLinkClock.h"
#include "RecordingNatHost.h"
#include "Utils/StringUtils.h"
#include "WireGuard/NatTraversalManager.h"

namespace QuillmereTest {
namespace {

using WireGuard::NatTraversalManager;

constexpr int kClientPort = 40555;

class NatTraversalRestoreTest : public ClientServerTunnelFixture {
protected:
    void TearDown() override {
        manager.reset();
        ClientServerTunnelFixture::TearDown();
    }

    std::string clientWg(const std::string& what) {
        return StringUtils::trim(runOk(clientNamespace, {"wg", "show", "all", what}));
    }

    std::shared_ptr<FakeLinkClock> clock = std::make_shared<FakeLinkClock>();
    RecordingNatHost host;
    std::unique_ptr<NatTraversalManager> manager;
};

TEST_F(NatTraversalRestoreTest, SafetyExpiryBringsTheClientTunnelBackOnItsPortAndItHandshakesAgain) {
    connectClient(kClientPort);
    ASSERT_TRUE(clientPingsServerThroughTunnel());

    host.mode = QStringLiteral("client");
    host.serverId = QString::fromLatin1(kClientTunnel);
    manager = std::make_unique<NatTraversalManager>(&client->wrapper(), nullptr, std::vector<WireGuard::StunServer>{},
                                                    nullptr, clock);
    manager->setHost(&host);
    int ownerTold = 0;
    ASSERT_TRUE(takeTunnelDown(*manager, kClientPort));
    EXPECT_EQ(clientWg("listen-port"), "");
    // The port the tunnel gave up is the keep-alive's now.
    bool keepAliveStarted = false;
    onThisThreadIn(clientNamespace, [&] {
        keepAliveStarted =
            manager->startUdpKeepAlive(kClientPort, QString::fromLatin1(kServerUnderlay), 9999, [&] { ++ownerTold; });
    });
    ASSERT_TRUE(keepAliveStarted);

    clock->advance(NatTraversalManager::kSafetyTimeoutMs);
    EXPECT_EQ(ownerTold, 1);
    EXPECT_FALSE(manager->isNatTraversalActive());
    EXPECT_EQ(host.marks, (QStringList{QStringLiteral("inactive %1 1").arg(host.serverId),
                                       QStringLiteral("active %1 1").arg(host.serverId)}));
    EXPECT_THAT(clientWg("listen-port"), ::testing::EndsWith("\t" + std::to_string(kClientPort)));
    EXPECT_TRUE(clientPingsServerThroughTunnel());
    // The restored tunnel's own handshake: wg lists a time other than 0 for the server.
    const std::string handshakes = clientWg("latest-handshakes");
    EXPECT_THAT(handshakes, ::testing::Not(::testing::EndsWith("\t0"))) << handshakes;
}

}  // namespace
}  // namespace QuillmereTest
