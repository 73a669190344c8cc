// STUN_BIND and NAT_TYPE_CHECK of the real helper behind the NAT lab's routers, against coturn.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "Helper/IPCListener/Win/HelperTunnelFixture.h"
#include "NatLabFixture.h"
#include "Os/UdpSocket.h"

namespace QuillmereTest {
namespace {

using Clock = std::chrono::steady_clock;

// One test waits 3 s for an answer; a few hundred milliseconds cover starting and the log.
constexpr auto kOneTestLimit = std::chrono::milliseconds(3800);
// Far below the 3 s wait for an answer, so a reply within this limit shows that no such wait took
// place.
constexpr auto kImmediateLimit = std::chrono::milliseconds(800);

// Runs once for each NAT kind; the parameter carries the expected words and the expected outside
// address.
class PacketServicesLabTest : public NatLabFixture<HelperTunnelFixture>,
                              public ::testing::WithParamInterface<NatKindCase> {};

TEST_P(PacketServicesLabTest, NatTypeCheckNamesTheRoutersNatLikeTurnutils) {
    const auto& expected = GetParam();
    const auto lab = buildNatLab(expected.kind);
    startStunServer(lab);
    const auto helper = startHelper(lab.client, {"--stun-servers", stunServerOption()});

    // One string serves two comparisons, the helper's reply and the words taken from
    // turnutils_natdiscovery. The expectation is thereby checked against an independent program
    // and not just against the table.
    const std::string words = std::string(expected.behavior) + " " + expected.filtering;
    EXPECT_EQ(ask(helper, "NAT_TYPE_CHECK 0"), "NAT_TYPE " + words + " " + expected.externalIp) << helperLog(helper);
    const auto discovery = run(lab.client, {"turnutils_natdiscovery", "-m", "-f", A::kStunPrimary});
    EXPECT_EQ(natdiscoveryWords(discovery.output), words) << discovery.output;

    // A port no tunnel owns: the helper's own socket, seen from outside as the router's address.
    const std::string reply = ask(helper, "STUN_BIND 40000");
    std::smatch mapped;
    // The match is asserted because the captures are read below. They point into reply, which
    // therefore has to be a named string that lives as long as they do.
    ASSERT_TRUE(std::regex_match(reply, mapped, std::regex("STUN_RESULT ([0-9.]+):([0-9]+)"))) << reply;
    EXPECT_EQ(mapped[1].str(), expected.externalIp);
    // Only a random-port NAT changes the port.
    if (expected.kind != NatKind::Symmetric) {
        // The request asks for local port 40000, so a router that keeps ports shows the same
        // number outside.
        EXPECT_EQ(mapped[2].str(), "40000");
    }
}

// The generated suffix tells in a failure report which NAT kind was running. GoogleTest needs
// these names to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(NatKinds, PacketServicesLabTest, ::testing::ValuesIn(classifiableNatKinds()),
                         [](const auto& info) { return natKindCaseName(info.param); });

class PacketServicesLabCommandTest : public NatLabFixture<HelperTunnelFixture> {
protected:
    // The reply and how long it took.
    std::pair<std::string, Clock::duration> timedAsk(const Helper& helper, const std::string& request) {
        // A steady clock is not moved by changes of the system time. The measured span includes
        // the round trip to the helper, so limits compared with it need some slack.
        const auto began = Clock::now();
        std::string reply = ask(helper, request);
        return {reply, Clock::now() - began};
    }
};

TEST_F(PacketServicesLabCommandTest, DeploymentFileNamesTheServersAndAsynchronousCheckIsFetchedOnceItEnds) {
    const auto lab = buildNatLab(NatKind::None);
    startStunServer(lab);
    const std::string deployment = scratchDirectory() + "/deployment.ini";
    const std::string refused = scratchDirectory() + "/refused.ini";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a helper is started.
    std::ofstream(deployment) << "[Stun]\nServers=" << stunServerOption() << "\n";
    // The address is given without a port, which is what makes this list unacceptable.
    std::ofstream(refused) << "[Stun]\nServers=" << A::kStunPrimary << "\n";
    // The helper reads the variable at start-up; the refused file only leaves a log line.
    ::setenv("QUILLMERE_DEPLOYMENT_FILE", refused.c_str(), 1);
    // The environment belongs to the whole test process, so the order of setting and starting
    // decides which file each helper gets. Moving a start past the next setenv would give both
    // helpers the same file.
    const auto refusing = startHelper(lab.client);
    ::setenv("QUILLMERE_DEPLOYMENT_FILE", deployment.c_str(), 1);
    const auto helper = startHelper(lab.client);
    ::unsetenv("QUILLMERE_DEPLOYMENT_FILE");
    EXPECT_NE(helperLog(refusing).find("[STUN] Ignoring Stun/Servers in " + refused +
                                       ": \"198.51.100.2\" is not "
                                       "host:port; keeping the built-in STUN servers"),
              std::string::npos);
    EXPECT_NE(helperLog(helper).find("[STUN] Servers from " + deployment + ": 198.51.100.2:3478"), std::string::npos);
    // The same word acknowledges the request and answers NAT_TYPE_RESULT while the check is still
    // running, so the loop below polls until the reply changes.
    EXPECT_EQ(ask(helper, "NAT_TYPE_CHECK_ASYNC 0"), "NAT_TYPE_PENDING");
    std::string result;
    EXPECT_TRUE(waitUntil(
        [&] {
            // The reply is stored outside the lambda so that the last one polled can be compared
            // after waitUntil returns.
            result = ask(helper, "NAT_TYPE_RESULT");
            return result != "NAT_TYPE_PENDING";
        },
        std::chrono::seconds(20)));
    // With no router in between, the outside address is the client's own.
    EXPECT_EQ(result, std::string("NAT_TYPE BEHAVIOR_EIM FILTERING_EIF ") + A::kClient);
}

TEST_F(PacketServicesLabCommandTest, ServerWithoutSecondAddressGivesUnknownWordsAfterOneExchange) {
    const auto lab = buildNatLab(NatKind::EndpointIndependentMappingPortDependentFiltering);
    startStunServer(lab, false);
    const auto helper = startHelper(lab.client, {"--stun-servers", stunServerOption()});
    // Without OTHER-ADDRESS no change answer could be checked, so none is asked for.
    const auto [reply, took] = timedAsk(helper, "NAT_TYPE_CHECK 0");
    // The first exchange did succeed, so the mapped address is reported even though both
    // classifications are unknown.
    EXPECT_EQ(reply, std::string("NAT_TYPE BEHAVIOR_UNKNOWN FILTERING_UNKNOWN ") + A::kRouterWan);
    // Waiting for one unanswered change request would take about 3 s, far over this limit.
    EXPECT_LT(took, kImmediateLimit);
    EXPECT_NE(helperLog(helper).find("[STUN] 198.51.100.2 gave no usable result, trying another server"),
              std::string::npos);
    // A server with a single address is still good enough for a plain mapping. The test pins the
    // address and leaves the outside port open.
    EXPECT_EQ(ask(helper, "STUN_BIND 40001").rfind(std::string("STUN_RESULT ") + A::kRouterWan + ":", 0), 0u);
}

TEST_F(PacketServicesLabCommandTest, StunPortThatNeverAnswersFailsWithinTheTimeLimit) {
    const auto lab = buildNatLab(NatKind::None);
    startStunServer(lab);
    // Nothing listens on that port: the requests go out and nothing comes back.
    const auto helper = startHelper(lab.client, {"--stun-servers", std::string(A::kStunPrimary) + ":3999"});
    {
        const auto [reply, took] = timedAsk(helper, "NAT_TYPE_CHECK 0");
        // The trailing space is part of the reply: the address field after it is empty because no
        // answer told the helper its outside address.
        EXPECT_EQ(reply, "NAT_TYPE BEHAVIOR_UNKNOWN FILTERING_UNKNOWN ");
        // The lower bound leaves 100 ms of slack under the 3 s wait and shows that the helper did
        // wait. The upper bound of 3800 ms rules out a second full wait, which would bring the
        // total to about 6 s.
        EXPECT_GE(took, std::chrono::milliseconds(2900));
        EXPECT_LT(took, kOneTestLimit);
    }
    {
        const auto [reply, took] = timedAsk(helper, "STUN_BIND 40002");
        EXPECT_EQ(reply, "STUN_FAILED");
        EXPECT_GE(took, std::chrono::milliseconds(2900));
        EXPECT_LT(took, kOneTestLimit);
    }
    EXPECT_NE(helperLog(helper).find("STUN via 198.51.100.2 gave no result, trying another server"), std::string::npos);
}

TEST_F(PacketServicesLabCommandTest, LocalPortInUseFailsAtOnceWithoutResultLine) {
    const auto lab = buildNatLab(NatKind::None);
    startStunServer(lab);
    const auto helper = startHelper(lab.client, {"--stun-servers", stunServerOption()});
    // A separate process in the client's namespace holds port 40003 for 60 s. That has to outlast
    // the wait of up to 30 s below and both requests after it.
    start(lab.client,
          {"python3", "-c",
           "import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
           "s.bind(('0.0.0.0',40003))\ntime.sleep(60)\n"},
          scratchDirectory() + "/holder.log");
    ASSERT_TRUE(waitUntil(
        [&] {
            // With -H ss prints no heading, so empty output means that no socket is on the port
            // yet. Asking the helper before python has bound the port would find it free and spoil
            // the test.
            return !run(lab.client, {"ss", "-Hlun", "sport = :40003"}).output.empty();
        },
        std::chrono::seconds(30)))
        << "a loaded machine can take seconds to start python";
    {
        const auto [reply, took] = timedAsk(helper, "NAT_TYPE_CHECK 40003");
        // The words are the same as when a server stays silent; the elapsed time tells the two
        // apart, under 800 ms here against about 3 s there.
        EXPECT_EQ(reply, "NAT_TYPE BEHAVIOR_UNKNOWN FILTERING_UNKNOWN ");
        EXPECT_LT(took, kImmediateLimit);
    }
    {
        const auto [reply, took] = timedAsk(helper, "STUN_BIND 40003");
        EXPECT_EQ(reply, "STUN_FAILED");
        EXPECT_LT(took, kImmediateLimit);
    }
    // Checked after both requests, so neither of them may have logged a result.
    EXPECT_EQ(helperLog(helper).find("[STUN] RESULT"), std::string::npos);
}

TEST_F(PacketServicesLabCommandTest, StunBindFromATunnelsPortAsksThroughTheTunnelProcess) {
    const auto lab = buildNatLab(NatKind::EndpointIndependentMappingPortDependentFiltering);
    startStunServer(lab);
    const auto client = lab.client;
    const auto helper = startHelper(client);
    // The three setup steps build on each other: the interface must exist before it is addressed
    // and configured. Each is asserted so that the test stops at the step that failed.
    ASSERT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    ASSERT_EQ(ask(helper, "CONFIGURE_INTERFACE utun0 10.99.0.1/24 10.99.0.0/24"), "INTERFACE_CONFIGURED");
    // This listen port ties the later STUN_BIND to the tunnel: the tunnel process owns port 51820,
    // so the question has to leave through that process.
    ASSERT_EQ(
        ask(helper, "SET_CONFIGURATION utun0\nprivate_key=" + makeTunnelKeys().privateHex + "\nlisten_port=51820\n"),
        "CONFIGURATION_SET");
    // The reply is kept because the second request, from the same port to the same server, has to
    // show the same mapping.
    const auto reply = ask(helper, "STUN_BIND 51820 198.51.100.2 3478");
    std::smatch mapped;
    // The router's address is fixed in the pattern, while the port is captured and looked for
    // again in the helper's log line.
    ASSERT_TRUE(std::regex_match(reply, mapped, std::regex("STUN_RESULT 198\\.51\\.100\\.1:([0-9]+)"))) << reply;
    // Port 0 means the standard STUN port.
    EXPECT_EQ(ask(helper, "STUN_BIND 51820 198.51.100.2 0"), reply);
    EXPECT_NE(helperLog(helper).find("Through wireguard-go via 198.51.100.2 (198.51.100.2:3478): 198.51.100.1:" +
                                     mapped[1].str()),
              std::string::npos);

    // Debian's wireguard-go has no stun=1 and closes the connection: the "no answer" path.
    const auto stockHelper = startHelper(client, {"--wireguard-go", "/usr/bin/wireguard-go"});
    // This helper runs in the same namespace as the first, whose utun0 still exists. It therefore
    // gets utun1, and it needs a subnet and a listen port of its own.
    ASSERT_EQ(ask(stockHelper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun1");
    ASSERT_EQ(ask(stockHelper, "CONFIGURE_INTERFACE utun1 10.99.1.1/24 10.99.1.0/24"), "INTERFACE_CONFIGURED");
    ASSERT_EQ(ask(stockHelper,
                  "SET_CONFIGURATION utun1\nprivate_key=" + makeTunnelKeys().privateHex + "\nlisten_port=51821\n"),
              "CONFIGURATION_SET");
    EXPECT_EQ(ask(stockHelper, "STUN_BIND 51821 198.51.100.2 3478"), "STUN_FAILED");
    EXPECT_NE(helperLog(stockHelper).find("no answer (a wireguard-go without stun=1?)"), std::string::npos);
    // The tunnel must still answer for its configuration after the failed STUN request.
    EXPECT_EQ(ask(stockHelper, "GET_CONFIGURATION utun1").rfind("CONFIGURATION private_key=", 0), 0u);
}

class HealthCheckTunnelTest : public HelperTunnelFixture {};

TEST_F(HealthCheckTunnelTest, ProbesThroughTheTunnelAreEchoedAndCounted) {
    const auto server = addNamespace();
    const auto client = addNamespace();
    // The two namespaces are joined directly, with no router. The 10.250.13.x addresses carry the
    // encrypted packets, and the 10.99.0.x addresses exist inside the tunnel.
    connect(server, "veth-s", "10.250.13.1/24", client, "veth-c", "10.250.13.2/24");
    const auto serverHelper = startHelper(server);
    const auto clientHelper = startHelper(client);
    const auto serverKeys = makeTunnelKeys();
    const auto clientKeys = makeTunnelKeys();
    // Interface names are separate in each namespace, so both helpers get utun0. The list holds
    // pointers so that the helpers themselves are not copied.
    for (const auto* helper : {&serverHelper, &clientHelper}) {
        ASSERT_EQ(ask(*helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    }
    ASSERT_EQ(ask(serverHelper, "CONFIGURE_INTERFACE utun0 10.99.0.1/24 10.99.0.0/24"), "INTERFACE_CONFIGURED");
    ASSERT_EQ(ask(clientHelper, "CONFIGURE_INTERFACE utun0 10.99.0.2/24 10.99.0.0/24"), "INTERFACE_CONFIGURED");
    ASSERT_EQ(ask(serverHelper, "SET_CONFIGURATION utun0\nprivate_key=" + serverKeys.privateHex +
                                    "\nlisten_port=51820\npublic_key=" + clientKeys.publicHex +
                                    "\nallowed_ip=10.99.0.2/32\n"),
              "CONFIGURATION_SET");
    // Each side is given the other's public key, but just the client gets an endpoint. The server
    // learns the client's address from its handshake, so traffic has to start at the client.
    ASSERT_EQ(ask(clientHelper, "SET_CONFIGURATION utun0\nprivate_key=" + clientKeys.privateHex +
                                    "\nlisten_port=51820\npublic_key=" + serverKeys.publicHex +
                                    "\nallowed_ip=10.99.0.1/32\nendpoint=10.250.13.1:51820\n"),
              "CONFIGURATION_SET");
    // Taken before any probe is sent, so that the count checked later comes from the probes below.
    EXPECT_EQ(ask(serverHelper, "GET_HEALTH_CHECK_DATA utun0"), R"(HEALTH_CHECK_DATA {"healthChecks":[]})");

    std::vector<std::string> echoes;
    // A socket belongs to the network namespace it is created in, so it has to be opened inside
    // this function. A failed ASSERT leaves the lambda alone; the check of the echo count
    // afterwards then stops the test.
    runInNamespace(client, [&] {
        Os::UdpSocket socket;
        ASSERT_EQ(socket.open(), 0);
        ASSERT_EQ(socket.bind("10.99.0.2", 0), 0);
        // The timeout also paces the loop: a lost probe costs half a second, so 40 attempts take
        // about 20 s at the longest.
        ASSERT_EQ(socket.setReceiveTimeout(std::chrono::milliseconds(500)), 0);
        // The first probes also bring up the tunnel's handshake.
        for (int sequence = 0; sequence < 40 && echoes.size() < 3; ++sequence) {
            // The probe contains a zero byte, so its length is given explicitly; a plain C string
            // would end there. Together with the byte 0xfe it shows that the echo is compared as
            // raw bytes, not as text.
            const std::string probe = "HEALTH_CHECK_" + std::to_string(sequence) + std::string("\0\xfe", 2);
            socket.sendTo(probe.data(), probe.size(), "10.99.0.1", 7777);
            std::string echo(2048, '\0');
            const auto received = socket.receiveFrom(echo.data(), echo.size());
            // A timeout is not a failure here; the next probe is sent instead.
            if (received.status != Os::UdpSocket::Received::Status::Ok) continue;
            echo.resize(received.size);
            EXPECT_EQ(echo, probe);
            echoes.push_back(echo);
        }
    });
    ASSERT_EQ(echoes.size(), 3u);
    const std::string reply = ask(serverHelper, "GET_HEALTH_CHECK_DATA utun0");
    std::smatch counted;
    // The pattern allows a single digit for ageSeconds, so the last probe must be less than ten
    // seconds old. It also demands exactly one source in the list.
    ASSERT_TRUE(std::regex_match(
        reply, counted,
        std::regex(R"(HEALTH_CHECK_DATA \{"healthChecks":\[\{"sourceIP":"10\.99\.0\.2","lastHealthCheck":([0-9]+),)"
                   R"("ageSeconds":[0-9],"healthCheckCount":([0-9]+)\}\]\})")))
        << reply;
    // Probes lost before the handshake never reached the responder; every echo did.
    EXPECT_GE(std::stoi(counted[2]), 3);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The reported time is in seconds since the Unix epoch and may differ from the test's own
    // reading by up to ten.
    EXPECT_LE(std::abs(now - std::stoll(counted[1])), 10);
    EXPECT_NE(helperLog(serverHelper).find("Started UDP probe echo listener on 10.99.0.1:7777 for interface utun0"),
              std::string::npos);

    // Removing the interface has to stop its listener and drop its counts, so the list is empty
    // again afterwards.
    EXPECT_EQ(ask(serverHelper, "REMOVE_INTERFACE utun0"), "OK");
    EXPECT_EQ(ask(serverHelper, "GET_HEALTH_CHECK_DATA utun0"), R"(HEALTH_CHECK_DATA {"healthChecks":[]})");
    EXPECT_NE(helperLog(serverHelper).find("Stopped and deleted UDP probe listener for interface: utun0"),
              std::string::npos);
}

}  // namespace
}  // namespace QuillmereTest
