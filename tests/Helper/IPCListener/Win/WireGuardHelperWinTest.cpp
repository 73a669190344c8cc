/*
 * Drives the helper's command dispatcher with text requests and checks both the reply and what
 * reached the system. Two fakes stand in for network configuration and packet services: they log
 * calls as strings and return results the test sets beforehand. Most tests send a request and
 * compare the reply with the fake's log; two run the service with its socket path, and the last
 * three work on the routing records directly. The order of logged calls is part of what is
 * checked, so reordering steps in the helper changes the outcome here.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "FakeHelperServices.h"
#include "Helper/IPCListener/Win/WireGuardHelperWin.h"
#include "NetworkNamespaceFixture.h"

namespace {

using QuillmereTest::FakeNetworkConfiguration;
using QuillmereTest::FakePacketServices;
using Calls = std::vector<std::string>;

// The dispatcher without a socket: requests go straight to handleRequest.
class WireGuardHelperWinTest : public ::testing::Test {
protected:
    // The raw pointers are taken before the fakes are moved into the helper. Moving a unique_ptr
    // leaves the object where it is, so they stay valid for as long as helper_ lives.
    void SetUp() override {
        char pattern[] = "/tmp/quillmere-helper-dispatch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        HelperSettings settings;
        settings.socketPath = directory_ + "/helper.sock";
        auto network = std::make_unique<FakeNetworkConfiguration>();
        auto packets = std::make_unique<FakePacketServices>();
        network_ = network.get();
        packets_ = packets.get();
        helper_ = std::make_unique<WireGuardHelperWin>(settings, std::move(network), std::move(packets));
    }

    // The helper goes first, so that nothing of it still uses the directory when that is deleted.
    // From then on network_ and packets_ point to destroyed objects.
    void TearDown() override {
        helper_.reset();
        std::filesystem::remove_all(directory_);
    }

    std::u16string request(const std::u16string& text) {
        std::u16string response;
        helper_->handleRequest(text, response);
        return response;
    }

    std::string directory_;
    // Borrowed from helper_, which owns both fakes; tests use them to set results and read calls.
    FakeNetworkConfiguration* network_ = nullptr;
    FakePacketServices* packets_ = nullptr;
    std::unique_ptr<WireGuardHelperWin> helper_;
};

// One request with the reply for each outcome and the line the fake should log. The call is the
// same whether it succeeds or fails.
struct NetworkCommandCase {
    std::u16string request;
    std::u16string successReply;
    std::u16string failureReply;
    std::string call;
};

TEST_F(WireGuardHelperWinTest, NetworkCommandsPassTheirArgumentsAndAnswerWithTheirWords) {
    // The arguments also pin down the parsing. A port of -5 is passed on as it is, while 12ab
    // becomes 0. Blanks, doubled blanks and tabs all separate list items, and a missing list is
    // passed as []. The interface name "relay tunnel" keeps its inner blank but loses the
    // whitespace around it. The call for REMOVE_ROUTING_EXCEPTION ends in a blank because no
    // interface was given.
    const NetworkCommandCase cases[] = {
        {u"RESERVE_UDP_PORT 51820", u"UDP_PORT_RESERVED", u"UDP_PORT_RESERVE_FAILED", "reserveUdpPort 51820"},
        {u"RESERVE_UDP_PORT -5", u"UDP_PORT_RESERVED", u"UDP_PORT_RESERVE_FAILED", "reserveUdpPort -5"},
        {u"RESERVE_UDP_PORT 12ab", u"UDP_PORT_RESERVED", u"UDP_PORT_RESERVE_FAILED", "reserveUdpPort 0"},
        {u"BLACKHOLE_IPV6 utun0 fd7e:5c09:e1a5::2/128 ::/1\t8000::/1", u"IPV6_BLACKHOLED", u"IPV6_BLACKHOLE_FAILED",
         "blackholeIpv6 utun0 fd7e:5c09:e1a5::2/128 [::/1,8000::/1]"},
        {u"SET_DNS utun1  10.8.0.1 1.1.1.1", u"DNS_SET", u"DNS_SET_FAILED", "setDns utun1 [10.8.0.1,1.1.1.1]"},
        {u"SET_DNS utun1", u"DNS_SET", u"DNS_SET_FAILED", "setDns utun1 []"},
        {u"SET_SERVER_ENDPOINT_IP vpn.example.org utun2", u"SERVER_ENDPOINT_IP_SET", u"SERVER_ENDPOINT_IP_FAILED",
         "setServerEndpointIp vpn.example.org utun2"},
        {u"ADD_ROUTING_EXCEPTION 192.0.2.1 utun2", u"ROUTING_EXCEPTION_ADDED", u"ROUTING_EXCEPTION_FAILED",
         "addRoutingException 192.0.2.1 utun2"},
        {u"REMOVE_ROUTING_EXCEPTION 192.0.2.1", u"ROUTING_EXCEPTION_REMOVED", u"ROUTING_EXCEPTION_REMOVAL_FAILED",
         "removeRoutingException 192.0.2.1 "},
        {u"UPDATE_ROUTING_EXCEPTIONS_FOR_INTERFACE  relay tunnel \r\n", u"ROUTING_EXCEPTIONS_UPDATED",
         u"ROUTING_EXCEPTIONS_UPDATE_FAILED", "updateRoutingExceptionsForInterface relay tunnel"},
        {u"CONFIGURE_INTERFACE utun0 10.8.0.1/16 10.8.0.0/16", u"INTERFACE_CONFIGURED",
         u"INTERFACE_CONFIGURATION_FAILED", "configureInterface utun0 10.8.0.1/16 [10.8.0.0/16]"},
    };
    for (const bool succeeds : {true, false}) {
        for (const auto& testCase : cases) {
            SCOPED_TRACE(toUtf8(testCase.request) + (succeeds ? " succeeding" : " failing"));
            network_->result = succeeds;
            // The log is emptied for each case, so that front() is the call made by this request.
            // Calls that follow the first are not compared.
            network_->calls.clear();
            EXPECT_EQ(request(testCase.request), succeeds ? testCase.successReply : testCase.failureReply);
            ASSERT_FALSE(network_->calls.empty());
            EXPECT_EQ(network_->calls.front(), testCase.call);
        }
    }
}

// Words without arguments must match exactly, so even a trailing blank makes PING unknown. Words
// that take arguments need their separator, so a bare SET_DNS is unknown while "SET_DNS utun1" is
// accepted with an empty list. Case matters too, as "ping" shows.
TEST_F(WireGuardHelperWinTest, WordsMustStandAloneOrBeFollowedByTheirSeparator) {
    for (const auto* text :
         {u"PING ", u"STATUS x", u"SHUTDOWN ", u"RESET_HELPER!", u"GET_CONFIGURATION", u"GET_STATUS utun0",
          u"GET_PEER_STATS utun0 k", u"LIST_PEERS utun0", u"SET_DNS", u"", u"ping"}) {
        SCOPED_TRACE(toUtf8(text));
        EXPECT_EQ(request(text), u"UNKNOWN_COMMAND");
    }
    EXPECT_EQ(request(u"PING"), u"PONG");
    EXPECT_EQ(request(u"STATUS"), u"OK");
    EXPECT_TRUE(network_->calls.empty());
}

// Covers missing routes, a missing address, no arguments, an interface not named utun, and an
// address with three parts. Each is refused before the network fake is called, so a bad request
// leaves no half-configured interface.
TEST_F(WireGuardHelperWinTest, ConfigureInterfaceArgumentErrorsAnswerTheFailureWordWithoutChangingAnything) {
    for (const auto* text :
         {u"CONFIGURE_INTERFACE utun0 10.8.0.1/16", u"CONFIGURE_INTERFACE utun0", u"CONFIGURE_INTERFACE ",
          u"CONFIGURE_INTERFACE eth0 10.8.0.1/16 10.8.0.0/16", u"CONFIGURE_INTERFACE utun0 10.8.0/16 10.8.0.0/16"}) {
        SCOPED_TRACE(toUtf8(text));
        EXPECT_EQ(request(text), u"INTERFACE_CONFIGURATION_FAILED");
    }
    EXPECT_TRUE(network_->calls.empty());
}

TEST_F(WireGuardHelperWinTest, ConfiguredWithoutNatCarriesTheReason) {
    // The doubled blank shows that the reason is passed through unaltered. The reply still starts
    // with the success word, because the interface itself was configured.
    network_->natReason = u"no nftables  here";
    EXPECT_EQ(request(u"CONFIGURE_INTERFACE utun0 10.8.0.1/16 10.8.0.0/16"),
              u"INTERFACE_CONFIGURED NAT_UNAVAILABLE no nftables  here");
}

TEST_F(WireGuardHelperWinTest, ConfiguredInterfaceGetsAHealthCheckResponderOnItsOwnAddress) {
    EXPECT_EQ(request(u"CONFIGURE_INTERFACE utun0 10.8.0.1/16 10.8.0.0/16"), u"INTERFACE_CONFIGURED");
    network_->result = false;
    EXPECT_EQ(request(u"CONFIGURE_INTERFACE utun1 10.9.0.1/16 10.9.0.0/16"), u"INTERFACE_CONFIGURATION_FAILED");
    EXPECT_EQ(packets_->probeListenerStarts, std::vector<std::u16string>{u"utun0 10.8.0.1"});
}

// Both commands drop empty lines, but SET_CONFIGURATION keeps "\r" at a line's end, while the
// incremental form trims lines on both sides and the interface name as well. With no tunnel
// process both answer failure, yet the fake has already received the lines, which is how they can
// be compared. The full form routes peer endpoints around the tunnel before that failure.
TEST_F(WireGuardHelperWinTest, ConfigurationLinesKeepOrStripCarriageReturns) {
    network_->calls.clear();
    EXPECT_EQ(request(u"SET_CONFIGURATION utun0\nprivate_key=aa\r\n\nlisten_port=1\n\n"), u"CONFIGURATION_FAILED");
    EXPECT_EQ(network_->calls, Calls({"routePeerEndpointsAroundTunnel utun0"}));
    EXPECT_EQ(network_->lastUapiLines, std::vector<std::u16string>({u"private_key=aa\r", u"listen_port=1"}));

    EXPECT_EQ(request(u"SET_INCREMENTAL_CONFIGURATION  utun0 \n private_key=aa\r\n\nlisten_port=1\n\n"),
              u"CONFIGURATION_FAILED");
    EXPECT_EQ(network_->lastUapiLines, std::vector<std::u16string>({u"private_key=aa", u"listen_port=1"}));
}

// With no tunnel process the answers differ by command: removal says NOT_FOUND, and
// GET_CONFIGURATION replies with its normal word, a blank and an empty body instead of a failure
// word. A caller has to treat that empty body as "nothing there".
TEST_F(WireGuardHelperWinTest, InterfaceCommandsWithoutTunnelProcessesFail) {
    EXPECT_EQ(request(u"CREATE_INTERFACE"), u"INTERFACE_CREATION_FAILED");
    EXPECT_EQ(request(u"CREATE_INTERFACE utun3"), u"INTERFACE_CREATION_FAILED");
    EXPECT_EQ(request(u"REMOVE_INTERFACE utun3"), u"NOT_FOUND");
    EXPECT_EQ(request(u"GET_CONFIGURATION  utun3 "), u"CONFIGURATION ");
    EXPECT_EQ(request(u"SET_CONFIGURATION utun3\n\n"), u"CONFIGURATION_FAILED");
}

// An interface without a responder, or a blank name, gets an empty healthChecks list rather than
// an error, so the reply can be parsed as JSON in each case.
TEST_F(WireGuardHelperWinTest, HealthCheckDataComesFromTheInterfacesResponder) {
    packets_->healthJson[u"utun1"] =
        R"({"healthChecks":[{"sourceIP":"10.8.0.2","lastHealthCheck":1,"ageSeconds":0,"healthCheckCount":3}]})";
    EXPECT_EQ(request(u"GET_HEALTH_CHECK_DATA utun1"),
              u"HEALTH_CHECK_DATA " + fromUtf8(packets_->healthJson[u"utun1"]));
    EXPECT_EQ(request(u"GET_HEALTH_CHECK_DATA utun2"), uR"(HEALTH_CHECK_DATA {"healthChecks":[]})");
    EXPECT_EQ(request(u"GET_HEALTH_CHECK_DATA  "), uR"(HEALTH_CHECK_DATA {"healthChecks":[]})");
}

TEST_F(WireGuardHelperWinTest, StunBindAsksTheGivenServerOrAtMostThreeDefaults) {
    // A local port is required and must lie in 1 to 65535: none, 0 and 70000 are refused before
    // any server is asked.
    EXPECT_EQ(request(u"STUN_BIND"), u"STUN_INVALID_ARGS");
    EXPECT_EQ(request(u"STUN_BIND 0 stun.example.org 3478"), u"STUN_INVALID_ARGS");
    EXPECT_EQ(request(u"STUN_BIND 70000"), u"STUN_INVALID_ARGS");
    EXPECT_TRUE(packets_->stunCalls.empty());

    packets_->mappedAddressByHost["192.0.2.9"] = "198.51.100.4:40000";
    EXPECT_EQ(request(u"STUN_BIND 33535 192.0.2.9"), u"STUN_RESULT 198.51.100.4:40000");
    // No server port was given in the request, so 3478 is filled in.
    EXPECT_EQ(packets_->stunCalls, Calls({"192.0.2.9:3478 from 33535"}));

    packets_->stunCalls.clear();
    // The fourth server would answer, since its address was mapped above. The failure therefore
    // proves that the search ends after three.
    packets_->servers = {{"a", 3478}, {"b", 3478}, {"c", 3478}, {"192.0.2.9", 3478}};
    EXPECT_EQ(request(u"STUN_BIND 33535"), u"STUN_FAILED");
    EXPECT_EQ(packets_->stunCalls, Calls({"a:3478 from 33535", "b:3478 from 33535", "c:3478 from 33535"}));

    packets_->stunCalls.clear();
    // Servers are asked in order and the first answer ends the search: a is silent, b replies, and
    // c is not asked.
    packets_->mappedAddressByHost["b"] = "198.51.100.5:1";
    EXPECT_EQ(request(u"STUN_BIND 33535"), u"STUN_RESULT 198.51.100.5:1");
    EXPECT_EQ(packets_->stunCalls, Calls({"a:3478 from 33535", "b:3478 from 33535"}));
}

TEST_F(WireGuardHelperWinTest, NatTypeCheckSynchronousAndAsynchronous) {
    // There is no result to report before a check has run. Port 0 is refused by the synchronous
    // form, though the asynchronous form below accepts it.
    EXPECT_EQ(request(u"NAT_TYPE_RESULT"), u"NAT_TYPE_FAILED");
    EXPECT_EQ(request(u"NAT_TYPE_CHECK 0"), u"NAT_TYPE_FAILED");
    EXPECT_EQ(packets_->natCheckCount(), 0);

    packets_->servers = {{"192.0.2.9", 3478}};
    packets_->natResult = {"BEHAVIOR_EIM", "FILTERING_APDF", "198.51.100.7"};
    EXPECT_EQ(request(u"NAT_TYPE_CHECK 40000"), u"NAT_TYPE BEHAVIOR_EIM FILTERING_APDF 198.51.100.7");

    // Holding the check keeps it unfinished, so the three PENDING replies do not depend on timing.
    // The count of 2 further down relies on the second request arriving during this hold.
    packets_->holdNatCheck();
    EXPECT_EQ(request(u"NAT_TYPE_CHECK_ASYNC 0"), u"NAT_TYPE_PENDING");
    EXPECT_EQ(request(u"NAT_TYPE_CHECK_ASYNC 0"), u"NAT_TYPE_PENDING");
    EXPECT_EQ(request(u"NAT_TYPE_RESULT"), u"NAT_TYPE_PENDING");
    packets_->releaseNatCheck();
    // The check finishes in the background at a moment the test cannot know, so the result is
    // polled, with five seconds as the limit.
    ASSERT_TRUE(QuillmereTest::waitUntil([this] { return request(u"NAT_TYPE_RESULT") != u"NAT_TYPE_PENDING"; },
                                         std::chrono::seconds(5)));
    // Reading the result does not use it up: the next request gets it again, and text after the
    // word is ignored.
    EXPECT_EQ(request(u"NAT_TYPE_RESULT"), u"NAT_TYPE BEHAVIOR_EIM FILTERING_APDF 198.51.100.7");
    EXPECT_EQ(request(u"NAT_TYPE_RESULT extra"), u"NAT_TYPE BEHAVIOR_EIM FILTERING_APDF 198.51.100.7");
    // One synchronous check and one background check: the second ASYNC joined the first.
    EXPECT_EQ(packets_->natCheckCount(), 2);

    // A finished check does not block a new one, whose outcome replaces the old. Empty fields
    // become the two UNKNOWN words, and the empty address leaves a blank at the end of the reply.
    packets_->natResult = {};
    EXPECT_EQ(request(u"NAT_TYPE_CHECK_ASYNC 0"), u"NAT_TYPE_PENDING");
    ASSERT_TRUE(QuillmereTest::waitUntil([this] { return request(u"NAT_TYPE_RESULT") != u"NAT_TYPE_PENDING"; },
                                         std::chrono::seconds(5)));
    EXPECT_EQ(request(u"NAT_TYPE_RESULT"), u"NAT_TYPE BEHAVIOR_UNKNOWN FILTERING_UNKNOWN ");
}

TEST_F(WireGuardHelperWinTest, ResetAndShutdownUndoTunnelState) {
    // These two settings bring the clearDns calls and the policy removal into the cleanup; without
    // them the list is shorter, as the test of run() shows.
    network_->dnsInterfaceList = {u"utun0", u"utun1"};
    network_->policyInPlace = true;
    const Calls cleanup = {"clearDns utun0",
                           "clearDns utun1",
                           "removeNameResolutionPolicy left when every tunnel stopped",
                           "removeRecordedRoutingExceptions",
                           "stopNatHandler",
                           "removeWinNat",
                           "removeFirewallRules"};
    EXPECT_EQ(request(u"RESET_HELPER"), u"HELPER_RESET");
    EXPECT_EQ(network_->calls, cleanup);
    EXPECT_EQ(packets_->probeListenerStops, 1);

    // SHUTDOWN must produce the whole list again right after the reset, so the helper may not skip
    // cleanup because it has already been done once.
    network_->calls.clear();
    EXPECT_EQ(request(u"SHUTDOWN"), u"OK");
    EXPECT_EQ(network_->calls, cleanup);
}

// The first two calls belong to the start and clear what an earlier helper left; the others follow
// the stop. No DNS interface or policy is set in the fake, so the closing part has no clearDns or
// policy entry.
TEST_F(WireGuardHelperWinTest, RunCleansUpAtStartAndAgainAfterStop) {
    bool served = false;
    std::thread service([&] { served = helper_->run(); });
    // The socket file shows that the service has got as far as listening, so the stop request
    // reaches a running service and not one still starting.
    ASSERT_TRUE(QuillmereTest::waitUntil([this] { return std::filesystem::exists(directory_ + "/helper.sock"); },
                                         std::chrono::seconds(5)));
    helper_->requestStop();
    // The join must come before served and the call log are read, since the other thread writes
    // both.
    service.join();
    EXPECT_TRUE(served);
    EXPECT_FALSE(std::filesystem::exists(directory_ + "/helper.sock"));
    EXPECT_EQ(network_->calls,
              Calls({"cleanupPreviousRoutingExceptions", "removeNameResolutionPolicy left by a previous helper",
                     "removeRecordedRoutingExceptions", "stopNatHandler", "removeWinNat", "removeFirewallRules"}));
}

TEST_F(WireGuardHelperWinTest, RunFailsWhenTheSocketCannotBeOpened) {
    HelperSettings settings;
    // The parent in this path becomes a regular file, so no socket can be created below it. Unlike
    // a directory with restricted permissions, this also stops a process running as root.
    settings.socketPath = directory_ + "/not-a-directory/helper.sock";
    std::filesystem::create_directories(directory_);
    { std::ofstream(directory_ + "/not-a-directory") << "file"; }
    auto network = std::make_unique<FakeNetworkConfiguration>();
    // Taken before the move; it stays usable because the local helper keeps the fake alive to the
    // end of the test.
    const FakeNetworkConfiguration& calls = *network;
    WireGuardHelperWin helper(settings, std::move(network), std::make_unique<FakePacketServices>());
    EXPECT_FALSE(helper.run());
    // Without its socket the helper must not undo what another helper may have set up.
    EXPECT_TRUE(calls.calls.empty());
}

TEST_F(WireGuardHelperWinTest, FullTunnelForFollowsRecordsAndRefusesAmbiguity) {
    RoutingRecords& routing = helper_->routingRecords();
    routing.tunnelRoutes[u"utun0"] = {u"0.0.0.0/1", u"128.0.0.0/1"};
    routing.tunnelRoutes[u"utun5"] = {u"0.0.0.0/1", u"128.0.0.0/1"};
    routing.peerEndpointExceptions[u"utun0"] = {u"192.0.2.1", u"192.0.2.2"};
    routing.peerEndpointExceptions[u"utun5"] = {u"192.0.2.2"};

    EXPECT_EQ(helper_->fullTunnelFor(u"utun0", std::nullopt), u"utun0");
    EXPECT_EQ(helper_->fullTunnelFor(u"utun1", u"192.0.2.1"), std::nullopt);
    EXPECT_EQ(helper_->fullTunnelFor(u"relay", std::nullopt), std::nullopt);
    EXPECT_EQ(helper_->fullTunnelFor(u"relay", u"192.0.2.2"), std::nullopt);
    EXPECT_EQ(helper_->fullTunnelFor(u"relay", u"192.0.2.1"), u"utun0");
    EXPECT_EQ(routing.tunnelFullTunnels.at(u"relay"), u"utun0");
    // Claimed now, utun0 is no candidate for another tunnel, which leaves utun5 alone.
    EXPECT_EQ(helper_->fullTunnelFor(u"other", u"192.0.2.2"), u"utun5");

    // Once utun0 has no routes, the recorded link from relay is stale. The lookup itself has to
    // drop it, not just return nothing.
    routing.tunnelRoutes.erase(u"utun0");
    EXPECT_EQ(helper_->fullTunnelFor(u"relay", std::nullopt), std::nullopt);
    EXPECT_FALSE(routing.tunnelFullTunnels.count(u"relay"));
}

TEST_F(WireGuardHelperWinTest, InterfaceStateCountsEveryRoutingRecord) {
    EXPECT_FALSE(helper_->hasInterfaceState(u"utun0"));
    RoutingRecords& routing = helper_->routingRecords();
    // A link counts as state of the full tunnel it points to, not of the tunnel that uses it. So
    // utun0 has state here and relay has none until it gets an endpoint of its own.
    routing.tunnelFullTunnels[u"relay"] = u"utun0";
    EXPECT_TRUE(helper_->hasInterfaceState(u"utun0"));
    EXPECT_FALSE(helper_->hasInterfaceState(u"relay"));
    routing.serverEndpointIps[u"relay"] = {u"192.0.2.1", 1};
    EXPECT_TRUE(helper_->hasInterfaceState(u"relay"));
}

TEST_F(WireGuardHelperWinTest, NewPeerEndpointsPruneExceptionsNoLongerWanted) {
    RoutingRecords& routing = helper_->routingRecords();
    routing.tunnelRoutes[u"utun0"] = {u"0.0.0.0/1"};
    routing.tunnelFullTunnels[u"relay"] = u"utun0";
    // The second number orders the records, and the higher one is newer. Of utun0 (1) and relay
    // (2), relay wins with 192.0.2.60. The record of "other" (3) is newer still but does not
    // count, as that tunnel is not linked to utun0. Raising relay to 4 makes its new address the
    // wanted one.
    routing.serverEndpointIps[u"utun0"] = {u"192.0.2.50", 1};
    routing.serverEndpointIps[u"relay"] = {u"192.0.2.60", 2};
    routing.installedRoutingExceptions[u"utun0"] = {u"192.0.2.1", u"192.0.2.2", u"192.0.2.60"};

    // The newest server endpoint among the full tunnel and the tunnels on it, in canonical form.
    routing.serverEndpointIps[u"other"] = {u"192.0.2.99", 3};
    EXPECT_EQ(helper_->wantedRoutingExceptions(u"utun0"), std::vector<std::u16string>({u"192.0.2.60"}));
    routing.serverEndpointIps[u"relay"] = {u"192.0.2.61", 4};
    EXPECT_EQ(helper_->wantedRoutingExceptions(u"utun0"), std::vector<std::u16string>({u"192.0.2.61"}));

    network_->calls.clear();
    helper_->recordPeerEndpointHosts(u"utun0", {u"192.0.2.1"});
    EXPECT_EQ(routing.peerEndpointExceptions.at(u"utun0"), std::vector<std::u16string>({u"192.0.2.1"}));
    EXPECT_FALSE(routing.serverEndpointIps.count(u"utun0"));
    EXPECT_FALSE(routing.serverEndpointIps.count(u"relay"));
    EXPECT_TRUE(routing.serverEndpointIps.count(u"other"));
    EXPECT_EQ(network_->calls,
              Calls({"removeRoutingException 192.0.2.2 utun0", "removeRoutingException 192.0.2.60 utun0"}));
}

}  // namespace
