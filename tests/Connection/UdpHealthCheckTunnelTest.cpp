// The health-check client against the real helper's responder on the server's tunnel address, port 7777,
// through a real tunnel between two namespaces.
#include <gmock/gmock.h>

#include <optional>

#include "ClientServerTunnelFixture.h"
#include "Connection/UdpHealthCheckClient.h"

namespace QuillmereTest {
namespace {

using namespace std::chrono_literals;

class UdpHealthCheckTunnelTest : public ClientServerTunnelFixture {};

TEST_F(UdpHealthCheckTunnelTest, TheHelpersResponderEchoesTheProbeThroughTheTunnelAndCountsIt) {
    connectClient();
    ASSERT_TRUE(clientPingsServerThroughTunnel());

    std::optional<int> latency;
    std::string error;
    // The responder binds once the tunnel address is on the interface: allow it a moment.
    waitUntil(
        [&] {
            runInNamespace(clientNamespace, [&] {
                UdpHealthCheckClient(serverTunnelAddress, 7777)
                    .checkOnce([&](int ms) { latency = ms; }, [&](const std::string& text) { error = text; });
            });
            return latency.has_value();
        },
        20s);
    ASSERT_TRUE(latency) << error;
    EXPECT_GE(*latency, 0);
    EXPECT_LT(*latency, UdpHealthCheckClient::kReplyTimeoutMs / 2);
    EXPECT_THAT(server->wrapper().getHealthCheckData(kServerTunnel), ::testing::HasSubstr(clientTunnelAddress));
}

}  // namespace
}  // namespace QuillmereTest
