// The client program's connection ladder end to end, one case per rung that should carry the connection: two
// Quillmere programs of one person placed in the NAT lab so that only that rung can work, the web service in the
// lab's internet, the person pressing "Connect" on the listed server, and a ping through the tunnel.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "NormalRoadErrors.h"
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
    // The service in the lab's internet, where every program of the lab reaches it. Without the echo, no program
    // learns its public address from the service.
    void startLabService(bool withEcho = true) {
        const std::string deployment = startService(lab.internet, NatLabAddresses::kStunPrimary).deploymentFile;
        ASSERT_FALSE(HasFailure()) << serviceLog();
        if (withEcho) return;
        std::ifstream file(deployment);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::ofstream(deployment) << std::regex_replace(text, std::regex("/echo\n"), "/no-such-echo\n");
    }

    int serverLines(const std::string& text) const {
        const std::string log = programLog(*server);
        int count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
        return count;
    }

    // The SSDP searches the server's host sends, gateway or not.
    int gatewaySearches() const {
        std::smatch counted;
        const std::string rules = run(lab.server, {"nft", "list", "chain", "inet", "searches", "output"}).output;
        return std::regex_search(rules, counted, std::regex("packets ([0-9]+)")) ? std::stoi(counted[1]) : 0;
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

    // The attempt completed on that rung towards that address, and the tunnel carries a ping.
    void expectConnectedBy(const ConnectionOutcome& connected, const std::string& phase, const std::string& address) {
        EXPECT_EQ(connected.verb, "completed") << logs(*client);
        EXPECT_EQ(connected.phase, phase) << logs(*client) << logs(*server);
        EXPECT_EQ(connected.endpoint.substr(0, connected.endpoint.find(':')), address);
        expectPingThroughTheTunnel();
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
    expectConnectedBy(connected, "LocalNetwork", NatLabAddresses::kClient);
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
    expectConnectedBy(connected, "DirectIP", NatLabAddresses::kServer);
}

// A person connects again after a failed attempt: the new attempt logs no error but a normal road's (the failed
// attempt's tunnel, released again, is already gone).
TEST_F(ConnectionLadderRungsEndToEndTest, AnAttemptAfterAFailedOneConnectsWithoutAnErrorOfItsOwn) {
    lab = buildNatLab(NatKind::EndpointIndependentMappingPortDependentFiltering, NatKind::None);
    startLabService();
    startPrograms(lab.server, lab.client, "debug_skip_nat_traversal=true\ndebug_skip_proxy_fallback=true");
    ASSERT_FALSE(HasFatalFailure());
    // At first the server's host takes no UDP: the direct rung, the only one left, fails.
    const auto silence = run(lab.server, {"nft",
                                          "add table inet silence; add chain inet silence input { type filter "
                                          "hook input priority -10; }; add rule inet silence input meta "
                                          "l4proto udp drop"});
    ASSERT_EQ(silence.exitCode, 0) << silence.output;
    const ConnectionOutcome failed = connectAsThePerson();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(failed.verb, "ended") << logs(*client);
    const auto heard = run(lab.server, {"nft", "delete table inet silence"});
    ASSERT_EQ(heard.exitCode, 0) << heard.output;

    const std::size_t failedAttemptEnd = programLog(*client).size();
    const auto secondLog = [&] { return programLog(*client).substr(failedAttemptEnd); };
    // The person tries again from the home's round control: after a failure its first press ("Clear the failure
    // and show your servers") puts the failed attempt's card away and shows the servers, and "Connect" connects.
    const auto started = [&] {
        return secondLog().find("ClientConnectionManager: Starting connection to server") != std::string::npos;
    };
    const auto connectAgain = [&] {
        if (pressButton(*client, "Connect")) return waitUntil(started, std::chrono::seconds(5));
        pressButton(*client, "Clear the failure and show your servers");
        return false;
    };
    ASSERT_TRUE(waitUntil(connectAgain, kStartLimit)) << lastWindowUseOutput() << logs(*client);
    ASSERT_TRUE(waitUntil([&] { return secondLog().find("MainApp: Connection to ") != std::string::npos; },
                          std::chrono::minutes(1)))
        << logs(*client);
    const std::string attempt = secondLog();
    EXPECT_NE(attempt.find("completed (DirectIP)"), std::string::npos) << attempt;
    EXPECT_EQ(QuillmereTest::firstUnexpectedError(attempt), "") << attempt;
    expectPingThroughTheTunnel();
    // The failed attempt's clean-up and the program's own stop of its tunnel took it down once: a second removal
    // racing the first finds the interface half gone.
    const std::string log = programLog(*client);
    const std::regex deactivated("WireGuardWrapperBase: Deactivated tunnel");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), deactivated), std::sregex_iterator()), 1)
        << log;
}

TEST_F(ConnectionLadderRungsEndToEndTest, ServerBehindUpnpGatewayLearnsItsAddressMapsItsPortAndIsConnectedDirectly) {
    // The server's router drops unsolicited inbound unless miniupnpd forwards it: only the mapping the server
    // program asks for lets the client's first packet in. The lab has no echo: only the gateway tells the server
    // its outside address, and the client can be told where to go only through that.
    lab = buildNatLab(NatKind::EndpointIndependentMappingPortDependentFiltering, NatKind::UpnpGateway);
    startGateway(lab);
    ASSERT_FALSE(HasFatalFailure()) << gatewayLog();
    runOk(lab.server, {"nft",
                       "add table inet searches; add chain inet searches output { type filter hook output "
                       "priority -10; }; add rule inet searches output udp dport 1900 counter"});
    startLabService(false);
    const auto gatewayPeriod = std::chrono::milliseconds(1500);
    startPrograms(lab.server, lab.client, {}, false,
                  "[network]\nupnpRefreshMs=" + std::to_string(gatewayPeriod.count()));
    ASSERT_FALSE(HasFatalFailure());

    // A handshake that arrives before the mapping exists is dropped by the router, and WireGuard tries again
    // only after the direct rung's window: the person connects once the server is ready.
    const std::string learnt = "MainApp: Public address is now " + std::string(NatLabAddresses::kServerGatewayWan);
    const ConnectionOutcome connected = connectAsThePerson(
        [&] { return serverLines("Port forwarding succeeded for port") == 1 && serverLines(learnt) == 1; });
    ASSERT_FALSE(HasFatalFailure());
    const std::string forwards = run(lab.serverRouter, {"nft", "list", "table", "inet", "miniupnpd"}).output;
    EXPECT_NE(forwards.find("dnat ip to " + std::string(NatLabAddresses::kServer)), std::string::npos) << forwards;
    expectConnectedBy(connected, "DirectIP", NatLabAddresses::kServerGatewayWan);
    // A client does not ask a gateway.
    EXPECT_EQ(programLog(*client).find("[UpnpWorker]"), std::string::npos) << logs(*client);

    // The same answer, minute after minute, is neither logged nor announced again.
    const int searchesBefore = gatewaySearches();
    ASSERT_TRUE(waitUntil([&] { return gatewaySearches() >= searchesBefore + 8; }, std::chrono::seconds(60)));
    EXPECT_EQ(serverLines("[UpnpWorker] UPnP external IP found"), 1) << logs(*server);
    EXPECT_EQ(serverLines(learnt), 1);

    // Without the gateway: one line, and the address stays.
    stopGateway();
    const auto failureLines = [&] { return serverLines("[UpnpWorker]") - serverLines("UPnP external IP found"); };
    ASSERT_TRUE(waitUntil([&] { return failureLines() == 1; }, std::chrono::seconds(30))) << logs(*server);
    const int searchesAfterStop = gatewaySearches();
    ASSERT_TRUE(waitUntil([&] { return gatewaySearches() >= searchesAfterStop + 8; }, std::chrono::seconds(60)));
    EXPECT_EQ(failureLines(), 1) << logs(*server);
    EXPECT_EQ(serverLines("MainApp: Public address is now"), 1) << logs(*server);

    // The run's figures: when the server signed in and became a server, when the gateway answered, when the
    // address was taken, and when the client connected to it.
    const auto figures = [](const std::string& log, std::initializer_list<const char*> marks) {
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            for (const char* mark : marks)
                if (line.find(mark) != std::string::npos) std::cout << "[  figure  ] " << line << "\n";
        }
    };
    figures(programLog(*server),
            {"User logged in", "Operation mode change complete", "[UpnpWorker]", "Public address is now"});
    figures(programLog(*client), {"MainApp: Connection to"});
}

}  // namespace
