// A client program and a server program of one person, each behind a router of its own that maps
// endpoint-independently and drops unsolicited inbound: neither the server's LAN address nor its public address
// answers the client, so Connect ends in NAT traversal, with the rendezvous carried by the web service and both
// public mappings learnt from the lab's STUN server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "NormalRoadErrors.h"
#include "ServerAndClientProgramsFixture.h"

namespace {

using QuillmereTest::NatKind;
using QuillmereTest::NatLabAddresses;
using QuillmereTest::waitUntil;

constexpr const char* kEmail = "nat-traversal@lab.test";
// A server's overview lists a client that uses it within seconds of showing; the limit leaves room for a loaded
// machine, far below the minute and a half a list that waits for the link's next turn takes.
constexpr auto kClientListedLimit = std::chrono::seconds(30);

class NatTraversalEndToEndTest : public QuillmereTest::ServerAndClientProgramsFixture {
protected:
    void SetUp() override {
        ServerAndClientProgramsFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        lab = buildNatLab(NatKind::EndpointIndependentMappingPortDependentFiltering,
                          NatKind::EndpointIndependentMappingPortDependentFiltering);
        startStunServer(lab);
        ASSERT_FALSE(HasFatalFailure());
        startService(lab.internet, NatLabAddresses::kStunPrimary);
        ASSERT_FALSE(HasFailure()) << serviceLog();
    }

    // Both programs running, signed in and in their modes, the client with the settings lines given; the device
    // ids of server and client.
    std::pair<std::string, std::string> startBoth(const std::string& clientSettings = {}) {
        startPrograms(lab.server, lab.client, clientSettings);
        if (HasFatalFailure()) return {};
        return signInAndLinkBoth(kEmail);
    }

    // The program's "MainApp: Connection to <id> completed|ended (<phase>)" line for the server, "" while none.
    std::string connectionOutcome(const QuillmereTest::LabProgram& program, const std::string& serverId) const {
        const std::string log = programLog(program);
        std::smatch outcome;
        const std::regex line("MainApp: Connection to " + serverId + " (completed|ended) \\([A-Za-z]+\\)",
                              std::regex::icase);
        return std::regex_search(log, outcome, line) ? outcome[0].str() : std::string();
    }

    // The person presses "Connect" in the server's row, the only one in the client's list of servers, and the
    // client's ladder ends in NAT traversal with the rendezvous through the service: the tunnel runs between the
    // two public mappings and carries traffic.
    void connectExpectingTraversal(const std::string& serverId, const std::string& clientId) {
        ASSERT_TRUE(pressRowButtonUntil(*client, kServerList, [&] { return granted(serverId); }))
            << lastWindowUseOutput() << logs(*server) << logs(*client) << serviceLog();
        ASSERT_TRUE(waitUntil([&] { return !connectionOutcome(*client, serverId).empty(); }, kStartLimit * 2))
            << logs(*client) << logs(*server) << serviceLog();
        const std::string outcome = connectionOutcome(*client, serverId);
        EXPECT_NE(outcome.find("completed (NATTraversal)"), std::string::npos)
            << outcome << "\n"
            << logs(*client) << logs(*server) << serviceLog();

        // Both rendezvous frames went through the service, and each side learnt its public mapping from the
        // lab's STUN server.
        const std::string service = serviceLog();
        EXPECT_TRUE(std::regex_search(service, std::regex("Forwarded NAT_TRAVERSAL_REQUEST \\S+ from client " +
                                                          clientId + " to server " + serverId)))
            << service;
        EXPECT_TRUE(std::regex_search(service, std::regex("Forwarded NAT_TRAVERSAL_RESPONSE \\S+ from server " +
                                                          serverId + " to client " + clientId)))
            << service;
        const std::string clientLog = programLog(*client);
        EXPECT_TRUE(std::regex_search(clientLog, std::regex("STUN successful - External IP: " +
                                                            std::string(NatLabAddresses::kRouterWan) + ":[0-9]+")))
            << clientLog;
        // The server pointed the client's peer at the client's mapping and answered with its own.
        const std::string serverLog = programLog(*server);
        EXPECT_TRUE(std::regex_search(
            serverLog, std::regex("now at " + std::string(NatLabAddresses::kRouterWan) + ":[0-9]+ .*answering with " +
                                  std::string(NatLabAddresses::kServerRouterWan) + ":[0-9]+")))
            << serverLog;
        std::smatch answered;
        ASSERT_TRUE(std::regex_search(
            clientLog, answered, std::regex("NAT traversal response received - Server external: ([0-9.]+:[0-9]+)")))
            << clientLog;

        // The server's first packets reach the client too, and WireGuard follows the endpoint they come from: the
        // client's endpoint stays the answered one only when the answer was the server's real mapping.
        ASSERT_TRUE(waitUntil([&] { return hasHandshake(handshakes(*client)) && hasHandshake(handshakes(*server)); },
                              kStartLimit))
            << handshakes(*client) << handshakes(*server);
        const std::string clientEndpoints = run(client->networkNamespace, {"wg", "show", "all", "endpoints"}).output;
        EXPECT_NE(clientEndpoints.find("\t" + answered[1].str() + "\n"), std::string::npos)
            << clientEndpoints << " answered " << answered[1].str();
        const std::string serverTunnel = tunnelAddress(*server);
        ASSERT_FALSE(serverTunnel.empty());
        EXPECT_TRUE(run(client->networkNamespace, {"ping", "-c", "3", "-W", "5", serverTunnel}).succeeded())
            << logs(*client) << logs(*server);
    }

    // Once the attempt connected, the service is routed like all other traffic again: the link comes back through
    // the tunnel, from the tunnel's address, as a planned move. From the click on, the client's log holds no ERROR
    // line but a normal road's and no sign of a link taken for broken.
    void expectLinkMovedIntoTheTunnelQuietly() {
        const std::string service = NatLabAddresses::kStunPrimary;
        std::string exception;
        EXPECT_TRUE(waitUntil(
            [&] {
                exception =
                    run(client->networkNamespace, {"ip", "-4", "route", "show", "exact", service + "/32"}).output;
                return exception.empty();
            },
            kStartLimit))
            << exception;
        const std::string clientTunnel = tunnelAddress(*client);
        std::string links;
        EXPECT_TRUE(waitUntil(
            [&] {
                links = run(client->networkNamespace,
                            {"ss", "-Htn", "state", "established", "dst",
                             service + ":" + std::to_string(QuillmereTest::LabService::kHttpsPort)})
                            .output;
                return !clientTunnel.empty() && links.find(clientTunnel + ":") != std::string::npos;
            },
            kStartLimit))
            << links << " tunnel address " << clientTunnel << "\n"
            << programLog(*client);
        const std::string clientLog = programLog(*client);
        const auto clicked = clientLog.find("ClientConnectionManager: Starting connection to server");
        ASSERT_NE(clicked, std::string::npos) << clientLog;
        const std::string connecting = clientLog.substr(clicked);
        EXPECT_NE(connecting.find("WebSocket: The link to the service moves to the new route"), std::string::npos)
            << connecting;
        EXPECT_EQ(QuillmereTest::firstUnexpectedError(connecting), "") << connecting;
        std::smatch failure;
        EXPECT_FALSE(
            std::regex_search(connecting, failure, std::regex("[^\n]*WebSocket: (Pong timeout|No pong within)[^\n]*")))
            << failure[0] << "\n"
            << connecting;
    }

    // The names of the program's log files, one per run.
    static std::set<std::string> logFileNames(const QuillmereTest::LabProgram& program) {
        std::set<std::string> names;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(program.dataDirectory() + "/logs", error))
            if (entry.is_regular_file()) names.insert(entry.path().filename().string());
        return names;
    }

    // What the program's runs logged whose files are not among earlierRuns.
    static std::string logOfRunsSince(const QuillmereTest::LabProgram& program,
                                      const std::set<std::string>& earlierRuns) {
        std::string text;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(program.dataDirectory() + "/logs", error)) {
            if (!entry.is_regular_file() || earlierRuns.count(entry.path().filename().string()) != 0) continue;
            std::ifstream file(entry.path());
            text.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        return text;
    }

    NatLab lab;
};

TEST_F(NatTraversalEndToEndTest, ClientBehindItsNatReachesTheServerBehindAnotherByTraversalThroughTheService) {
    const auto [serverId, clientId] = startBoth();
    ASSERT_FALSE(HasFatalFailure());
    connectExpectingTraversal(serverId, clientId);
    ASSERT_FALSE(HasFatalFailure());

    // The ladder went through the direct address first, which the server's router did not let through.
    const std::string clientLog = programLog(*client);
    const auto direct = clientLog.find("ClientConnectionManager: Trying direct IP connection for");
    const auto directFailed = clientLog.find("ClientConnectionManager: Endpoint validation timeout", direct);
    const auto traversal = clientLog.find("ClientConnectionManager: Trying NAT traversal for");
    ASSERT_NE(direct, std::string::npos) << clientLog;
    EXPECT_NE(directFailed, std::string::npos) << clientLog;
    EXPECT_LT(directFailed, traversal) << clientLog;

    // The direct attempt's tunnel held the default route with no path behind it; the link to the service stayed
    // outside it, so the traversal's request went out on the link the ladder started with.
    const auto ladderStart = clientLog.find("ClientConnectionManager: Starting connection to server");
    const auto requestSent = clientLog.find("WebSocket: Sent NAT traversal request", traversal);
    ASSERT_NE(ladderStart, std::string::npos) << clientLog;
    ASSERT_NE(requestSent, std::string::npos) << clientLog;
    std::smatch linkBroke;
    const std::string meanwhile = clientLog.substr(ladderStart, requestSent - ladderStart);
    EXPECT_FALSE(std::regex_search(meanwhile, linkBroke,
                                   std::regex("WebSocket: (Socket disconnected|No pong within|Pong timeout)")))
        << linkBroke[0] << "\n"
        << meanwhile;
    expectLinkMovedIntoTheTunnelQuietly();

    // The server took part in the rendezvous: its window names the method as the client's card does, though the
    // client stands at a public address as a direct one would.
    std::string row;
    EXPECT_TRUE(waitUntil(
        [&] {
            row = windowText(*server, "received ");
            return row.find("NAT Traversal") != std::string::npos;
        },
        kStartLimit))
        << row << lastWindowUseOutput() << logs(*server);
    EXPECT_EQ(row.find("Direct"), std::string::npos) << row;

    // The server's person signs out and quits; started again signed out, the program is signed in and set up as
    // a server while the client keeps its tunnel. The overview lists the client within seconds of showing, and
    // names the way it came as before, or no way while it cannot know; never "Direct".
    const std::string serverTunnel = tunnelAddress(*server);
    ASSERT_FALSE(serverTunnel.empty());
    ASSERT_TRUE(pressButton(*server, "Settings")) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return pressButton(*server, "Sign Out"); }, std::chrono::seconds(30)))
        << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return signedInUserId(*server).empty(); }, kStartLimit)) << logs(*server);
    stopProgram(*server);
    startProgram(*server);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(signIn(*server, kEmail)) << serviceLog();
    ASSERT_TRUE(chooseMode(*server, "server")) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return !windowText(*server, "Connected devices").empty(); }, kStartLimit))
        << lastWindowUseOutput() << logs(*server);
    EXPECT_TRUE(waitUntil([&] { return !listRows(*server, kOverviewClientList).empty(); }, kClientListedLimit))
        << lastWindowUseOutput() << logs(*server) << serviceLog();

    std::string seen;
    const bool named = waitUntil(
        [&] {
            run(client->networkNamespace, {"ping", "-c", "1", "-W", "2", serverTunnel});
            row = windowText(*server, "received ");
            seen += row + "\n";
            return row.find("NAT Traversal") != std::string::npos;
        },
        kStartLimit);
    EXPECT_TRUE(named) << seen << lastWindowUseOutput() << logs(*server);
    EXPECT_EQ(seen.find("Direct"), std::string::npos) << seen;

    // Quit while signed in and started again, the server takes its known client back on a normal road: the peer
    // list that arrives while its tunnel still comes up waits for the tunnel, and no error but a normal road's is
    // logged.
    stopProgram(*server);
    const std::set<std::string> earlierRuns = logFileNames(*server);
    startProgram(*server);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(waitUntil([&] { return !listRows(*server, kOverviewClientList).empty(); }, kClientListedLimit))
        << lastWindowUseOutput() << logs(*server);
    const auto restarted = [&] { return logOfRunsSince(*server, earlierRuns); };
    ASSERT_TRUE(waitUntil(
        [&] { return restarted().find("WebSocket: Peer endpoint update summary") != std::string::npos; }, kStartLimit))
        << logs(*server);
    const std::string restartLog = restarted();
    EXPECT_EQ(QuillmereTest::firstUnexpectedError(restartLog), "") << restartLog;
}

// Without the direct attempt no tunnel runs when the traversal begins, and no packet of the client has gone
// towards the server's mapping before: the traversal starts the tunnel itself and the two sides punch from cold.
TEST_F(NatTraversalEndToEndTest, TraversalAsTheFirstRungStartsTheTunnelAndPunchesFromCold) {
    const auto [serverId, clientId] = startBoth("debug_skip_local_network_discovery=true\ndebug_skip_public_ip=true");
    ASSERT_FALSE(HasFatalFailure());
    connectExpectingTraversal(serverId, clientId);
    ASSERT_FALSE(HasFatalFailure());
    const std::string clientLog = programLog(*client);
    EXPECT_EQ(clientLog.find("ClientConnectionManager: Trying direct IP connection for"), std::string::npos);
    EXPECT_NE(clientLog.find("ClientConnectionManager: Starting tunnel before NAT traversal for"), std::string::npos)
        << clientLog;
    expectLinkMovedIntoTheTunnelQuietly();
}

}  // namespace
