// The helper's tunnel commands against real WireGuard processes, each helper in a test namespace.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "Helper/IPCListener/Win/HelperTunnelFixture.h"

namespace QuillmereTest {
namespace {

// Upper bound for the wait after the helper is killed: its children must be gone within this time.
constexpr auto kProcessEndLimit = std::chrono::seconds(10);
// Large enough that peerAddress runs into a second third octet: indexes 0 to 199 fall in
// 10.98.0.x, 200 to 249 in 10.98.1.x.
constexpr int kManyPeers = 250;

// Counts matches that do not overlap, since each search resumes behind the last match. The part
// must not be empty: the search advances by its length, so an empty one would never move on.
std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The public_key line opens a peer section, and lines that follow belong to that peer until the
// next public_key. Callers may therefore append an endpoint or keep-alive directly behind the
// result.
std::string peerLines(const TunnelKeys& peer, const std::string& allowedIp) {
    return "public_key=" + peer.publicHex + "\nallowed_ip=" + allowedIp + "\n";
}

std::string peerAddress(int index) {
    return "10.98." + std::to_string(index / 200) + "." + std::to_string(index % 200 + 1) + "/32";
}

class WireGuardHelperWinTunnelTest : public HelperTunnelFixture {
protected:
    // Address, MTU and link up through the helper, as the program does it.
    void configureAddress(const Helper& helper, const std::string& interfaceName, const std::string& address) {
        ASSERT_EQ(ask(helper, "CONFIGURE_INTERFACE " + interfaceName + " " + address + " 10.99.0.0/24"),
                  "INTERFACE_CONFIGURED");
    }

    bool socketServed(const std::string& networkNamespace, const std::string& interfaceName) const {
        // Tests only that the socket file exists, not that a process is listening on it. A file
        // left behind by a killed process counts as well.
        return ::access((wireguardDirectory(networkNamespace) + "/" + interfaceName + ".sock").c_str(), F_OK) == 0;
    }

    bool udpPortBound(const std::string& networkNamespace, int port) const {
        // The -H option drops the header line of ss, so the output is empty exactly when no UDP
        // socket has this local port. With the header, the method would report every port as
        // bound.
        return !run(networkNamespace, {"ss", "-Hlun", "sport = :" + std::to_string(port)}).output.empty();
    }

    // Another program's socket on the port, for the rest of the test.
    void holdUdpPort(const std::string& networkNamespace, int port) {
        // The script binds the IPv4 wildcard address, which conflicts with a later bind of the
        // same port in this namespace. It then sleeps so that the socket stays open while the test
        // goes on.
        start(networkNamespace,
              {"python3", "-c",
               "import socket, time\n"
               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
               "s.bind(('0.0.0.0', " +
                   std::to_string(port) +
                   "))\n"
                   "time.sleep(600)\n"},
              scratchDirectory() + "/port-holder-" + std::to_string(port) + ".log");
        // The script runs alongside the test, so without this wait the helper could take the port
        // first.
        ASSERT_TRUE(waitUntil([&] { return udpPortBound(networkNamespace, port); }, std::chrono::seconds(10)));
    }
};

TEST_F(WireGuardHelperWinTunnelTest, CreatedInterfaceTakesTheConfigurationAndLogsNoKey) {
    const auto host = addNamespace();
    const auto helper = startHelper(host);
    ASSERT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    // Asks through the wg tool as well, so the interface is shown to exist without relying on the
    // helper's own answer.
    runOk(host, {"wg", "show", "utun0"});

    const auto own = makeTunnelKeys();
    const auto first = makeTunnelKeys();
    const auto second = makeTunnelKeys();
    // A preshared key is any 32-byte value, so the private half of a fresh pair serves as one.
    const std::string presharedKey = makeTunnelKeys().privateHex;
    // The order of the lines matters: private_key, listen_port and replace_peers apply to the
    // device and come before the first public_key. The preshared key, endpoint and keep-alive
    // stand between the two public keys and so belong to the first peer.
    ASSERT_EQ(
        ask(helper, "SET_CONFIGURATION utun0\nprivate_key=" + own.privateHex +
                        "\nlisten_port=51820\nreplace_peers=true\npublic_key=" + first.publicHex +
                        "\npreshared_key=" + presharedKey +
                        "\nendpoint=192.0.2.7:51820\npersistent_keepalive_interval=25\nallowed_ip=10.99.0.2/32\n" +
                        peerLines(second, "10.99.0.3/32")),
        "CONFIGURATION_SET");

    // The wg tool prints keys in base64 while the configuration protocol uses hex, hence the two
    // forms in TunnelKeys.
    const auto shown = runOk(host, {"wg", "show", "utun0"});
    EXPECT_NE(shown.find("listening port: 51820"), std::string::npos) << shown;
    EXPECT_NE(shown.find("peer: " + first.publicBase64), std::string::npos) << shown;
    EXPECT_NE(shown.find("peer: " + second.publicBase64), std::string::npos) << shown;
    EXPECT_NE(shown.find("allowed ips: 10.99.0.3/32"), std::string::npos) << shown;

    const auto configuration = ask(helper, "GET_CONFIGURATION utun0");
    // rfind with position 0 can only match at the start, so this is a prefix test.
    ASSERT_EQ(configuration.rfind("CONFIGURATION ", 0), 0u) << configuration;
    EXPECT_EQ(uapiValue(configuration, "private_key"), own.privateHex);
    EXPECT_EQ(uapiValue(configuration, "listen_port"), "51820");
    // Narrows the search to the first peer's lines, so that a value listed under the second peer
    // cannot satisfy the checks.
    const auto firstPeer = uapiPeerSection(configuration, first.publicHex);
    EXPECT_EQ(uapiValue(firstPeer, "preshared_key"), presharedKey) << configuration;
    EXPECT_EQ(uapiValue(firstPeer, "endpoint"), "192.0.2.7:51820");
    EXPECT_EQ(uapiValue(firstPeer, "persistent_keepalive_interval"), "25");
    EXPECT_NE(configuration.find("public_key=" + second.publicHex + "\n"), std::string::npos);
    EXPECT_NE(configuration.find("allowed_ip=10.99.0.3/32\n"), std::string::npos);
    EXPECT_EQ(uapiValue(configuration, "errno"), "0");

    const auto log = helperLog(helper);
    // The redacted markers show that the key lines did reach the log. Without them, the search for
    // the keys below would also pass on a log that holds nothing of the configuration.
    EXPECT_NE(log.find("private_key=(redacted)"), std::string::npos);
    EXPECT_NE(log.find("preshared_key=(redacted)"), std::string::npos);
    // The private key is looked for in both hex and base64, as either form would give it away.
    for (const auto& secret : {own.privateHex, own.privateBase64, presharedKey}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "a key reached the log";
    }
}

TEST_F(WireGuardHelperWinTunnelTest, NamesSkipSocketsThatAreServedAndRequestedNamesAreChecked) {
    const auto host = addNamespace();
    const auto helper = startHelper(host);
    EXPECT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    // A trailing space with no name behind it counts as no request, so the next free name is
    // taken.
    EXPECT_EQ(ask(helper, "CREATE_INTERFACE "), "INTERFACE_CREATED utun1");
    // A requested name that is taken goes on with utun1, utun2 ...
    EXPECT_EQ(ask(helper, "CREATE_INTERFACE utun0"), "INTERFACE_CREATED utun2");
    EXPECT_EQ(ask(helper, "CREATE_INTERFACE utun42"), "INTERFACE_CREATED utun42");
    // Four digits are too many for a requested name, and the next request would lead out of the
    // socket directory if it were used in a path. Both are refused outright instead of falling
    // back to a free name.
    EXPECT_EQ(ask(helper, "CREATE_INTERFACE utun1234"), "INTERFACE_CREATION_FAILED");
    EXPECT_EQ(ask(helper, "CREATE_INTERFACE ../x"), "INTERFACE_CREATION_FAILED");
    // The four children are utun0, utun1, utun2 and utun42: the two refused requests left no
    // process behind.
    EXPECT_EQ(childrenOf(helper.processId).size(), 4u);
    EXPECT_TRUE(socketServed(host, "utun42"));
    EXPECT_EQ(ask(helper, "REMOVE_INTERFACE utun42"), "OK");
    EXPECT_FALSE(socketServed(host, "utun42"));
    // The first removal ended the tunnel, so a repeat finds nothing and must not touch the three
    // others.
    EXPECT_EQ(ask(helper, "REMOVE_INTERFACE utun42"), "NOT_FOUND");
    EXPECT_EQ(childrenOf(helper.processId).size(), 3u);
}

TEST_F(WireGuardHelperWinTunnelTest, TwoHelpersConfiguredThroughTheirSocketsCompleteAHandshake) {
    const auto a = addNamespace();
    const auto b = addNamespace();
    // The veth pair is the outer network that carries the encrypted packets; the 10.99.0.x
    // addresses below belong to the tunnel itself.
    connect(a, "veth-a", "10.250.11.1/24", b, "veth-b", "10.250.11.2/24");
    const auto helperA = startHelper(a);
    const auto helperB = startHelper(b);
    ASSERT_EQ(ask(helperA, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    ASSERT_EQ(ask(helperB, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    configureAddress(helperA, "utun0", "10.99.0.1/24");
    configureAddress(helperB, "utun0", "10.99.0.2/24");
    const auto keysA = makeTunnelKeys();
    const auto keysB = makeTunnelKeys();
    // B is configured before A so that it already knows A's key when the first handshake message
    // arrives. B gets no endpoint for A and has to learn it from that message.
    ASSERT_EQ(ask(helperB, "SET_INCREMENTAL_CONFIGURATION utun0\nprivate_key=" + keysB.privateHex +
                               "\nlisten_port=51820\n" + peerLines(keysA, "10.99.0.1/32")),
              "CONFIGURATION_SET");
    // The keep-alive starts the handshake without any traffic of the test.
    ASSERT_EQ(ask(helperA, "SET_CONFIGURATION utun0\nprivate_key=" + keysA.privateHex + "\nlisten_port=51820\n" +
                               peerLines(keysB, "10.99.0.2/32") +
                               "endpoint=10.250.11.2:51820\npersistent_keepalive_interval=1\n"),
              "CONFIGURATION_SET");

    // Declared outside the lambda so that the last answer polled is still there for the failure
    // message and the checks after the wait.
    std::string configuration;
    EXPECT_TRUE(waitUntil(
        [&] {
            configuration = ask(helperB, "GET_CONFIGURATION utun0");
            // The value is "0" until a handshake has completed and empty if the answer lacks the
            // line; both mean that polling goes on.
            const auto handshake = uapiValue(configuration, "last_handshake_time_sec");
            return !handshake.empty() && handshake != "0";
        },
        std::chrono::seconds(15)))
        << configuration;
    // This address was never given to B, so it can only come from the packets A sent.
    EXPECT_EQ(uapiValue(configuration, "endpoint"), "10.250.11.1:51820");
    EXPECT_NE(uapiValue(configuration, "rx_bytes"), "0");
    EXPECT_NE(uapiValue(ask(helperA, "GET_CONFIGURATION utun0"), "tx_bytes"), "0");
}

TEST_F(WireGuardHelperWinTunnelTest, PortHeldByAnotherSocketIsReportedAsPortInUse) {
    const auto host = addNamespace();
    const auto helper = startHelper(host);
    ASSERT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    // The device binds its port only while its link is up.
    configureAddress(helper, "utun0", "10.99.0.1/24");
    holdUdpPort(host, 51999);
    const std::string privateKey = "private_key=" + makeTunnelKeys().privateHex + "\n";

    // Both the full and the incremental command have to tell a taken port apart from other
    // failures.
    EXPECT_EQ(ask(helper, "SET_CONFIGURATION utun0\n" + privateKey + "listen_port=51999\n"),
              "CONFIGURATION_FAILED PORT_IN_USE");
    EXPECT_EQ(ask(helper, "SET_INCREMENTAL_CONFIGURATION utun0\n" + privateKey + "listen_port=51999\n"),
              "CONFIGURATION_FAILED PORT_IN_USE");
    // A refusal must not leave the interface unusable: the same private key with a free port goes
    // through.
    EXPECT_EQ(ask(helper, "SET_CONFIGURATION utun0\n" + privateKey + "listen_port=51998\n"), "CONFIGURATION_SET");
    EXPECT_EQ(uapiValue(ask(helper, "GET_CONFIGURATION utun0"), "listen_port"), "51998");
    // Anything else the process refuses is a plain failure.
    EXPECT_EQ(ask(helper, "SET_CONFIGURATION utun0\nprivate_key=not-hex\n"), "CONFIGURATION_FAILED");
}

TEST_F(WireGuardHelperWinTunnelTest, AfterARefusedListenPortTheOldPortIsBoundAgain) {
    const auto host = addNamespace();
    const auto helper = startHelper(host);
    ASSERT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    configureAddress(helper, "utun0", "10.99.0.1/24");
    holdUdpPort(host, 51999);
    const auto own = makeTunnelKeys();
    const auto peer = makeTunnelKeys();
    // Only the port differs between calls, so the third request is word for word the first one. An
    // incremental comparison with the last accepted configuration would find no change and leave
    // the tunnel without its port.
    const auto configuration = [&](const std::string& port) {
        return "SET_INCREMENTAL_CONFIGURATION utun0\nprivate_key=" + own.privateHex + "\nlisten_port=" + port +
               "\nreplace_peers=true\n" + peerLines(peer, "10.99.0.2/32");
    };
    ASSERT_EQ(ask(helper, configuration("51820")), "CONFIGURATION_SET");
    // Confirms that the port was really bound at the start, so that the same check at the end
    // shows it was bound anew.
    ASSERT_TRUE(udpPortBound(host, 51820));

    // The refused port took the tunnel off its old one: going back to it must bind it again.
    ASSERT_EQ(ask(helper, configuration("51999")), "CONFIGURATION_FAILED PORT_IN_USE");
    ASSERT_EQ(ask(helper, configuration("51820")), "CONFIGURATION_SET");
    const auto shown = ask(helper, "GET_CONFIGURATION utun0");
    EXPECT_EQ(uapiValue(shown, "listen_port"), "51820") << shown;
    // The reported listen_port alone would not prove an open socket, so the kernel's socket table
    // is asked too.
    EXPECT_TRUE(udpPortBound(host, 51820));
    EXPECT_EQ(uapiValue(uapiPeerSection(shown, peer.publicHex), "allowed_ip"), "10.99.0.2/32") << shown;
}

TEST_F(WireGuardHelperWinTunnelTest, IncrementalConfigurationWritesOnlyWhatChanged) {
    const auto host = addNamespace();
    const auto helper = startHelper(host);
    ASSERT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    std::vector<TunnelKeys> peers;
    for (int index = 0; index < kManyPeers; ++index) peers.push_back(makeTunnelKeys());
    // Builds the complete configuration each time and swaps the address of one peer. An index of
    // -1 matches no peer and gives the unchanged set.
    auto configuration = [&](int changedPeer, const std::string& changedAddress) {
        std::string text = "SET_INCREMENTAL_CONFIGURATION utun0\nlisten_port=51820\n";
        for (int index = 0; index < kManyPeers; ++index) {
            text += peerLines(peers[index], index == changedPeer ? changedAddress : peerAddress(index));
        }
        return text;
    };
    const std::string batchLine = "Sending incremental configuration batch to interface utun0";

    ASSERT_EQ(ask(helper, configuration(-1, {})), "CONFIGURATION_SET");
    const auto afterFirst = helperLog(helper);
    // Nothing is known of the interface yet, so the full set is written: 250 + 1 = 251 batches.
    EXPECT_EQ(countOf(afterFirst, batchLine), static_cast<std::size_t>(kManyPeers + 1));

    ASSERT_EQ(ask(helper, configuration(-1, {})), "CONFIGURATION_SET");
    const auto afterSecond = helperLog(helper);
    // The log holds everything since the helper started, so an equal count means that the second
    // request sent no batch.
    EXPECT_EQ(countOf(afterSecond, batchLine), countOf(afterFirst, batchLine));
    EXPECT_EQ(countOf(afterSecond, "No incremental changes required for interface utun0"), 1u);

    ASSERT_EQ(ask(helper, configuration(137, "10.97.0.1/32")), "CONFIGURATION_SET");
    // Cuts off what was logged before, which relies on the log only growing at its end.
    const auto change = helperLog(helper).substr(afterSecond.size());
    ASSERT_EQ(countOf(change, batchLine), 1u) << change;
    // The text expected below ends with a real line break and the bracket that opens the next
    // entry. This pins the whole batch: a further key or peer in it would break the match.
    const auto batch = change.substr(change.find(batchLine));
    // The batch is logged as one entry, its line breaks escaped.
    EXPECT_EQ(batch.rfind(batchLine + ":\\nset=1\\npublic_key=" + peers[137].publicHex +
                              "\\nupdate_only=true\\nreplace_allowed_ips=true\\nallowed_ip=10.97.0.1/32\\n\\n\n[",
                          0),
              0u)
        << batch;
    const auto shown = runOk(host, {"wg", "show", "utun0", "allowed-ips"});
    EXPECT_NE(shown.find(peers[137].publicBase64 + "\t10.97.0.1/32"), std::string::npos);
    // The wg tool prints one line per peer here, so 250 lines mean that the change neither dropped
    // nor added a peer.
    EXPECT_EQ(countOf(shown, "\n"), static_cast<std::size_t>(kManyPeers));
}

TEST_F(WireGuardHelperWinTunnelTest, PolledStatisticsAreSummedUpInsteadOfLoggedOneByOne) {
    // Has to match the helper's own threshold, which also appears as a number in the expected log
    // text.
    constexpr int kPollsPerSummary = 3600;
    const auto host = addNamespace();
    const auto helper = startHelper(host);
    ASSERT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    // Runs from 1 to 3599, one poll short of a summary; the single request after the loop is the
    // 3600th. Another GET_CONFIGURATION before or inside this loop would shift the count and bring
    // the summary too early.
    for (int poll = 1; poll < kPollsPerSummary; ++poll) {
        ASSERT_EQ(ask(helper, "GET_CONFIGURATION utun0").rfind("CONFIGURATION ", 0), 0u);
    }
    EXPECT_EQ(helperLog(helper).find("get=1 commands processed"), std::string::npos);
    ask(helper, "GET_CONFIGURATION utun0");
    EXPECT_NE(helperLog(helper).find("[utun0] 3600 get=1 commands processed in last 1 minutes, tunnel stable"),
              std::string::npos);
}

TEST_F(WireGuardHelperWinTunnelTest, OnlyTheHelpersOwnChildrenAreStoppedAndNoneOutlivesTheHelper) {
    const auto host = addNamespace();
    // Someone else's WireGuard process on the same machine, with the same program name.
    const pid_t stranger = start(host, {"wireguard-go", "-f", "utun7"}, scratchDirectory() + "/stranger.log");
    // The name utun7 must be visibly taken before the helper is asked for it, or the helper could
    // claim it.
    ASSERT_TRUE(waitUntil([&] { return socketServed(host, "utun7"); }, std::chrono::seconds(10)));
    const auto helper = startHelper(host);

    ASSERT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    // With utun7 served by the stranger and utun0 by the helper itself, the search for a free name
    // ends at utun1.
    ASSERT_EQ(ask(helper, "CREATE_INTERFACE utun7"), "INTERFACE_CREATED utun1");
    EXPECT_EQ(childrenOf(helper.processId).size(), 2u);
    EXPECT_EQ(ask(helper, "REMOVE_INTERFACE utun7"), "NOT_FOUND");
    // Root's own WireGuard interface is not the helper's to read or change either.
    EXPECT_EQ(ask(helper, "GET_CONFIGURATION utun7"), "CONFIGURATION ");
    EXPECT_EQ(ask(helper, "SET_CONFIGURATION utun7\nlisten_port=51777\n"), "CONFIGURATION_FAILED");
    // Read through wg, since the helper gives no information about this interface: the refused
    // port must not have been applied.
    EXPECT_NE(runOk(host, {"wg", "show", "utun7", "listen-port"}), "51777\n");
    EXPECT_EQ(ask(helper, "REMOVE_INTERFACE utun0"), "OK");
    // Only utun1 is left by now, so the reset has one child to end and must pass over the
    // stranger.
    EXPECT_EQ(ask(helper, "RESET_HELPER"), "HELPER_RESET");
    EXPECT_TRUE(childrenOf(helper.processId).empty());
    EXPECT_TRUE(isAlive(stranger));
    EXPECT_TRUE(socketServed(host, "utun7"));

    ASSERT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    ASSERT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun1");
    // Taken before the kill, because orphaned processes get a new parent and could no longer be
    // found through the helper's id.
    const auto children = childrenOf(helper.processId);
    ASSERT_EQ(children.size(), 2u);
    // SIGKILL cannot be caught, so no cleanup code of the helper runs. The children have to end
    // without its help.
    ASSERT_EQ(::kill(helper.processId, SIGKILL), 0);
    EXPECT_TRUE(waitUntil(
        [&] { return std::none_of(children.begin(), children.end(), [](pid_t child) { return isAlive(child); }); },
        kProcessEndLimit));
    EXPECT_TRUE(isAlive(stranger));
    runOk(host, {"wg", "show", "utun7"});

    // The sockets the killed children left behind do not keep the next helper from their names.
    const auto nextHelper = startHelper(host);
    EXPECT_EQ(ask(nextHelper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
}

TEST_F(WireGuardHelperWinTunnelTest, MembersNeitherReadNorChangeNorEndEachOthersTunnels) {
    const auto host = addNamespace();
    // Mode 0711 lets other users pass through the directory without listing it; the requests below
    // are made under other user ids.
    ASSERT_EQ(::chmod(scratchDirectory().c_str(), 0711), 0);
    const auto helper = startHelper(host, {"--group", kMemberGroup});
    constexpr uid_t kAlice = 60001;
    constexpr uid_t kMallory = 60002;
    ASSERT_EQ(askAs(helper, kAlice, "PING"), "PONG");
    ASSERT_EQ(askAs(helper, kAlice, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    const auto keys = makeTunnelKeys();
    ASSERT_EQ(
        askAs(helper, kAlice, "SET_CONFIGURATION utun0\nprivate_key=" + keys.privateHex + "\nlisten_port=51820\n"),
        "CONFIGURATION_SET");

    // The answer is the same empty one that an interface outside the helper's care gets, so it
    // does not reveal that utun0 exists.
    EXPECT_EQ(askAs(helper, kMallory, "GET_CONFIGURATION utun0"), "CONFIGURATION ");
    EXPECT_EQ(askAs(helper, kMallory, "SET_CONFIGURATION utun0\nlisten_port=40000\n"), "CONFIGURATION_FAILED");
    EXPECT_EQ(askAs(helper, kMallory, "CONFIGURE_INTERFACE utun0 10.99.0.1/24 10.99.0.0/24"),
              "INTERFACE_CONFIGURATION_FAILED");
    EXPECT_EQ(askAs(helper, kMallory, "REMOVE_INTERFACE utun0"), "NOT_FOUND");
    // The reset succeeds but covers only the caller's own tunnels. Mallory has none, so Alice's
    // utun0 must still be there.
    EXPECT_EQ(askAs(helper, kMallory, "RESET_HELPER"), "HELPER_RESET");
    EXPECT_TRUE(socketServed(host, "utun0"));
    EXPECT_EQ(uapiValue(ask(helper, "GET_CONFIGURATION utun0"), "listen_port"), "51820");
    EXPECT_EQ(uapiValue(askAs(helper, kAlice, "GET_CONFIGURATION utun0"), "private_key"), keys.privateHex);

    // A member's tunnel binds no privileged port and sets no firewall mark; root's may.
    EXPECT_EQ(askAs(helper, kAlice, "SET_CONFIGURATION utun0\nlisten_port=53\n"), "CONFIGURATION_FAILED");
    EXPECT_EQ(askAs(helper, kAlice, "SET_CONFIGURATION utun0\nfwmark=51820\n"), "CONFIGURATION_FAILED");
    // Read from outside the helper: the refused requests must have left both the port and the mark
    // as they were.
    EXPECT_EQ(runOk(host, {"wg", "show", "utun0", "listen-port"}), "51820\n");
    EXPECT_EQ(runOk(host, {"wg", "show", "utun0", "fwmark"}), "off\n");
    EXPECT_EQ(ask(helper, "SET_CONFIGURATION utun0\nlisten_port=53\n"), "CONFIGURATION_SET");

    // Alice still holds utun0, so Mallory gets utun1. Alice's reset then has to end the first and
    // spare the second.
    ASSERT_EQ(askAs(helper, kMallory, "CREATE_INTERFACE"), "INTERFACE_CREATED utun1");
    EXPECT_EQ(askAs(helper, kAlice, "RESET_HELPER"), "HELPER_RESET");
    EXPECT_FALSE(socketServed(host, "utun0"));
    EXPECT_TRUE(socketServed(host, "utun1"));
}

TEST_F(WireGuardHelperWinTunnelTest, CarriageReturnsNeitherEndTheSetEarlyNorSmuggleASecondOperation) {
    const auto host = addNamespace();
    const auto helper = startHelper(host);
    ASSERT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    const std::string privateKey = "private_key=" + makeTunnelKeys().privateHex;
    // Every line ends in CR LF, the closing blank line included. The CR must not become part of a
    // value, and the blank line must not count as content.
    EXPECT_EQ(ask(helper, "SET_CONFIGURATION utun0\r\n" + privateKey + "\r\nlisten_port=51820\r\n\r\n"),
              "CONFIGURATION_SET");
    EXPECT_EQ(runOk(host, {"wg", "show", "utun0", "listen-port"}), "51820\n");

    // After a lone CR line the rest would run as an operation of its own, a STUN request held for a minute,
    // while the set's own answer came back as success.
    EXPECT_EQ(ask(helper,
                  "SET_CONFIGURATION utun0\nlisten_port=51821\n\r\nstun=1\nendpoint=127.0.0.1:3478\n"
                  "timeout_ms=60000\n\n"),
              "CONFIGURATION_FAILED");
    // The old port shows that the request was refused as a whole: even listen_port=51821, which
    // stood before the lone CR line, was not applied.
    EXPECT_EQ(runOk(host, {"wg", "show", "utun0", "listen-port"}), "51820\n");
}

TEST_F(WireGuardHelperWinTunnelTest, HostileStunServersMappingsThatNoPeerCanReachAreNoResult) {
    const auto client = addNamespace();
    const auto internet = addNamespace();
    connect(client, "wan0", "198.51.100.1/24", internet, "wan1", "198.51.100.2/24");
    // Answers every Binding request with the mapping given on its command line.
    const std::string server = scratchDirectory() + "/hostile-stun.py";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before Python reads it. Port and address are XORed with the cookie as STUN demands: port
    // 65535 becomes 0xFFFF ^ 0x2112 = 0xDEED. The transaction id, bytes 8 to 19 of the request, is
    // copied back. The answer is thus well formed, and only the mapping itself gives a reason to
    // reject it.
    std::ofstream(server) << "import socket, struct, sys\n"
                             "port, mapped_address, mapped_port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])\n"
                             "cookie = 0x2112A442\n"
                             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                             "s.bind(('198.51.100.2', port))\n"
                             "while True:\n"
                             "    request, source = s.recvfrom(2048)\n"
                             "    address = struct.unpack('!I', socket.inet_aton(mapped_address))[0]\n"
                             "    value = struct.pack('!BBHI', 0, 1, mapped_port ^ (cookie >> 16), address ^ cookie)\n"
                             "    attribute = struct.pack('!HH', 0x0020, len(value)) + value\n"
                             "    header = struct.pack('!HHI', 0x0101, len(attribute), cookie) + request[8:20]\n"
                             "    s.sendto(header + attribute, source)\n";
    const std::pair<const char*, const char*> claims[] = {{"255.255.255.255", "65535"}, {"0.0.0.0", "1"}};
    int serverPort = 3478;
    for (const auto& [address, port] : claims) {
        start(internet, {"python3", server, std::to_string(serverPort++), address, port},
              scratchDirectory() + "/hostile-stun-" + address + ".log");
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            return run(internet, {"ss", "-Hlun", "sport = :3479"}).output.size() > 0;
        },
        std::chrono::seconds(10)));

    const auto helper = startHelper(client);
    ASSERT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    // The link has to be up, as the device holds its listen port only then.
    configureAddress(helper, "utun0", "10.99.0.1/24");
    ASSERT_EQ(
        ask(helper, "SET_CONFIGURATION utun0\nprivate_key=" + makeTunnelKeys().privateHex + "\nlisten_port=51820\n"),
        "CONFIGURATION_SET");
    EXPECT_EQ(ask(helper, "STUN_BIND 51820 198.51.100.2 3478"), "STUN_FAILED");
    EXPECT_EQ(ask(helper, "STUN_BIND 51820 198.51.100.2 3479"), "STUN_FAILED");
}

// Stand-ins for a tunnel process, in the namespace's private /var/run/wireguard.
struct FaultyProcessCase {
    const char* name;
    const char* script;
};

// Runs the helper with a Python script in place of the WireGuard program, so that a test can
// choose how the process misbehaves.
class WireGuardHelperWinFaultyProcessTest : public HelperTunnelFixture {
protected:
    // The script is appended to a prelude that imports the modules and sets path to the socket
    // expected for the interface name in the first argument. Scripts can use both without defining
    // them.
    Helper startHelperWith(const std::string& networkNamespace, const std::string& script) {
        const std::string program = scratchDirectory() + "/faulty-wireguard";
        std::ofstream(program) << "#!/usr/bin/python3\n"
                                  "import os, signal, socket, sys, time\n"
                                  "path = '/var/run/wireguard/%s.sock' % sys.argv[1]\n"
                               << script;
        // The helper executes the file directly through its first line, so it needs the execute
        // permission.
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        return startHelper(networkNamespace, {"--wireguard-go", program});
    }
};

// Accepts connections and stays silent. The held list keeps each connection referenced, because
// Python would otherwise close it and the helper would see an end of stream instead of having to
// wait.
constexpr const char* kServeAndNeverAnswer =
    "listener = socket.socket(socket.AF_UNIX)\n"
    "listener.bind(path)\n"
    "listener.listen(8)\n"
    "held = []\n"
    "while True:\n"
    "    connection, _ = listener.accept()\n"
    "    held.append(connection)\n";

TEST_F(WireGuardHelperWinFaultyProcessTest, ProcessThatNeverAnswersCostsAnUapiTimeLimitAndNoMore) {
    const auto host = addNamespace();
    const auto helper = startHelperWith(host, kServeAndNeverAnswer);
    // Creation succeeds although the process never answers, since the socket does appear.
    ASSERT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(helper, "GET_CONFIGURATION utun0"), "CONFIGURATION ");
    EXPECT_EQ(ask(helper, "SET_CONFIGURATION utun0\nlisten_port=51820\n"), "CONFIGURATION_FAILED");
    // One time limit for the get, one for the set: the process never answers, so the release is not sent.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
    // The helper itself must still respond after both requests have run into their limits.
    EXPECT_EQ(ask(helper, "PING"), "PONG");
    EXPECT_NE(helperLog(helper).find("No response received from the pipe for 'get=1' command."), std::string::npos);
}

TEST_F(WireGuardHelperWinFaultyProcessTest, ProcessThatExitsAtOnceIsReportedForEveryName) {
    const auto host = addNamespace();
    // The script exits before it binds the socket, so the helper has to notice the end of the
    // process while waiting for the socket.
    const auto helper = startHelperWith(host, "sys.exit(1)\n");
    EXPECT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATION_FAILED");
    const auto log = helperLog(helper);
    EXPECT_NE(log.find("exited before creating its named pipe for interface utun0. Exit code: 1"), std::string::npos);
    EXPECT_NE(log.find("exited before creating its named pipe for interface utun9. Exit code: 1"), std::string::npos);
    EXPECT_NE(log.find("Failed to start Quillmere-WireGuard instance after trying all available utun interfaces."),
              std::string::npos);
    EXPECT_TRUE(childrenOf(helper.processId).empty());
}

TEST_F(WireGuardHelperWinFaultyProcessTest, ProcessThatIgnoresTerminationIsKilled) {
    const auto host = addNamespace();
    // The signal is ignored before the socket is bound. By the time CREATE_INTERFACE succeeds, a
    // termination request can no longer end the process.
    const auto helper =
        startHelperWith(host, std::string("signal.signal(signal.SIGTERM, signal.SIG_IGN)\n") + kServeAndNeverAnswer);
    ASSERT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    // The caller gets a plain OK even though the process had to be killed; only the log tells the
    // difference.
    EXPECT_EQ(ask(helper, "REMOVE_INTERFACE utun0"), "OK");
    EXPECT_NE(helperLog(helper).find("Process terminated after extended wait for interface: utun0"), std::string::npos);
    EXPECT_TRUE(childrenOf(helper.processId).empty());
}

// A tunnel device that outlives its WireGuard process (here a persistent one the process made) keeps the routes the
// helper put on it unless the helper removes them: the removal leaves none of them behind.
TEST_F(WireGuardHelperWinFaultyProcessTest, RemovingAnInterfaceWhoseDeviceStaysTakesItsSubnetRoutes) {
    const auto host = addNamespace();
    // The device is made before the socket, so it exists once creation is reported. With
    // check=True a failing ip command ends the script without a socket, and the test stops at
    // CREATE_INTERFACE.
    const auto helper = startHelperWith(
        host, std::string("import subprocess\n"
                          "subprocess.run(['ip', 'tuntap', 'add', 'dev', sys.argv[1], 'mode', 'tun'], check=True)\n") +
                  kServeAndNeverAnswer);
    ASSERT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    ASSERT_EQ(ask(helper, "CONFIGURE_INTERFACE utun0 10.99.0.1/24 10.99.0.0/24"), "INTERFACE_CONFIGURED")
        << helperLog(helper);
    const std::vector<std::string> ownRoutes{"ip", "-4", "route", "show", "proto", "113", "dev", "utun0"};
    // Makes sure the route was there to begin with; otherwise the empty list after the removal
    // would prove nothing.
    ASSERT_NE(run(host, ownRoutes).output.find("10.99.0.0/24"), std::string::npos) << helperLog(helper);

    EXPECT_EQ(ask(helper, "REMOVE_INTERFACE utun0"), "OK");
    const auto left = run(host, ownRoutes);
    // The ip command fails when the device is missing, and its output would then be empty too. Its
    // success shows that the device stayed and the routes were taken off it.
    ASSERT_TRUE(left.succeeded()) << left.describe() << "the device went with its process";
    EXPECT_EQ(left.output, "") << helperLog(helper);
    EXPECT_NE(helperLog(helper).find("Successfully removed route: 10.99.0.0/24"), std::string::npos);
}

}  // namespace
}  // namespace QuillmereTest
