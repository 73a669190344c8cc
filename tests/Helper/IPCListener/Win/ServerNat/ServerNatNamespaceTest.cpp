#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "Helper/IPCListener/Win/NetworkConfiguration/FullTunnelRouting.h"
#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Helper/IPCListener/Win/ServerNat/ServerNat.h"
#include "Helper/IPCListener/Win/ServerNat/UnavailableNatHandler.h"
#include "Helper/IPCListener/Win/UserSpaceNat/NatDiversion.h"
#include "Helper/IPCListener/Win/UserSpaceNat/UserSpaceNatHandler.h"
#include "InNamespaceRunner.h"
#include "NetworkNamespaceFixture.h"
#include "Os/PacketQueue.h"
#include "Platform/IpForwarding.h"
#include "Platform/SystemNetworkState.h"
#include "support/CapturedCoreLog.h"

namespace {

using QuillmereTest::InNamespaceRunner;

// client (10.8.0.2) -- server (10.8.0.1 on utun0; 192.0.2.1 on wan0) -- outside (192.0.2.2). The outside
// host has no route back to 10.8.0.0/24: only a NAT on the server lets the client reach it.
class ServerNatNamespaceTest : public QuillmereTest::NetworkNamespaceFixture {
protected:
    void SetUp() override {
        NetworkNamespaceFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        client = addNamespace();
        server = addNamespace();
        outside = addNamespace();
        connect(client, "eth0", "10.8.0.2/24", server, "utun0", "10.8.0.1/24");
        connect(server, "wan0", "192.0.2.1/24", outside, "wan1", "192.0.2.2/24");
        runOk(client, {"ip", "route", "add", "default", "via", "10.8.0.1"});
        runOk(server, {"sysctl", "-w", "net.ipv4.ip_forward=0"});
        runner = std::make_unique<InNamespaceRunner>(
            [this](const std::vector<std::string>& argv) { return inNamespace(server, argv); });
        // The user-space NAT reads its queues in the namespace of the thread that starts it: the kernel NAT here.
        nat = std::make_unique<ServerNat>(
            *runner, Os::StateFile(stateFile()), [] { return u"192.0.2.1"; },
            [](const NATHandler::Config&) { return std::make_unique<UnavailableNatHandler>(); });
    }

    std::string stateFile() const { return SystemNetworkState::stateFilePath(scratchDirectory()); }
    bool clientReachesOutside() const { return run(client, {"ping", "-c", "1", "-W", "1", "192.0.2.2"}).succeeded(); }
    bool clientReachesServer() const { return run(client, {"ping", "-c", "1", "-W", "1", "10.8.0.1"}).succeeded(); }
    std::string serverRuleset() const { return runOk(server, {"nft", "list", "ruleset"}); }

    std::string client, server, outside;
    std::unique_ptr<InNamespaceRunner> runner;
    std::unique_ptr<ServerNat> nat;
};

TEST_F(ServerNatNamespaceTest, KernelNatCarriesTheClientOutWithTheServersAddressAndGoesAwayWithItsInterface) {
    ASSERT_FALSE(clientReachesOutside());
    ASSERT_EQ(nat->ensureFirewallRules({{u"Quillmere-Helper", u"/usr/sbin/QuillmereHelper"}}), std::vector<bool>{true});

    ASSERT_TRUE(nat->setUp(u"utun0", u"10.8.0.1/24", u"10.8.0.1"));
    EXPECT_EQ(nat->mode(u"utun0"), NatMode::WinNat);
    EXPECT_TRUE(nat->unavailableReason().empty());
    EXPECT_EQ(runOk(server, {"sysctl", "-n", "net.ipv4.ip_forward"}), "1\n");
    EXPECT_EQ(Os::StateFile(stateFile()).read(IpForwarding::kBackupKey), "0");

    runOk(outside, {"nft",
                    "add table ip watch; add chain ip watch input { type filter hook input priority 0; }; "
                    "add rule ip watch input ip saddr 192.0.2.1 icmp type echo-request counter"});
    EXPECT_TRUE(clientReachesOutside());
    const std::string counted = runOk(outside, {"nft", "list", "table", "ip", "watch"});
    EXPECT_EQ(counted.find("packets 0 "), std::string::npos) << counted;

    nat->removeInterface(u"utun0");
    // The firewall rules serve every tunnel and stay until the helper removes them.
    EXPECT_EQ(serverRuleset().find("quillmere_nat"), std::string::npos) << serverRuleset();
    EXPECT_NE(serverRuleset().find("comment \"Quillmere-Helper\""), std::string::npos) << serverRuleset();
    EXPECT_FALSE(clientReachesOutside());
    EXPECT_TRUE(nat->removeFirewallRules());
    EXPECT_EQ(serverRuleset(), "");
}

TEST_F(ServerNatNamespaceTest, TheHelperTakesOnlyItsOwnRulesAndChainsFromItsTables) {
    // An administrator's chain in each table, and a rule of theirs in the helper's NAT chain.
    runOk(server, {"nft",
                   "add table ip quillmere_nat; add chain ip quillmere_nat theirs; "
                   "add rule ip quillmere_nat theirs counter comment \"kept\"; "
                   "add table inet quillmere; add chain inet quillmere theirs; "
                   "add rule inet quillmere theirs meta l4proto udp accept comment \"kept-too\""});
    ASSERT_EQ(nat->ensureFirewallRules({{u"Quillmere-Helper", u"/usr/sbin/QuillmereHelper"}}), std::vector<bool>{true});
    ASSERT_TRUE(nat->setUp(u"utun0", u"10.8.0.1/24", u"10.8.0.1"));
    ASSERT_EQ(nat->mode(u"utun0"), NatMode::WinNat);
    runOk(server, {"nft", "add rule ip quillmere_nat postrouting ip daddr 198.51.100.1 counter comment \"mine\""});
    // A second set-up replaces the helper's rules and nothing else.
    ASSERT_TRUE(nat->setUp(u"utun0", u"10.8.0.1/24", u"10.8.0.1"));
    EXPECT_TRUE(clientReachesOutside());
    std::string ruleset = serverRuleset();
    for (const char* comment : {"kept", "kept-too", "mine"}) {
        EXPECT_NE(ruleset.find(std::string("comment \"") + comment + "\""), std::string::npos) << ruleset;
    }
    EXPECT_EQ(ruleset.find("masquerade"), ruleset.rfind("masquerade")) << ruleset;

    EXPECT_TRUE(nat->removeWinNat());
    EXPECT_TRUE(nat->removeFirewallRules());
    ruleset = serverRuleset();
    for (const char* comment : {"kept", "kept-too", "mine"}) {
        EXPECT_NE(ruleset.find(std::string("comment \"") + comment + "\""), std::string::npos) << ruleset;
    }
    // The helper's NAT chain stays for the rule of theirs that sits in it; its firewall chains go.
    for (const char* helpers : {"QuillmereWireGuardNat", "Quillmere-Helper", "chain input", "chain output"}) {
        EXPECT_EQ(ruleset.find(helpers), std::string::npos) << ruleset;
    }
    EXPECT_FALSE(clientReachesOutside());
}

TEST_F(ServerNatNamespaceTest, WithoutAnyNatTheReasonIsKeptAndTheTunnelSubnetStillWorks) {
    // A table of the same name that another process owns cannot be replaced.
    const std::string holder =
        "import subprocess, time\n"
        "nft = subprocess.Popen(['nft', '-i'], stdin=subprocess.PIPE)\n"
        "nft.stdin.write(b'add table ip quillmere_nat { flags owner; }\\n')\n"
        "nft.stdin.flush()\n"
        "time.sleep(600)\n";
    start(server, {"python3", "-c", holder}, scratchDirectory() + "/holder.log");
    ASSERT_TRUE(QuillmereTest::waitUntil(
        [&] {
            return run(server, {"nft", "list", "tables"}).output.find("quillmere_nat") != std::string::npos;
        },
        std::chrono::seconds(5)));

    ASSERT_TRUE(nat->setUp(u"utun0", u"10.8.0.1/24", u"10.8.0.1"));
    EXPECT_EQ(nat->mode(u"utun0"), NatMode::None);
    // The reason is the user-space NAT's, though the kernel NAT was tried after it.
    EXPECT_EQ(toUtf8(nat->unavailableReason()), UnavailableNatHandler::kReason);
    EXPECT_FALSE(clientReachesOutside());
    EXPECT_TRUE(clientReachesServer());
}

// The same with the user-space NAT, read in the server's namespace, and a second tunnel: secondClient (10.9.0.2)
// -- server (10.9.0.1 on utun1). The server's default route can move to a second link, wan2 (198.51.100.1, to
// elsewhere at 198.51.100.2), which gives it a new public address.
class ServerNatRestartTest : public ServerNatNamespaceTest {
protected:
    void SetUp() override {
        ServerNatNamespaceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        secondClient = addNamespace();
        connect(secondClient, "eth0", "10.9.0.2/24", server, "utun1", "10.9.0.1/24");
        runOk(secondClient, {"ip", "route", "add", "default", "via", "10.9.0.1"});
        elsewhere = addNamespace();
        connect(server, "wan2", "198.51.100.1/24", elsewhere, "wan3", "198.51.100.2/24");
        runOk(server, {"ip", "route", "add", "default", "via", "192.0.2.2"});
        runOk(outside, {"nft",
                        "add table ip watch; add chain ip watch prerouting { type filter hook prerouting priority "
                        "-400; }"});
        countAnew();
        nat = std::make_unique<ServerNat>(
            *runner, Os::StateFile(stateFile()), &FullTunnelRouting::detectGatewayIp,
            [this](const NATHandler::Config& config) {
                // Made once the old handler has stopped: another reader takes its queue first.
                if (takeQueueAtNextHandler) takeForwardQueue();
                takeQueueAtNextHandler = false;
                return std::make_unique<UserSpaceNatHandler>(
                    config, std::make_unique<InNamespaceRunner>([this](const std::vector<std::string>& argv) {
                        return inNamespace(server, argv);
                    }),
                    Os::StateFile(stateFile()));
            });
    }
    void TearDown() override {
        nat.reset();
        takenQueue.reset();
        ServerNatNamespaceTest::TearDown();
    }

    // On the server's namespace, where the user-space NAT reads its queues.
    void configure(const std::u16string& interfaceName, const std::u16string& address) {
        runInNamespace(server, [&] {
            const auto slash = address.find(u'/');
            ASSERT_TRUE(nat->setUp(interfaceName, address, address.substr(0, slash)));
        });
    }
    void takeForwardQueue() {
        takenQueue = std::make_unique<Os::PacketQueue>();
        int error = 0;
        ASSERT_TRUE(takenQueue->open(
            NatDiversion::kForwardQueue, 64,
            [](std::uint8_t*, std::size_t) { return Os::PacketQueue::Verdict::Accept; }, error))
            << error;
    }
    bool reachesOutside(const std::string& host) const {
        return QuillmereTest::waitUntil(
            [&] {
                return run(host, {"ping", "-c", "1", "-W", "1", "192.0.2.2"}).succeeded();
            },
            std::chrono::seconds(15));
    }
    // Counts what reaches the outside host from the server's address and from any tunnel address, from now on.
    void countAnew() const {
        runOk(outside, {"nft",
                        "flush chain ip watch prerouting; add rule ip watch prerouting ip saddr 192.0.2.1 counter; "
                        "add rule ip watch prerouting ip saddr 10.0.0.0/8 counter"});
    }
    // Whether the outside host has seen packets from the server's address, and from tunnel addresses, since the
    // count began.
    std::pair<bool, bool> outsideSaw() const {
        const std::string listing = runOk(outside, {"nft", "list", "chain", "ip", "watch", "prerouting"});
        const auto seen = [&](const std::string& source) {
            std::smatch counted;
            EXPECT_TRUE(
                std::regex_search(listing, counted, std::regex("ip saddr " + source + " counter packets (\\d+)")))
                << listing;
            return !counted.empty() && counted[1] != "0";
        };
        return {seen("192\\.0\\.2\\.1"), seen("10\\.0\\.0\\.0/8")};
    }

    std::string secondClient, elsewhere;
    bool takeQueueAtNextHandler = false;
    std::unique_ptr<Os::PacketQueue> takenQueue;
};

TEST_F(ServerNatRestartTest, WhenTheRestartForANewPublicAddressFailsEveryTunnelFallsBackToTheKernelNatAndSaysWhy) {
    configure(u"utun0", u"10.8.0.1/24");
    configure(u"utun1", u"10.9.0.1/24");
    ASSERT_EQ(nat->mode(u"utun0"), NatMode::WinDivert);
    ASSERT_EQ(nat->mode(u"utun1"), NatMode::WinDivert);
    ASSERT_TRUE(reachesOutside(client));
    ASSERT_TRUE(reachesOutside(secondClient));
    ASSERT_EQ(outsideSaw(), std::make_pair(true, false));
    countAnew();

    // A new public address restarts the NAT at the next configuration, and the new handler cannot open its queue.
    runOk(server, {"ip", "route", "replace", "default", "via", "198.51.100.2"});
    takeQueueAtNextHandler = true;
    std::string log;
    {
        // It swallows what the test prints while it lives.
        QuillmereTest::CapturedCoreLog captured{"servernat-restart"};
        configure(u"utun1", u"10.9.0.1/24");
        log = captured.text();
    }
    ASSERT_NE(takenQueue, nullptr);

    EXPECT_EQ(nat->mode(u"utun0"), NatMode::WinNat);
    EXPECT_EQ(nat->mode(u"utun1"), NatMode::WinNat);
    EXPECT_TRUE(reachesOutside(client));
    EXPECT_TRUE(reachesOutside(secondClient));
    EXPECT_EQ(outsideSaw(), std::make_pair(true, false));
    const std::string ruleset = serverRuleset();
    for (const char* subnet : {"10.8.0.0/24", "10.9.0.0/24"}) {
        EXPECT_NE(ruleset.find(std::string("ip saddr ") + subnet + " ip daddr != " + subnet + " masquerade"),
                  std::string::npos)
            << ruleset;
    }
    EXPECT_NE(log.find("The WinDivert NAT of utun0 did not survive the restart: WinDivert (NAT) could not start: "
                       "Device or resource busy (error 16)"),
              std::string::npos)
        << log;
}

}  // namespace
