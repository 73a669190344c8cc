// A server program killed while its client stays connected, then started again: nothing ran at its end, yet its
// next tunnel knows where the client is from its first configuration, as after a quit.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "ServerAndClientProgramsFixture.h"

namespace {

using QuillmereTest::NatKind;
using QuillmereTest::NatLabAddresses;
using QuillmereTest::waitUntil;

class ServerKilledEndToEndTest : public QuillmereTest::ServerAndClientProgramsFixture {
protected:
    static constexpr const char* kEmail = "server-killed@lab.test";
    static constexpr const char* kClientRow = "Laptop, Local Network, received ";

    void SetUp() override {
        ServerAndClientProgramsFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        lab = buildNatLab(NatKind::None);
        startService(lab.internet, NatLabAddresses::kStunPrimary);
        ASSERT_FALSE(HasFailure()) << serviceLog();
        startPrograms(addClientLanHost(lab), addClientLanHost(lab), "deviceName=Laptop");
    }

    // The server's WireGuard peers and their endpoints, "interface key endpoint" a line ("(none)" for a peer
    // whose endpoint it does not know).
    std::string serverEndpoints() const {
        return run(server->networkNamespace, {"wg", "show", "all", "endpoints"}).output;
    }

    NatLab lab;
};

TEST_F(ServerKilledEndToEndTest, TheNextStartKnowsWhereItsConnectedClientIs) {
    signInAndLinkBoth(kEmail);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pressRowButtonUntil(*client, kServerList, [&] { return hasHandshake(handshakes(*client)); }))
        << lastWindowUseOutput() << logs(*server) << logs(*client) << serviceLog();
    ASSERT_TRUE(waitUntil([&] { return !windowText(*server, kClientRow).empty(); }, kStartLimit))
        << lastWindowUseOutput() << logs(*server);
    // The client's peer line at the server: "interface<TAB>key<TAB>endpoint".
    const std::string clientPeer = serverEndpoints();
    ASSERT_NE(clientPeer.find(':'), std::string::npos) << clientPeer;
    const std::string clientKeyAndEndpoint = clientPeer.substr(clientPeer.find('\t') + 1);
    const std::string clientKey = clientKeyAndEndpoint.substr(0, clientKeyAndEndpoint.find('\t'));
    // Kept while the server ran, from its readings of the tunnel.
    ASSERT_TRUE(
        waitUntil([&] { return timesInLog(*server, "MainApp: Stored the endpoints of 1 client(s)") > 0; }, kStartLimit))
        << logs(*server);

    // The whole process group, whatever started the program in its namespace as its user.
    ASSERT_EQ(::kill(-server->programPid, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return ended(server->programPid); }, kStartLimit));
    server->programPid = -1;
    // The start resets the helper, which takes the old tunnel with it, and brings the stored one up before it
    // counts as done.
    startProgram(*server);
    ASSERT_FALSE(HasFatalFailure());
    std::string nextPeers;
    ASSERT_TRUE(
        waitUntil([&] { return (nextPeers = serverEndpoints()).find(clientKey) != std::string::npos; }, kStartLimit))
        << logs(*server);
    EXPECT_NE(nextPeers.find(clientKeyAndEndpoint), std::string::npos) << nextPeers << "is not\n" << clientPeer;
    EXPECT_TRUE(waitUntil([&] { return !windowText(*server, kClientRow).empty(); }, kStartLimit))
        << lastWindowUseOutput() << logs(*server);
}

}  // namespace
