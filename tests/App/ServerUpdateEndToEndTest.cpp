// A server that updates itself from its window while a client stays connected: the old version ends, the next one
// starts and takes the client up as it is, its row on the overview connected and its health checks answered.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>

#include "Connection/ClientHealthChecks.h"
#include "NextVersionPublishing.h"
#include "ServerAndClientProgramsFixture.h"

namespace {

using QuillmereTest::LabProgram;
using QuillmereTest::NatKind;
using QuillmereTest::NatLabAddresses;
using QuillmereTest::readTextFile;
using QuillmereTest::waitUntil;

// A download of the whole program and the updater's swap on a loaded machine.
constexpr auto kUpdateLimit = std::chrono::minutes(4);

class ServerUpdateEndToEndTest
    : public QuillmereTest::NextVersionPublishing<QuillmereTest::ServerAndClientProgramsFixture> {
protected:
    static constexpr const char* kEmail = "server-update@lab.test";
    static constexpr const char* kClientRow = "Laptop, Local Network, received ";

    void SetUp() override {
        NextVersionPublishing::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        lab = buildNatLab(NatKind::None);
        startService(lab.internet, NatLabAddresses::kStunPrimary);
        ASSERT_FALSE(HasFailure()) << serviceLog();
        server = &addProgram("server", addClientLanHost(lab));
        ASSERT_FALSE(HasFatalFailure());
        client = &addProgram("client", addClientLanHost(lab), "deviceName=Laptop");
        ASSERT_FALSE(HasFatalFailure());
        // Published before the server starts: its check at the start finds it.
        next = publishNextVersion(service().updateFolder());
        ASSERT_FALSE(HasFailure());
        installForUpdates(*server);
        for (LabProgram* program : {server, client}) {
            startProgram(*program);
            ASSERT_FALSE(HasFatalFailure());
        }
    }

    // The latency the client's connection card shows ("" while it shows none).
    std::string clientLatency() {
        std::istringstream lines(shownValues(*client, "Latency"));
        for (std::string line; std::getline(lines, line);)
            if (std::regex_match(line, std::regex("[0-9]+ ms"))) return line;
        return {};
    }

    // The server's WireGuard peers and their endpoints, "interface key endpoint" a line ("(none)" for a peer
    // whose endpoint it does not know).
    std::string serverEndpoints() const {
        return run(server->networkNamespace, {"wg", "show", "all", "endpoints"}).output;
    }

    // The health-check echoes the server sent since the count began.
    int healthCheckEchoes() const {
        std::smatch counted;
        const std::string rules = run(server->networkNamespace, {"nft", "list", "table", "inet", "echoes"}).output;
        return std::regex_search(rules, counted, std::regex("packets ([0-9]+)")) ? std::stoi(counted[1]) : 0;
    }

    NatLab lab;
    std::string next;
};

TEST_F(ServerUpdateEndToEndTest, TheNextVersionShowsTheConnectedClientAndAnswersItsHealthChecks) {
    signInAndLinkBoth(kEmail);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pressRowButtonUntil(*client, kServerList, [&] { return hasHandshake(handshakes(*client)); }))
        << lastWindowUseOutput() << logs(*server) << logs(*client) << serviceLog();
    ASSERT_TRUE(waitUntil([&] { return !windowText(*server, kClientRow).empty(); }, kStartLimit))
        << lastWindowUseOutput() << logs(*server);
    ASSERT_TRUE(waitUntil([&] { return !clientLatency().empty(); }, kStartLimit))
        << lastWindowUseOutput() << logs(*client);
    // The client's peer line at the server, with the endpoint WireGuard heard it from.
    const std::string clientPeer = serverEndpoints();
    ASSERT_NE(clientPeer.find(':'), std::string::npos) << clientPeer;
    // "key<TAB>endpoint", whatever the interface is called.
    const std::string clientKeyAndEndpoint = clientPeer.substr(clientPeer.find('\t') + 1);
    const std::string clientKey = clientKeyAndEndpoint.substr(0, clientKeyAndEndpoint.find('\t'));

    // The person updates the server from its window; the client is left as it was, its tunnel up.
    ASSERT_TRUE(waitUntil([&] { return !windowText(*server, "Update available: " + next).empty(); }, kStartLimit))
        << logs(*server);
    ASSERT_TRUE(pressButton(*server, "Update Now")) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return pressButton(*server, "Download"); }, kStartLimit)) << lastWindowUseOutput();
    ASSERT_TRUE(waitUntil([&] { return pressButton(*server, "Install and Restart Quillmere"); }, kUpdateLimit))
        << lastWindowUseOutput() << logs(*server);
    EXPECT_TRUE(waitUntil([&] { return ended(server->programPid); }, kStartLimit)) << logs(*server);
    // The next version's tunnel knows where its client is from its first configuration, so that WireGuard greets
    // the client at once rather than waiting until the client's own gives up on the old session.
    std::string nextPeers;
    ASSERT_TRUE(
        waitUntil([&] { return (nextPeers = serverEndpoints()).find(clientKey) != std::string::npos; }, kUpdateLimit))
        << logs(*server) << readTextFile(server->installRoot() + "/updater.log");
    EXPECT_NE(nextPeers.find(clientKeyAndEndpoint), std::string::npos) << nextPeers << "is not\n" << clientPeer;
    // Echoes of health checks leaving the server from here on are the next version's answers.
    runOk(server->networkNamespace, {"nft",
                                     "add table inet echoes; add chain inet echoes output { type filter hook "
                                     "output priority -10; }; add rule inet echoes output udp sport " +
                                         std::to_string(ClientHealthChecks::kHealthCheckPort) + " counter"});
    ASSERT_TRUE(waitUntil(
        [&] { return timesInLog(*server, "Quillmere is starting up... Version: " + next + " ") == 1; }, kUpdateLimit))
        << logs(*server) << readTextFile(server->installRoot() + "/updater.log");

    // The gap the update left may cost the client a check or none, as it falls; two answers, so that the client has
    // taken the first in before its card is read.
    ASSERT_TRUE(waitUntil([&] { return healthCheckEchoes() >= 2; }, kStartLimit))
        << run(server->networkNamespace, {"nft", "list", "table", "inet", "echoes"}).output << logs(*server)
        << logs(*client);
    EXPECT_TRUE(waitUntil([&] { return !windowText(*server, kClientRow).empty(); }, kStartLimit))
        << windowText(*server, "Laptop") << "\n"
        << lastWindowUseOutput() << logs(*server);
    EXPECT_TRUE(waitUntil([&] { return !clientLatency().empty(); }, kStartLimit))
        << lastWindowUseOutput() << logs(*client);
    EXPECT_EQ(shownValues(*client, "Connection status").rfind("Connected", 0), 0U) << lastWindowUseOutput();
}

}  // namespace
