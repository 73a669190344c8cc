#include <gtest/gtest.h>

#include <functional>

#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Helper/IPCListener/Win/ServerNat/ServerNat.h"
#include "Helper/IPCListener/Win/ServerNat/UnavailableNatHandler.h"
#include "InNamespaceRunner.h"
#include "NetworkNamespaceFixture.h"
#include "Platform/IpForwarding.h"
#include "Platform/SystemNetworkState.h"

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
        // The user-space NAT reads its queues in the helper's own namespace: here the kernel NAT is tested.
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
    ASSERT_TRUE(nat->ensureFirewallRules(u"Quillmere-Helper", u"/usr/sbin/QuillmereHelper"));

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
    ASSERT_TRUE(nat->ensureFirewallRules(u"Quillmere-Helper", u"/usr/sbin/QuillmereHelper"));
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

}  // namespace
