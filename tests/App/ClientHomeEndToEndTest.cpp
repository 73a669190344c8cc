// The client's home with two real programs of one person on one LAN: the server's row, the connect control
// through Connecting and Connected with the latency, and Disconnect and Connect again from the control.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "DevicesOfOnePersonFixture.h"

namespace {

using QuillmereTest::LabProgram;
using QuillmereTest::waitUntil;

class ClientHomeEndToEndTest : public QuillmereTest::DevicesOfOnePersonFixture {
protected:
    // The line under the connect control, as a screen reader reads it.
    std::string dockLine(const LabProgram& program) { return windowText(program, "onnect"); }

    void expectPingThroughTheTunnel() {
        const std::string serverTunnel = tunnelAddress(*server);
        ASSERT_FALSE(serverTunnel.empty()) << logs(*server);
        const auto ping = run(client->networkNamespace, {"ping", "-c", "3", "-W", "5", serverTunnel});
        EXPECT_TRUE(ping.succeeded()) << ping.output << handshakes(*client) << handshakes(*server);
    }
};

TEST_F(ClientHomeEndToEndTest, TheConnectControlConnectsDisconnectsAndConnectsAgain) {
    const auto [serverId, clientId] = signInAndLinkBoth();
    ASSERT_FALSE(HasFatalFailure());
    // "Use" in the server's row: the server takes this device and the program connects.
    connectClientToServer(serverId);
    ASSERT_FALSE(HasFatalFailure());
    const std::regex connectedWithLatency("Connected \xC2\xB7 [0-9]+ ms");
    ASSERT_TRUE(waitUntil([&] { return std::regex_search(dockLine(*client), connectedWithLatency); }, kStartLimit))
        << dockLine(*client) << logs(*client);

    ASSERT_TRUE(pressButton(*client, "Disconnect")) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return tunnelAddress(*client).empty(); }, kStartLimit)) << logs(*client);
    EXPECT_TRUE(waitUntil([&] { return dockLine(*client).find("Disconnected") != std::string::npos; }, kStartLimit))
        << dockLine(*client);

    ASSERT_TRUE(pressButton(*client, "Connect")) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return std::regex_search(dockLine(*client), connectedWithLatency); }, kStartLimit))
        << dockLine(*client) << logs(*client);
    EXPECT_TRUE(hasHandshake(handshakes(*client))) << handshakes(*client);
    expectPingThroughTheTunnel();
}

}  // namespace
