/*
 * Sends text requests to a WireGuardHelperWin and checks the replies together with the calls that
 * reach its network and packet services. Requests go either straight to handleRequest or, framed
 * by PipeFrame, over a Unix socket to a helper whose run() is on another thread. The helper owns
 * the fake services, and the fixture keeps raw pointers to them to set results and read recorded
 * calls. Those calls pile up until a test clears them, so exact comparisons depend on clearing
 * first. A default-built caller counts as root; member() makes one that does not.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include "Helper/IPCListener/Win/FakeHelperServices.h"
#include "Helper/IPCListener/Win/PacketServices/PacketServices.h"
#include "Helper/IPCListener/Win/Server/WireGuardHelperWin.h"
#include "IPC/PipeFrame.h"
#include "NetworkNamespaceFixture.h"
#include "Os/CommandRunner.h"
#include "Os/UnixSocketConnection.h"
#include "ProcessIsolation.h"

namespace {

using QuillmereTest::FakeNetworkConfiguration;
using QuillmereTest::FakePacketServices;
using Calls = std::vector<std::string>;

// The uid decides which tunnels a caller may touch and whether privileged ports are open to it.
// Tests pass numbers such as 60001, as a caller with default credentials is treated as root.
Os::PeerCredentials member(uid_t uid) {
    Os::PeerCredentials caller;
    caller.uid = uid;
    caller.gid = uid;
    return caller;
}

// The socket's file appears when the helper binds it, a moment before it listens.
std::optional<Os::UnixSocketConnection> connectOnceListening(const std::string& path, std::string& error) {
    std::optional<Os::UnixSocketConnection> connection;
    // Connecting is tried again for up to five seconds, each attempt replacing the last result. On
    // a timeout the optional stays empty, and callers print error, which was handed to every
    // attempt.
    QuillmereTest::waitUntil(
        [&] {
            connection = Os::UnixSocketConnection::connectTo(path, error);
            return connection.has_value();
        },
        std::chrono::seconds(5));
    return connection;
}

// The dispatcher without a socket: requests go straight to handleRequest. Tunnels are real quillmere-wireguard-go
// processes, in namespaces of the test process's own.
class WireGuardHelperWinTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, since isolation applies to the whole process.
    // The outcome is kept for every later SetUp.
    static void SetUpTestSuite() { isolationProblem() = QuillmereTest::isolateTunnelProcesses(); }

    // A static local inside a function gives the suite-wide setup and each test object the same
    // string. Empty means that isolation worked.
    static std::string& isolationProblem() {
        static std::string problem;
        return problem;
    }

    void SetUp() override {
        if (!isolationProblem().empty()) {
            // Under CI missing isolation is a failure, so that the suite cannot pass by skipping
            // everything; elsewhere it is a skip. Both macros return from SetUp before helper_ and
            // directory_ are set, and TearDown still runs, so it has to cope with a null helper.
            if (QuillmereTest::underCi()) FAIL() << isolationProblem();
            GTEST_SKIP() << isolationProblem();
        }
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal. A fresh directory per test keeps socket paths apart.
        char pattern[] = "/tmp/quillmere-helper-dispatch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        makeHelper({QUILLMERE_WIREGUARD_GO_PATH});
    }

    void makeHelper(const std::vector<std::string>& wireguardGoCommand) {
        // The old helper goes first because the new one is given the same socket path. From here
        // until the assignments below, network_ and packets_ point to destroyed objects.
        helper_.reset();
        HelperSettings settings;
        settings.socketPath = directory_ + "/helper.sock";
        settings.wireguardGoCommand = wireguardGoCommand;
        auto network = std::make_unique<FakeNetworkConfiguration>();
        auto packets = std::make_unique<FakePacketServices>();
        // The raw pointers are taken before the moves below, which leave the unique_ptrs empty.
        // They stay valid as long as this helper_ lives.
        network_ = network.get();
        packets_ = packets.get();
        helper_ = std::make_unique<WireGuardHelperWin>(settings, std::move(network), std::move(packets));
    }

    void TearDown() override {
        // Destroyed before its directory is removed, since the socket path lies inside it.
        helper_.reset();
        std::filesystem::remove_all(directory_);
    }

    // Runs the request to its end on the calling thread. Without a caller argument it is root's
    // request, so tests about ownership have to name the member.
    std::u16string request(const std::u16string& text, const Os::PeerCredentials& caller = {}) {
        std::u16string response;
        helper_->handleRequest(caller, text, response);
        return response;
    }

    // Tunnels utun0 ... of the caller; the calls their creation made are forgotten.
    void createTunnels(int count, const Os::PeerCredentials& caller = {}) {
        // Expects the names utun0, utun1 and so on in order, so no tunnel may exist when this is
        // called. A failed ASSERT here returns from this function only, and the calling test goes
        // on.
        for (int index = 0; index < count; ++index) {
            ASSERT_EQ(request(u"CREATE_INTERFACE", caller),
                      u"INTERFACE_CREATED utun" + fromUtf8(std::to_string(index)));
        }
        network_->calls.clear();
    }

    std::string directory_;
    FakeNetworkConfiguration* network_ = nullptr;
    FakePacketServices* packets_ = nullptr;
    std::unique_ptr<WireGuardHelperWin> helper_;
};

// One request with the reply for either result of the fake and the call expected to reach it. The
// ownership test reuses the type for refusals, leaving successReply and call empty and reading
// failureReply alone.
struct NetworkCommandCase {
    std::u16string request;
    std::u16string successReply;
    std::u16string failureReply;
    std::string call;
};

TEST_F(WireGuardHelperWinTest, NetworkCommandsPassTheirArgumentsAndAnswerWithTheirWords) {
    // The table names utun0 to utun2, and commands for a tunnel the helper did not create are
    // refused before they reach the network services.
    createTunnels(3);
    // Arguments arrive as parsed, not as judged: -5 is passed on, 12ab turns into 0, and a missing
    // tunnel name leaves a trailing blank in the recorded call. CONFIGURE_INTERFACE stands last
    // because its failure removes utun0, which an earlier row needs.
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
    // Success comes first: once the failing pass has removed utun0, the rows that name it could no
    // longer succeed.
    for (const bool succeeds : {true, false}) {
        for (const auto& testCase : cases) {
            SCOPED_TRACE(toUtf8(testCase.request) + (succeeds ? " succeeding" : " failing"));
            network_->result = succeeds;
            network_->calls.clear();
            EXPECT_EQ(request(testCase.request), succeeds ? testCase.successReply : testCase.failureReply);
            ASSERT_FALSE(network_->calls.empty());
            // The first call is compared, not the whole list, because a command may be followed by
            // others, such as the cleanup after a failed configuration.
            EXPECT_EQ(network_->calls.front(), testCase.call);
        }
    }
}

TEST_F(WireGuardHelperWinTest, WordsMustStandAloneOrBeFollowedByTheirSeparator) {
    // A command without arguments must match exactly, so even one trailing blank makes PING
    // unknown. A command with arguments needs its separator, so a bare SET_DNS is unknown too.
    // Matching is case-sensitive, and the empty request is answered like any unknown one.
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

TEST_F(WireGuardHelperWinTest, ConfigureInterfaceArgumentsReachTheConfigurationUnchecked) {
    // The configuration checks them, logs why it refuses them, and its failure cleans the interface up.
    const std::pair<const char16_t*, std::string> cases[] = {
        {u"CONFIGURE_INTERFACE utun0 10.8.0.1/16", "configureInterface utun0 10.8.0.1/16 []"},
        {u"CONFIGURE_INTERFACE ", "configureInterface   []"},
        {u"CONFIGURE_INTERFACE eth0 10.8.0.1/16 10.8.0.0/16", "configureInterface eth0 10.8.0.1/16 [10.8.0.0/16]"},
        {u"CONFIGURE_INTERFACE utun0 10.8.0/16 10.8.0.0/16", "configureInterface utun0 10.8.0/16 [10.8.0.0/16]"},
    };
    // With nothing after the command, name and address are both empty, which leaves three blanks
    // before the empty list in the recorded call. The expected text shows that the dispatcher
    // fills in no defaults.
    for (const auto& [text, call] : cases) {
        SCOPED_TRACE(toUtf8(text));
        // Each failure removes the tunnel, so each case gets a new one.
        network_->result = true;
        createTunnels(1);
        network_->result = false;
        EXPECT_EQ(request(text), u"INTERFACE_CONFIGURATION_FAILED");
        ASSERT_FALSE(network_->calls.empty());
        EXPECT_EQ(network_->calls.front(), call);
        // Clears whatever tunnel is left, for instance utun0 after the eth0 case, so that
        // createTunnels(1) gets the name utun0 again in the next round.
        request(u"RESET_HELPER");
    }
}

TEST_F(WireGuardHelperWinTest, ConfiguredWithoutNatCarriesTheReason) {
    createTunnels(1);
    // The double blank has to come back unchanged: the dispatcher appends the reason as it is and
    // does not fold it.
    network_->natReason = u"no nftables  here";
    EXPECT_EQ(request(u"CONFIGURE_INTERFACE utun0 10.8.0.1/16 10.8.0.0/16"),
              u"INTERFACE_CONFIGURED NAT_UNAVAILABLE no nftables  here");
}

TEST_F(WireGuardHelperWinTest, ConfiguredInterfaceGetsAHealthCheckResponderOnItsOwnAddress) {
    createTunnels(2);
    EXPECT_EQ(request(u"CONFIGURE_INTERFACE utun0 10.8.0.1/16 10.8.0.0/16"), u"INTERFACE_CONFIGURED");
    network_->result = false;
    EXPECT_EQ(request(u"CONFIGURE_INTERFACE utun1 10.9.0.1/16 10.9.0.0/16"), u"INTERFACE_CONFIGURATION_FAILED");
    EXPECT_EQ(packets_->probeListenerStarts, std::vector<std::u16string>{u"utun0 10.8.0.1"});
}

TEST_F(WireGuardHelperWinTest, ConfigurationLinesLoseTheirCarriageReturnsAndReachTheTunnel) {
    createTunnels(1);
    // 64 hexadecimal digits make the 32 bytes of a WireGuard key. A shorter value would be refused
    // before reaching the tunnel.
    const std::u16string key = fromUtf8(std::string(64, 'a'));
    EXPECT_EQ(request(u"SET_CONFIGURATION utun0\r\nprivate_key=" + key + u"\r\n\r\nlisten_port=51820\r\n\r\n"),
              u"CONFIGURATION_SET");
    // Setting a configuration makes one call to the network services, for the routes to the peers'
    // endpoints. The lines themselves go to the tunnel process, which is why the test reads them
    // back from there.
    EXPECT_EQ(network_->calls, Calls({"routePeerEndpointsAroundTunnel utun0"}));
    EXPECT_EQ(network_->lastUapiLines, std::vector<std::u16string>({u"private_key=" + key, u"listen_port=51820"}));
    // What the tunnel process holds now, not only what the helper believes.
    const std::u16string configuration = request(u"GET_CONFIGURATION utun0");
    // The line breaks on both sides make this match a whole line, so a longer port number or
    // another key ending in the same text would not pass.
    EXPECT_NE(configuration.find(u"\nlisten_port=51820\n"), std::u16string::npos) << toUtf8(configuration);

    // Blanks around the name and before the key are trimmed in the incremental form. The new port
    // tells these lines apart from those of the first request, which lastUapiLines would otherwise
    // still show.
    EXPECT_EQ(request(u"SET_INCREMENTAL_CONFIGURATION  utun0 \n private_key=" + key + u"\r\n\nlisten_port=51821\n\n"),
              u"CONFIGURATION_SET");
    EXPECT_EQ(network_->lastUapiLines, std::vector<std::u16string>({u"private_key=" + key, u"listen_port=51821"}));
}

TEST_F(WireGuardHelperWinTest, InterfaceCommandsWithoutTunnelProcessesFail) {
    // With an empty command there is no process to start, so creation fails with or without a
    // given name, and later commands find no tunnel.
    makeHelper({});
    EXPECT_EQ(request(u"CREATE_INTERFACE"), u"INTERFACE_CREATION_FAILED");
    EXPECT_EQ(request(u"CREATE_INTERFACE utun3"), u"INTERFACE_CREATION_FAILED");
    EXPECT_EQ(request(u"REMOVE_INTERFACE utun3"), u"NOT_FOUND");
    // Reading has no failure word: an unknown tunnel gives the reply's prefix with nothing after
    // it.
    EXPECT_EQ(request(u"GET_CONFIGURATION  utun3 "), u"CONFIGURATION ");
    EXPECT_EQ(request(u"SET_CONFIGURATION utun3\n\n"), u"CONFIGURATION_FAILED");
}

TEST_F(WireGuardHelperWinTest, HealthCheckDataComesFromTheInterfacesResponder) {
    createTunnels(3);
    packets_->healthJson[u"utun1"] =
        R"({"healthChecks":[{"sourceIP":"10.8.0.2","lastHealthCheck":1,"ageSeconds":0,"healthCheckCount":3}]})";
    EXPECT_EQ(request(u"GET_HEALTH_CHECK_DATA utun1"),
              u"HEALTH_CHECK_DATA " + fromUtf8(packets_->healthJson[u"utun1"]));
    // A tunnel without data and an empty name both get an empty list, so the caller always
    // receives valid JSON.
    EXPECT_EQ(request(u"GET_HEALTH_CHECK_DATA utun2"), uR"(HEALTH_CHECK_DATA {"healthChecks":[]})");
    EXPECT_EQ(request(u"GET_HEALTH_CHECK_DATA  "), uR"(HEALTH_CHECK_DATA {"healthChecks":[]})");
}

TEST_F(WireGuardHelperWinTest, StunBindAsksTheGivenServerOrAtMostThreeDefaults) {
    // A missing port, port 0 and 70000, which does not fit 16 bits and so reads as 0, are all
    // turned down before any server is asked.
    EXPECT_EQ(request(u"STUN_BIND"), u"STUN_INVALID_ARGS");
    EXPECT_EQ(request(u"STUN_BIND 0 stun.example.org 3478"), u"STUN_INVALID_ARGS");
    EXPECT_EQ(request(u"STUN_BIND 70000"), u"STUN_INVALID_ARGS");
    EXPECT_TRUE(packets_->stunCalls.empty());

    // The request names no server port, and the recorded call shows that 3478 was filled in.
    packets_->mappedAddressByHost["192.0.2.9"] = "198.51.100.4:40000";
    EXPECT_EQ(request(u"STUN_BIND 33535 192.0.2.9"), u"STUN_RESULT 198.51.100.4:40000");
    EXPECT_EQ(packets_->stunCalls, Calls({"192.0.2.9:3478 from 33535"}));

    packets_->stunCalls.clear();
    // The fourth server is the one that would answer, so STUN_FAILED proves that the search ends
    // after three.
    packets_->servers = {{"a", 3478}, {"b", 3478}, {"c", 3478}, {"192.0.2.9", 3478}};
    EXPECT_EQ(request(u"STUN_BIND 33535"), u"STUN_FAILED");
    EXPECT_EQ(packets_->stunCalls, Calls({"a:3478 from 33535", "b:3478 from 33535", "c:3478 from 33535"}));

    // A mapping no peer can reach is no answer: the next server is asked.
    packets_->stunCalls.clear();
    packets_->mappedAddressByHost["a"] = "255.255.255.255:65535";
    packets_->mappedAddressByHost["c"] = "0.0.0.0:1";
    EXPECT_EQ(request(u"STUN_BIND 33535"), u"STUN_FAILED");
    EXPECT_EQ(packets_->stunCalls, Calls({"a:3478 from 33535", "b:3478 from 33535", "c:3478 from 33535"}));

    packets_->stunCalls.clear();
    // Server a still gives its unusable mapping and is passed over, b answers, and c is not asked
    // any more.
    packets_->mappedAddressByHost["b"] = "198.51.100.5:1";
    EXPECT_EQ(request(u"STUN_BIND 33535"), u"STUN_RESULT 198.51.100.5:1");
    EXPECT_EQ(packets_->stunCalls, Calls({"a:3478 from 33535", "b:3478 from 33535"}));
}

TEST_F(WireGuardHelperWinTest, PrivilegedLocalPortsAreForRootCallersOnly) {
    packets_->servers = {{"192.0.2.9", 3478}};
    packets_->mappedAddressByHost["192.0.2.9"] = "198.51.100.4:40000";
    packets_->natResult = {"BEHAVIOR_EIM", "FILTERING_APDF", "198.51.100.7"};
    struct Case {
        const char16_t* request;
        const char16_t* memberReply;
        const char16_t* rootReply;
    };
    // 1023 and 1024 mark the two sides of the limit for members. Each command refuses in its own
    // words: STUN_BIND reports invalid arguments, the NAT commands a failed check.
    const Case cases[] = {
        {u"STUN_BIND 1023", u"STUN_INVALID_ARGS", u"STUN_RESULT 198.51.100.4:40000"},
        {u"NAT_TYPE_CHECK 53", u"NAT_TYPE_FAILED", u"NAT_TYPE BEHAVIOR_EIM FILTERING_APDF 198.51.100.7"},
        {u"NAT_TYPE_CHECK_ASYNC 1", u"NAT_TYPE_FAILED", u"NAT_TYPE_PENDING"},
        {u"STUN_BIND 1024", u"STUN_RESULT 198.51.100.4:40000", u"STUN_RESULT 198.51.100.4:40000"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(toUtf8(testCase.request));
        EXPECT_EQ(request(testCase.request, member(60001)), testCase.memberReply);
        EXPECT_EQ(request(testCase.request), testCase.rootReply);
    }
    // Three calls for four STUN_BIND requests: the member's request for 1023 never reached a
    // server, root's did, and both callers got through with 1024. NAT type checks are not recorded
    // in this list.
    EXPECT_EQ(packets_->stunCalls,
              Calls({"192.0.2.9:3478 from 1023", "192.0.2.9:3478 from 1024", "192.0.2.9:3478 from 1024"}));
}

TEST_F(WireGuardHelperWinTest, ANatTypeCheckWithAMappedAddressNoPeerCanReachFails) {
    packets_->servers = {{"192.0.2.9", 3478}};
    // Unspecified, multicast, broadcast and reserved addresses, and text that is no address.
    // Behavior and filtering are good values throughout, so the address alone causes the failure.
    for (const char* address : {"0.0.0.0", "224.0.0.1", "255.255.255.255", "240.0.0.1", "not an address"}) {
        SCOPED_TRACE(address);
        packets_->natResult = {"BEHAVIOR_EIM", "FILTERING_APDF", address};
        EXPECT_EQ(request(u"NAT_TYPE_CHECK 40000"), u"NAT_TYPE_FAILED");
    }
}

TEST_F(WireGuardHelperWinTest, NatTypeCheckSynchronousAndAsynchronous) {
    // Asking for a result before any check was started is a failure, not a pending answer. The
    // synchronous check also refuses port 0, which the asynchronous one below accepts.
    EXPECT_EQ(request(u"NAT_TYPE_RESULT"), u"NAT_TYPE_FAILED");
    EXPECT_EQ(request(u"NAT_TYPE_CHECK 0"), u"NAT_TYPE_FAILED");
    EXPECT_EQ(packets_->natCheckCount(), 0);

    packets_->servers = {{"192.0.2.9", 3478}};
    packets_->natResult = {"BEHAVIOR_EIM", "FILTERING_APDF", "198.51.100.7"};
    EXPECT_EQ(request(u"NAT_TYPE_CHECK 40000"), u"NAT_TYPE BEHAVIOR_EIM FILTERING_APDF 198.51.100.7");

    // The held check cannot finish, so the second ASYNC request and the first RESULT are certain
    // to find it running. Without the hold their replies would depend on timing.
    packets_->holdNatCheck();
    EXPECT_EQ(request(u"NAT_TYPE_CHECK_ASYNC 0"), u"NAT_TYPE_PENDING");
    EXPECT_EQ(request(u"NAT_TYPE_CHECK_ASYNC 0"), u"NAT_TYPE_PENDING");
    EXPECT_EQ(request(u"NAT_TYPE_RESULT"), u"NAT_TYPE_PENDING");
    packets_->releaseNatCheck();
    ASSERT_TRUE(QuillmereTest::waitUntil([this] { return request(u"NAT_TYPE_RESULT") != u"NAT_TYPE_PENDING"; },
                                         std::chrono::seconds(5)));
    // Reading the result does not use it up: it was fetched while waiting, here, and again below
    // with an extra word that is ignored.
    EXPECT_EQ(request(u"NAT_TYPE_RESULT"), u"NAT_TYPE BEHAVIOR_EIM FILTERING_APDF 198.51.100.7");
    EXPECT_EQ(request(u"NAT_TYPE_RESULT extra"), u"NAT_TYPE BEHAVIOR_EIM FILTERING_APDF 198.51.100.7");
    // One synchronous check and one background check: the second ASYNC joined the first.
    EXPECT_EQ(packets_->natCheckCount(), 2);

    // Once a check has finished, another ASYNC request starts a new one, and its result replaces
    // the old. An empty result is reported as unknown behavior and filtering with nothing after
    // the last blank.
    packets_->natResult = {};
    EXPECT_EQ(request(u"NAT_TYPE_CHECK_ASYNC 0"), u"NAT_TYPE_PENDING");
    ASSERT_TRUE(QuillmereTest::waitUntil([this] { return request(u"NAT_TYPE_RESULT") != u"NAT_TYPE_PENDING"; },
                                         std::chrono::seconds(5)));
    EXPECT_EQ(request(u"NAT_TYPE_RESULT"), u"NAT_TYPE BEHAVIOR_UNKNOWN FILTERING_UNKNOWN ");
}

TEST_F(WireGuardHelperWinTest, ASynchronousNatTypeCheckHoldsNoOtherCaller) {
    packets_->servers = {{"192.0.2.9", 3478}};
    packets_->natResult = {"BEHAVIOR_EIM", "FILTERING_APDF", "198.51.100.7"};
    packets_->holdNatCheck();
    std::u16string checkReply;
    std::thread check([&] { checkReply = request(u"NAT_TYPE_CHECK 40000"); });
    // PING may start only when the check is known to be running; otherwise it could be answered
    // before the check began and the test would prove nothing.
    ASSERT_TRUE(QuillmereTest::waitUntil([this] { return packets_->natCheckCount() == 1; }, std::chrono::seconds(5)));

    std::atomic<bool> answered{false};
    std::thread ping([&] { answered = request(u"PING") == u"PONG"; });
    // Silent STUN servers keep a check waiting for seconds; every other caller would wait with it.
    EXPECT_TRUE(QuillmereTest::waitUntil([&] { return answered.load(); }, std::chrono::seconds(5)))
        << "PING waited for the NAT type check";
    // Has to come before the joins, since the check's thread cannot end while the check is held.
    // checkReply is a plain string and is read after its thread was joined.
    packets_->releaseNatCheck();
    ping.join();
    check.join();
    EXPECT_EQ(checkReply, u"NAT_TYPE BEHAVIOR_EIM FILTERING_APDF 198.51.100.7");
}

TEST_F(WireGuardHelperWinTest, ResetAndShutdownUndoTunnelState) {
    // Gives the cleanup something to undo: one clearDns for each listed interface, and the policy
    // removal that depends on one being in place.
    network_->dnsInterfaceList = {u"utun0", u"utun1"};
    network_->policyInPlace = true;
    const Calls cleanup = {"clearDns utun0",
                           "clearDns utun1",
                           "removeNameResolutionPolicy left when every tunnel stopped",
                           "removeRecordedRoutingExceptions",
                           "releaseReservedUdpPorts",
                           "stopNatHandler",
                           "removeWinNat"};
    EXPECT_EQ(request(u"RESET_HELPER"), u"HELPER_RESET");
    EXPECT_EQ(network_->calls, cleanup);
    EXPECT_EQ(packets_->probeListenerStops, 1);

    network_->calls.clear();
    // SHUTDOWN from root runs the same cleanup in the same order as RESET_HELPER, but answers OK.
    EXPECT_EQ(request(u"SHUTDOWN"), u"OK");
    EXPECT_EQ(network_->calls, cleanup);
}

TEST_F(WireGuardHelperWinTest, RunCleansUpAtStartAndAgainAfterStop) {
    bool served = false;
    std::thread service([&] { served = helper_->run(); });
    // The socket's file shows that run() has got past opening the socket, so the stop reaches a
    // helper at work and not one yet to start.
    ASSERT_TRUE(QuillmereTest::waitUntil([this] { return std::filesystem::exists(directory_ + "/helper.sock"); },
                                         std::chrono::seconds(5)));
    helper_->requestStop();
    service.join();
    EXPECT_TRUE(served);
    EXPECT_FALSE(std::filesystem::exists(directory_ + "/helper.sock"));
    // The first four calls clear away what an earlier helper left; the last four undo this run
    // after the stop. No clearDns appears because the fake lists no DNS interfaces.
    EXPECT_EQ(network_->calls,
              Calls({"cleanupPreviousRoutingExceptions", "removeNameResolutionPolicy left by a previous helper",
                     "removeLeftOverNatDiversion", "releaseLeftOverPortReservations", "removeRecordedRoutingExceptions",
                     "releaseReservedUdpPorts", "stopNatHandler", "removeWinNat"}));
}

TEST_F(WireGuardHelperWinTest, NoCommandIsAnsweredBeforeTheQueueRulesOfAKilledHelperAreGone) {
    std::atomic<bool> answered{false};
    // Starts as true so that the test fails if the hook below is never run, instead of passing
    // without having checked anything.
    bool answeredMeanwhile = true;
    // Long enough for a command sent meanwhile to be answered, were the socket served.
    network_->duringLeftOverNatRemoval = [&] {
        answeredMeanwhile = QuillmereTest::waitUntil([&] { return answered.load(); }, std::chrono::milliseconds(500));
    };
    bool served = false;
    std::thread service([&] { served = helper_->run(); });
    ASSERT_TRUE(QuillmereTest::waitUntil([this] { return std::filesystem::exists(directory_ + "/helper.sock"); },
                                         std::chrono::seconds(5)));
    std::string error;
    auto connection = connectOnceListening(directory_ + "/helper.sock", error);
    ASSERT_TRUE(connection) << error;
    const auto limit = std::chrono::seconds(5);
    EXPECT_EQ(connection->writeAll(PipeFrame::encode(u"PING"), limit).status, Os::UnixSocketConnection::Status::Ok);
    // Reading the header is enough: its arrival means that the helper has replied, and the text
    // does not matter here.
    std::string header(PipeFrame::kHeaderBytes, '\0');
    EXPECT_EQ(connection->readExact(header.data(), header.size(), limit).status, Os::UnixSocketConnection::Status::Ok);
    answered = true;
    helper_->requestStop();
    service.join();
    EXPECT_TRUE(served);
    EXPECT_FALSE(answeredMeanwhile);
}

// A loopback UDP socket: a STUN server that never answers, or a port found free.
struct LoopbackUdpSocket {
    // The zeroed address has port 0, which lets the system choose a free one, and getsockname
    // reads back which. If either call fails, port stays 0, and the test checks for that before
    // using it.
    LoopbackUdpSocket() {
        descriptor = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~LoopbackUdpSocket() { close(descriptor); }
    int descriptor = -1;
    std::uint16_t port = 0;
};

// Sends one framed request and reads one framed reply. The fixed-size header comes first because
// it holds the payload's length. Any failed step returns an empty string, which no caller expects
// as a reply, and the limit of ten seconds applies to each step separately.
std::u16string askOverSocket(Os::UnixSocketConnection& connection, const std::u16string& text) {
    const auto limit = std::chrono::seconds(10);
    if (connection.writeAll(PipeFrame::encode(text), limit).status != Os::UnixSocketConnection::Status::Ok) return {};
    std::string header(PipeFrame::kHeaderBytes, '\0');
    if (connection.readExact(header.data(), header.size(), limit).status != Os::UnixSocketConnection::Status::Ok)
        return {};
    std::string payload(PipeFrame::readLength(header), '\0');
    if (connection.readExact(payload.data(), payload.size(), limit).status != Os::UnixSocketConnection::Status::Ok)
        return {};
    return PipeFrame::decodeText(payload);
}

TEST_F(WireGuardHelperWinTest, AStunExchangeWithASilentServerHoldsNoOtherCaller) {
    // The test process's own namespace: its loopback carries the exchange.
    const auto loopback = Os::CommandRunner::run({"ip", "link", "set", "lo", "up"});
    ASSERT_TRUE(loopback.succeeded()) << loopback.output;
    HelperSettings settings;
    settings.socketPath = directory_ + "/helper.sock";
    // Real packet services take the place of the fake, with no default servers, so the server
    // named in the request is the one asked. Replacing helper_ destroys the fixture's fakes, so
    // network_ and packets_ must not be used in this test.
    helper_ = std::make_unique<WireGuardHelperWin>(settings, std::make_unique<FakeNetworkConfiguration>(),
                                                   std::make_unique<PacketServices>(std::vector<StunEndpoint>{}));
    const LoopbackUdpSocket silentServer;
    std::uint16_t localPort = 0;
    {
        // The socket is closed at the end of this block so that the helper can bind the port it
        // found.
        const LoopbackUdpSocket free;
        localPort = free.port;
    }
    ASSERT_NE(silentServer.port, 0);
    ASSERT_NE(localPort, 0);
    std::thread service([&] { helper_->run(); });
    ASSERT_TRUE(QuillmereTest::waitUntil([this] { return std::filesystem::exists(directory_ + "/helper.sock"); },
                                         std::chrono::seconds(5)));
    std::string error;
    auto stunCaller = connectOnceListening(directory_ + "/helper.sock", error);
    auto otherCaller = Os::UnixSocketConnection::connectTo(directory_ + "/helper.sock", error);
    ASSERT_TRUE(stunCaller && otherCaller) << error;

    std::u16string stunReply;
    const auto stunStart = std::chrono::steady_clock::now();
    std::thread stun([&] {
        stunReply = askOverSocket(*stunCaller, u"STUN_BIND " + fromUtf8(std::to_string(localPort)) + u" 127.0.0.1 " +
                                                   fromUtf8(std::to_string(silentServer.port)));
    });
    // Gives the STUN request time to reach the helper first. If PING arrived before it, the short
    // waiting time would say nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(askOverSocket(*otherCaller, u"PING"), u"PONG");
    const auto pingAnswered = std::chrono::steady_clock::now() - stunStart;
    stun.join();
    const auto stunAnswered = std::chrono::steady_clock::now() - stunStart;
    helper_->requestStop();
    service.join();
    EXPECT_EQ(stunReply, u"STUN_FAILED");
    // The two bounds belong together. At least two seconds shows that the exchange really waited
    // for the silent server, and under one second, the 300 milliseconds of sleep included, shows
    // that PING was answered during that wait.
    EXPECT_GE(stunAnswered, std::chrono::seconds(2)) << "the silent server was not waited for";
    EXPECT_LT(pingAnswered, std::chrono::seconds(1)) << "PING waited for the STUN exchange";
}

TEST_F(WireGuardHelperWinTest, RunFailsWhenTheSocketCannotBeOpened) {
    HelperSettings settings;
    // A regular file stands where the path needs a directory, so the socket cannot be created
    // there, even by root.
    settings.socketPath = directory_ + "/not-a-directory/helper.sock";
    std::filesystem::create_directories(directory_);
    { std::ofstream(directory_ + "/not-a-directory") << "file"; }
    auto network = std::make_unique<FakeNetworkConfiguration>();
    // Taken before the move, like the fixture's pointers. The helper below owns the object and
    // lives to the end of the test, so the calls can be read after run() has returned.
    const FakeNetworkConfiguration& calls = *network;
    WireGuardHelperWin helper(settings, std::move(network), std::make_unique<FakePacketServices>());
    EXPECT_FALSE(helper.run());
    // Without its socket the helper must not undo what another helper may have set up.
    EXPECT_TRUE(calls.calls.empty());
}

TEST_F(WireGuardHelperWinTest, FullTunnelForFollowsRecordsAndRefusesAmbiguity) {
    RoutingRecords& routing = helper_->routingRecords();
    // The two halves together cover all of IPv4, which is what makes utun0 and utun5 full tunnels
    // here.
    routing.tunnelRoutes[u"utun0"] = {u"0.0.0.0/1", u"128.0.0.0/1"};
    routing.tunnelRoutes[u"utun5"] = {u"0.0.0.0/1", u"128.0.0.0/1"};
    routing.peerEndpointExceptions[u"utun0"] = {u"192.0.2.1", u"192.0.2.2"};
    routing.peerEndpointExceptions[u"utun5"] = {u"192.0.2.2"};

    EXPECT_EQ(helper_->fullTunnelFor(u"utun0", std::nullopt), u"utun0");
    // utun1 gets nothing although utun0 alone has this endpoint, whereas the same host finds utun0
    // for the name relay further down.
    EXPECT_EQ(helper_->fullTunnelFor(u"utun1", u"192.0.2.1"), std::nullopt);
    EXPECT_EQ(helper_->fullTunnelFor(u"relay", std::nullopt), std::nullopt);
    EXPECT_EQ(helper_->fullTunnelFor(u"relay", u"192.0.2.2"), std::nullopt);
    EXPECT_EQ(helper_->fullTunnelFor(u"relay", u"192.0.2.1"), u"utun0");
    EXPECT_EQ(routing.tunnelFullTunnels.at(u"relay"), u"utun0");
    // Claimed now, utun0 is no candidate for another tunnel, which leaves utun5 alone.
    EXPECT_EQ(helper_->fullTunnelFor(u"other", u"192.0.2.2"), u"utun5");

    // Without its routes utun0 is no full tunnel any more. The next lookup notices this, returns
    // nothing and drops the outdated record.
    routing.tunnelRoutes.erase(u"utun0");
    EXPECT_EQ(helper_->fullTunnelFor(u"relay", std::nullopt), std::nullopt);
    EXPECT_FALSE(routing.tunnelFullTunnels.count(u"relay"));
}

TEST_F(WireGuardHelperWinTest, InterfaceStateCountsEveryRoutingRecord) {
    EXPECT_FALSE(helper_->hasInterfaceState(u"utun0"));
    RoutingRecords& routing = helper_->routingRecords();
    // The record counts for the full tunnel it points to, not for the name it is stored under.
    // relay has state only once it gets an entry of its own below.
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
    // The number beside each address gives the order in which the endpoints were set, the highest
    // being the newest.
    routing.serverEndpointIps[u"utun0"] = {u"192.0.2.50", 1};
    routing.serverEndpointIps[u"relay"] = {u"192.0.2.60", 2};
    routing.installedRoutingExceptions[u"utun0"] = {u"192.0.2.1", u"192.0.2.2", u"192.0.2.60"};

    // The newest server endpoint among the full tunnel and the tunnels on it, in canonical form.
    routing.serverEndpointIps[u"other"] = {u"192.0.2.99", 3};
    // other has the highest number, 3, but does not run on utun0 and is left out. Of the remaining
    // two, relay's 2 beats utun0's 1.
    EXPECT_EQ(helper_->wantedRoutingExceptions(u"utun0"), std::vector<std::u16string>({u"192.0.2.60"}));
    routing.serverEndpointIps[u"relay"] = {u"192.0.2.61", 4};
    EXPECT_EQ(helper_->wantedRoutingExceptions(u"utun0"), std::vector<std::u16string>({u"192.0.2.61"}));

    network_->calls.clear();
    // The new list replaces the old and also drops the server endpoints of utun0 and of relay,
    // which runs on it. Of the three installed exceptions, .1 is still wanted, so .2 and .60 are
    // removed.
    helper_->recordPeerEndpointHosts(u"utun0", {u"192.0.2.1"});
    EXPECT_EQ(routing.peerEndpointExceptions.at(u"utun0"), std::vector<std::u16string>({u"192.0.2.1"}));
    EXPECT_FALSE(routing.serverEndpointIps.count(u"utun0"));
    EXPECT_FALSE(routing.serverEndpointIps.count(u"relay"));
    EXPECT_TRUE(routing.serverEndpointIps.count(u"other"));
    EXPECT_EQ(network_->calls,
              Calls({"removeRoutingException 192.0.2.2 utun0", "removeRoutingException 192.0.2.60 utun0"}));
}

// Keys that differ by their number; the tunnel process takes any 32 bytes as a peer's public key.
std::u16string peerLines(int first, int count) {
    std::string lines;
    for (int index = first; index < first + count; ++index) {
        char key[65];
        // Padding to 64 hexadecimal digits gives 32 bytes, and the buffer has one more character
        // for the terminator. As keys depend on the index alone, ranges that do not overlap give
        // different peers, and a repeated index gives the same peer.
        std::snprintf(key, sizeof key, "%064x", index + 1);
        lines += std::string("public_key=") + key + "\n";
    }
    return fromUtf8(lines);
}

std::size_t peersIn(const std::u16string& configuration) {
    std::size_t count = 0;
    // Each search starts one character after the last match, so it moves on and ends. Every peer
    // in a tunnel's configuration has one public_key line, so the matches equal the peers.
    for (auto at = configuration.find(u"public_key="); at != std::u16string::npos;
         at = configuration.find(u"public_key=", at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(WireGuardHelperWinTest, TunnelsBelongToTheUserWhoCreatedThem) {
    const auto alice = member(60001);
    const auto mallory = member(60002);
    createTunnels(1, alice);
    ASSERT_EQ(request(u"CREATE_INTERFACE", mallory), u"INTERFACE_CREATED utun1");
    // Data exists for utun0, so the empty list in the table below shows a refusal and not a lack
    // of data.
    packets_->healthJson[u"utun0"] = R"({"healthChecks":[{"sourceIP":"10.8.0.2"}]})";
    network_->calls.clear();

    // The replies are those for a tunnel that does not exist, so the caller cannot tell the two
    // apart. RESET_HELPER succeeds, but for the caller's own tunnels alone, and stands last
    // because it removes utun1.
    const NetworkCommandCase refused[] = {
        {u"GET_CONFIGURATION utun0", u"", u"CONFIGURATION ", ""},
        {u"GET_HEALTH_CHECK_DATA utun0", u"", uR"(HEALTH_CHECK_DATA {"healthChecks":[]})", ""},
        {u"SET_CONFIGURATION utun0\nlisten_port=51820\n\n", u"", u"CONFIGURATION_FAILED", ""},
        {u"SET_INCREMENTAL_CONFIGURATION utun0\nlisten_port=51820\n\n", u"", u"CONFIGURATION_FAILED", ""},
        {u"CONFIGURE_INTERFACE utun0 10.8.0.1/16 10.8.0.0/16", u"", u"INTERFACE_CONFIGURATION_FAILED", ""},
        {u"BLACKHOLE_IPV6 utun0 fd7e:5c09:e1a5::2/128 ::/1", u"", u"IPV6_BLACKHOLE_FAILED", ""},
        {u"SET_DNS utun0 10.8.0.1", u"", u"DNS_SET_FAILED", ""},
        {u"ADD_ROUTING_EXCEPTION 192.0.2.1 utun0", u"", u"ROUTING_EXCEPTION_FAILED", ""},
        {u"REMOVE_ROUTING_EXCEPTION 192.0.2.1 utun0", u"", u"ROUTING_EXCEPTION_REMOVAL_FAILED", ""},
        {u"SET_SERVER_ENDPOINT_IP 192.0.2.1 utun0", u"", u"SERVER_ENDPOINT_IP_FAILED", ""},
        {u"UPDATE_ROUTING_EXCEPTIONS_FOR_INTERFACE utun0", u"", u"ROUTING_EXCEPTIONS_UPDATE_FAILED", ""},
        {u"REMOVE_INTERFACE utun0", u"", u"NOT_FOUND", ""},
        {u"RESET_HELPER", u"", u"HELPER_RESET", ""},
    };
    for (const auto& testCase : refused) {
        SCOPED_TRACE(toUtf8(testCase.request));
        EXPECT_EQ(request(testCase.request, mallory), testCase.failureReply);
    }
    // Nothing of alice's tunnel was touched; mallory's reset ended mallory's tunnel only.
    EXPECT_EQ(network_->calls, Calls({"clearDns utun1", "interfaceRemoved utun1", "releaseReservedUdpPortsOf 60002"}));
    const std::u16string own = request(u"GET_CONFIGURATION utun0", alice);
    // errno=0 ends a successful answer of the tunnel process, so its presence shows that the
    // process is alive and was asked.
    EXPECT_NE(own.find(u"errno=0"), std::u16string::npos);
    EXPECT_EQ(request(u"GET_CONFIGURATION utun1", alice), u"CONFIGURATION ");
    EXPECT_EQ(request(u"GET_CONFIGURATION utun0"), own) << "root reads every tunnel";

    // A name of the program's own that stands for alice's full tunnel is alice's too.
    helper_->routingRecords().tunnelFullTunnels[u"relay"] = u"utun0";
    network_->calls.clear();
    EXPECT_EQ(request(u"SET_SERVER_ENDPOINT_IP 192.0.2.1 relay", mallory), u"SERVER_ENDPOINT_IP_FAILED");
    EXPECT_EQ(request(u"REMOVE_ROUTING_EXCEPTION 192.0.2.1 relay", mallory), u"ROUTING_EXCEPTION_REMOVAL_FAILED");
    EXPECT_TRUE(network_->calls.empty());
    EXPECT_EQ(request(u"SET_SERVER_ENDPOINT_IP 192.0.2.1 relay", alice), u"SERVER_ENDPOINT_IP_SET");

    // A new name finds only the caller's own full tunnel among those with the peer's endpoint.
    helper_->routingRecords().tunnelFullTunnels.clear();
    helper_->routingRecords().tunnelRoutes[u"utun0"] = {u"0.0.0.0/1", u"128.0.0.0/1"};
    helper_->routingRecords().peerEndpointExceptions[u"utun0"] = {u"192.0.2.9"};
    std::vector<std::optional<std::u16string>> found;
    // The lookup has to run inside a request, because its answer depends on whose request is being
    // handled. The hook makes it at the moment the network services would.
    network_->duringAddRoutingException = [&](const std::u16string& host, const std::u16string& tunnel) {
        found.push_back(helper_->fullTunnelFor(tunnel, host));
    };
    EXPECT_EQ(request(u"ADD_ROUTING_EXCEPTION 192.0.2.9 mallorys", mallory), u"ROUTING_EXCEPTION_ADDED");
    EXPECT_EQ(request(u"ADD_ROUTING_EXCEPTION 192.0.2.9 alices", alice), u"ROUTING_EXCEPTION_ADDED");
    // Both requests succeed, as the fake decides that, so the difference shows in the lookups:
    // nothing for mallory, utun0 for alice.
    EXPECT_EQ(found, std::vector<std::optional<std::u16string>>({std::nullopt, u"utun0"}));
    // The hook holds a reference to found and would go on adding lookups if left in place.
    network_->duringAddRoutingException = nullptr;
    helper_->routingRecords().tunnelRoutes.clear();

    // Ending the helper would end alice's tunnel: mallory's SHUTDOWN ends mallory's tunnels only.
    ASSERT_EQ(request(u"CREATE_INTERFACE", mallory), u"INTERFACE_CREATED utun1");
    EXPECT_EQ(request(u"SHUTDOWN", mallory), u"OK");
    EXPECT_EQ(request(u"GET_CONFIGURATION utun1"), u"CONFIGURATION ");
    EXPECT_NE(request(u"GET_CONFIGURATION utun0", alice).find(u"errno=0"), std::u16string::npos);

    ASSERT_EQ(request(u"CREATE_INTERFACE", mallory), u"INTERFACE_CREATED utun1");
    // The same rule in the other direction: alice's reset takes utun0 away and leaves utun1
    // running.
    EXPECT_EQ(request(u"RESET_HELPER", alice), u"HELPER_RESET");
    EXPECT_EQ(request(u"GET_CONFIGURATION utun0"), u"CONFIGURATION ");
    EXPECT_NE(request(u"GET_CONFIGURATION utun1", mallory).find(u"errno=0"), std::u16string::npos);
    EXPECT_EQ(request(u"REMOVE_INTERFACE utun1"), u"OK") << "root removes every tunnel";
}

TEST_F(WireGuardHelperWinTest, AnInterfaceTheHelperDidNotCreateIsRefusedForEveryCommand) {
    for (const auto* text :
         {u"GET_CONFIGURATION utun7", u"SET_CONFIGURATION utun7\nlisten_port=51820\n\n",
          u"CONFIGURE_INTERFACE utun7 10.8.0.1/16 10.8.0.0/16", u"BLACKHOLE_IPV6 utun7 fd7e:5c09:e1a5::2/128 ::/1",
          u"SET_DNS utun7 10.8.0.1", u"ADD_ROUTING_EXCEPTION 192.0.2.1 utun7", u"REMOVE_INTERFACE utun7",
          u"UPDATE_ROUTING_EXCEPTIONS_FOR_INTERFACE utun7"}) {
        SCOPED_TRACE(toUtf8(text));
        const std::u16string reply = request(text);
        // Commands refuse in different ways: an empty configuration, NOT_FOUND, or a word
        // containing FAIL. The empty call list below shows that none got as far as the network
        // services.
        EXPECT_TRUE(reply == u"CONFIGURATION " || reply == u"NOT_FOUND" || reply.find(u"FAIL") != std::u16string::npos)
            << toUtf8(reply);
    }
    EXPECT_TRUE(network_->calls.empty());
}

// The configuration lines of one request without the interface line or the closing empty line,
// which the test adds, and whether the caller is root and the lines should be accepted.
struct ConfigurationLineCase {
    const char16_t* lines;
    bool rootCaller;
    bool sent;
};

TEST_F(WireGuardHelperWinTest, OnlyLinesTheHelperKnowsHowToSendReachTheTunnel) {
    const auto alice = member(60001);
    createTunnels(1, alice);
    // Values are checked as strictly as keys: a trailing blank after 51820, a letter in a port, a
    // short key and replace_peers=false are all refused. For members 1024 is the lowest port
    // allowed, with 0 as an exception. One bad line refuses the whole request, even when the lines
    // before it are good.
    const ConfigurationLineCase cases[] = {
        // A second operation after the set, as a lone CR line or an empty line would let it run.
        {u"listen_port=51820\n\r\nstun=1\nendpoint=192.0.2.1:3478\ntimeout_ms=60000\n", true, false},
        {u"listen_port=51820\nset=1\nlisten_port=51821\n", true, false},
        {u"get=1\n", true, false},
        {u"listen_port=51820\nunknown_key=1\n", true, false},
        {u"listen_port=51820 \n", true, false},
        {u"listen_port=5x\n", true, false},
        {u"private_key=short\n", true, false},
        {u"replace_peers=false\n", true, false},
        {u"listen_port=51820\nno equals sign\n", true, false},
        {u"listen_port=51820\n\x01\n", true, false},
        // Privileged ports and firewall marks are root's.
        {u"listen_port=53\n", false, false},
        {u"fwmark=1\n", false, false},
        {u"listen_port=53\n", true, true},
        {u"fwmark=1\n", true, true},
        {u"listen_port=1024\nreplace_peers=true\n", false, true},
        {u"listen_port=0\n", false, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(toUtf8(testCase.lines) + (testCase.rootCaller ? " from root" : " from a member"));
        network_->calls.clear();
        const auto caller = testCase.rootCaller ? Os::PeerCredentials{} : alice;
        const std::u16string reply =
            request(u"SET_CONFIGURATION utun0\n" + std::u16string(testCase.lines) + u"\n", caller);
        EXPECT_EQ(reply, testCase.sent ? u"CONFIGURATION_SET" : u"CONFIGURATION_FAILED");
        // A refused request changes nothing, not even routes.
        EXPECT_EQ(network_->calls.empty(), !testCase.sent);
    }
}

TEST_F(WireGuardHelperWinTest, TunnelsAndTheirPeersHaveALimit) {
    // Ten is the limit, and asking for a name does not get around it. Removing utun9 frees one
    // place, which utun50 can take, so tunnels are counted and their numbers do not matter.
    createTunnels(10);
    EXPECT_EQ(request(u"CREATE_INTERFACE"), u"INTERFACE_CREATION_FAILED");
    EXPECT_EQ(request(u"CREATE_INTERFACE utun50"), u"INTERFACE_CREATION_FAILED");
    EXPECT_EQ(request(u"REMOVE_INTERFACE utun9"), u"OK");
    EXPECT_EQ(request(u"CREATE_INTERFACE utun50"), u"INTERFACE_CREATED utun50");

    // One request with too many peers, and requests that add up to too many, the incremental one included.
    network_->calls.clear();
    // 2001 is one more than a tunnel may have, in either form of the request.
    EXPECT_EQ(request(u"SET_CONFIGURATION utun0\n" + peerLines(0, 2001) + u"\n"), u"CONFIGURATION_FAILED");
    EXPECT_EQ(request(u"SET_INCREMENTAL_CONFIGURATION utun0\n" + peerLines(0, 2001) + u"\n"), u"CONFIGURATION_FAILED");
    EXPECT_TRUE(network_->calls.empty()) << "refused before anything, routes included, changed";
    // 1500 peers held and 501 new ones would make 2001, so that request is refused, while a single
    // new one brings the total to 1501. The incremental request repeats one key the tunnel already
    // has, but its other 500 would still make 2001.
    EXPECT_EQ(request(u"SET_CONFIGURATION utun0\n" + peerLines(0, 1500) + u"\n"), u"CONFIGURATION_SET");
    EXPECT_EQ(request(u"SET_CONFIGURATION utun0\n" + peerLines(1500, 501) + u"\n"), u"CONFIGURATION_FAILED");
    EXPECT_EQ(request(u"SET_CONFIGURATION utun0\n" + peerLines(1500, 1) + u"\n"), u"CONFIGURATION_SET");
    EXPECT_EQ(request(u"SET_INCREMENTAL_CONFIGURATION utun0\n" + peerLines(1500, 501) + u"\n"),
              u"CONFIGURATION_FAILED");
    // Asks the tunnel process itself: 1501 peers means that neither refused request left part of
    // its peers behind.
    EXPECT_EQ(peersIn(request(u"GET_CONFIGURATION utun0")), 1501u);
    // Replacing every peer counts only the new ones.
    EXPECT_EQ(request(u"SET_CONFIGURATION utun0\nreplace_peers=true\n" + peerLines(3000, 2000) + u"\n"),
              u"CONFIGURATION_SET");
    EXPECT_EQ(peersIn(request(u"GET_CONFIGURATION utun0")), 2000u);
}

}  // namespace
