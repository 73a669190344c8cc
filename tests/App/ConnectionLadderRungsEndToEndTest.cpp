// The client program's connection ladder end to end, one case per rung that should carry the connection: two
// Quillmere programs of one person placed in the NAT lab so that only that rung can work, the web service in the
// lab's internet, the person pressing "Connect" on the listed server, and a ping through the tunnel.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>

#include "ServerAndClientProgramsFixture.h"

namespace {

using QuillmereTest::NatKind;
using QuillmereTest::NatLabAddresses;
using QuillmereTest::waitUntil;

constexpr const char* kEmail = "connection-ladder@lab.test";

// The client program's line for the end of a connection attempt.
struct ConnectionOutcome {
    std::string verb;      // "completed" or "ended"
    std::string phase;     // the rung's word, "LocalNetwork", "DirectIP", ...
    std::string endpoint;  // the server endpoint the tunnel was validated on ("" when the message names none)
};

class ConnectionLadderRungsEndToEndTest : public QuillmereTest::ServerAndClientProgramsFixture {
protected:
    // The service in the lab's internet, where every program of the lab reaches it.
    void startLabService() {
        startService(lab.internet, NatLabAddresses::kStunPrimary);
        ASSERT_FALSE(HasFailure()) << serviceLog();
    }

    // The first end of a connection attempt the client program logged, if any yet.
    std::optional<ConnectionOutcome> outcome() const {
        const std::string log = programLog(*client);
        std::smatch line;
        if (!std::regex_search(log, line,
                               std::regex("MainApp: Connection to \\S+ (completed|ended) \\((\\w+)\\): ([^\\n]*)")))
            return std::nullopt;
        std::smatch endpoint;
        const std::string message = line[3].str();
        std::regex_search(message, endpoint, std::regex("\\(([0-9.]+:[0-9]+)\\)"));
        return ConnectionOutcome{line[1].str(), line[2].str(), endpoint.empty() ? std::string() : endpoint[1].str()};
    }

    // Signs both in and, once the server is ready, the person presses "Connect" in the server's row of the
    // client; the outcome the client program logged for the attempt.
    ConnectionOutcome connectAsThePerson(const std::function<bool()>& serverReady = [] { return true; }) {
        ConnectionOutcome result;
        [&] {
            const auto [serverId, clientId] = signInAndLinkBoth(kEmail);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(waitUntil(serverReady, kStartLimit)) << logs(*server);
            ASSERT_TRUE(pressRowButtonUntil(*client, kServerList, [&] { return granted(serverId); }))
                << lastWindowUseOutput() << logs(*server) << logs(*client) << serviceLog();
            // The whole ladder, relay included, ends well inside this.
            ASSERT_TRUE(waitUntil([&] { return outcome().has_value(); }, std::chrono::minutes(2)))
                << logs(*client) << logs(*server);
            result = *outcome();
        }();
        return result;
    }

    // A ping from the client to the server's tunnel address through the tunnel.
    void expectPingThroughTheTunnel() {
        const std::string serverTunnel = tunnelAddress(*server);
        ASSERT_FALSE(serverTunnel.empty()) << logs(*server);
        const auto ping = run(client->networkNamespace, {"ping", "-c", "3", "-W", "5", serverTunnel});
        EXPECT_TRUE(ping.succeeded()) << ping.output << handshakes(*client) << handshakes(*server);
    }

    bool clientLogged(const std::string& text) const { return programLog(*client).find(text) != std::string::npos; }

    NatLab lab;
};

TEST_F(ConnectionLadderRungsEndToEndTest, OnOneLanTheLocalNetworkRungConnects) {
    lab = buildNatLab(NatKind::EndpointIndependentMappingPortDependentFiltering);
    startLabService();
    startPrograms(lab.client, addClientLanHost(lab));
    ASSERT_FALSE(HasFatalFailure());

    const ConnectionOutcome connected = connectAsThePerson();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(connected.verb, "completed") << logs(*client);
    EXPECT_EQ(connected.phase, "LocalNetwork") << logs(*client) << logs(*server);
    EXPECT_EQ(connected.endpoint.substr(0, connected.endpoint.find(':')), NatLabAddresses::kClient);
    expectPingThroughTheTunnel();
}

TEST_F(ConnectionLadderRungsEndToEndTest, ServerReachableAtItsOwnAddressIsConnectedByTheDirectRung) {
    // The client behind its own NAT; the server's router routes without NAT, so outside sees the server's
    // own address, which is on none of the client's networks.
    lab = buildNatLab(NatKind::EndpointIndependentMappingPortDependentFiltering, NatKind::None);
    startLabService();
    startPrograms(lab.server, lab.client);
    ASSERT_FALSE(HasFatalFailure());

    const ConnectionOutcome connected = connectAsThePerson();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(clientLogged("No local network candidates found")) << logs(*client);
    EXPECT_EQ(connected.verb, "completed") << logs(*client);
    EXPECT_EQ(connected.phase, "DirectIP") << logs(*client) << logs(*server);
    EXPECT_EQ(connected.endpoint.substr(0, connected.endpoint.find(':')), NatLabAddresses::kServer);
    expectPingThroughTheTunnel();
}

TEST_F(ConnectionLadderRungsEndToEndTest, ServerBehindUpnpGatewayMapsItsPortAndIsConnectedByTheDirectRung) {
    // The server's router drops unsolicited inbound unless miniupnpd forwards it: only the mapping the server
    // program asks for lets the client's first packet in.
    lab = buildNatLab(NatKind::EndpointIndependentMappingPortDependentFiltering, NatKind::UpnpGateway);
    startGateway(lab);
    ASSERT_FALSE(HasFatalFailure()) << gatewayLog();
    startLabService();
    startPrograms(lab.server, lab.client);
    ASSERT_FALSE(HasFatalFailure());

    // A handshake that arrives before the mapping exists is dropped by the router, and WireGuard tries again
    // only after the direct rung's window: the person connects once the server is ready.
    const ConnectionOutcome connected = connectAsThePerson(
        [&] { return programLog(*server).find("Port forwarding succeeded for port") != std::string::npos; });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(connected.verb, "completed") << logs(*client);
    EXPECT_EQ(connected.phase, "DirectIP") << logs(*client) << logs(*server) << gatewayLog();
    EXPECT_EQ(connected.endpoint.substr(0, connected.endpoint.find(':')), NatLabAddresses::kServerGatewayWan);
    const std::string forwards = run(lab.serverRouter, {"nft", "list", "table", "inet", "miniupnpd"}).output;
    EXPECT_NE(forwards.find("dnat ip to " + std::string(NatLabAddresses::kServer)), std::string::npos) << forwards;
    expectPingThroughTheTunnel();
}

}  // namespace
