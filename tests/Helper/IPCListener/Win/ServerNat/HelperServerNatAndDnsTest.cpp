// The real QuillmereHelper in network namespaces: a server tunnel shares the server's network through
// the kernel NAT, and a client tunnel's DNS servers take over name resolution until the helper undoes it,
// also after a crash.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Helper/IPCListener/Win/HelperTunnelFixture.h"
#include "Os/PacketQueue.h"
#include "Os/ResolverConfigFile.h"

namespace QuillmereTest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTestName = "probe.quillmere.test";
constexpr const char* kTestNameAddress = "10.99.0.7";
// TEST-NET-1, unreachable from the client: without the tunnel's DNS server nothing resolves.
const std::string kOriginalResolverContent = "nameserver 192.0.2.53\noptions timeout:1 attempts:1\n";
constexpr const char* kServerConfiguration = "CONFIGURE_INTERFACE utun0 10.8.0.1/24 10.8.0.0/24";
constexpr const char* kClientConfiguration = "CONFIGURE_INTERFACE utun0 10.8.0.2/24 0.0.0.0/0";
constexpr const char* kUnavailableNatReply = "INTERFACE_CONFIGURED NAT_UNAVAILABLE ";

// client (10.250.0.2) -- server (10.250.0.1; 192.0.2.1 on wan0) -- outside (192.0.2.2), each of client
// and server with its own helper and a WireGuard tunnel utun0 between them (10.8.0.2 to 10.8.0.1). The
// outside host knows no route back to the client's addresses: only the server's NAT brings answers home.
class HelperServerNatAndDnsTest : public HelperTunnelFixture {
protected:
    void SetUp() override {
        HelperTunnelFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        client = addNamespace();
        server = addNamespace();
        outside = addNamespace();
        connect(client, "eth0", "10.250.0.2/24", server, "eth0", "10.250.0.1/24");
        connect(server, "wan0", "192.0.2.1/24", outside, "wan1", "192.0.2.2/24");
        runOk(client, {"ip", "route", "add", "default", "via", "10.250.0.1"});
        // The server's public address is the one of its default-route interface.
        runOk(server, {"ip", "route", "add", "default", "via", "192.0.2.2"});
        runOk(server, {"sysctl", "-w", "net.ipv4.ip_forward=0"});
    }
    Helper startTunnelHelper(const std::string& host, std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.end(), {"--wireguard-go", QUILLMERE_WIREGUARD_GO_PATH});
        Helper helper = startHelper(host, arguments);
        EXPECT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
        return helper;
    }
    // What the program sends while it activates a server tunnel; the reply to CONFIGURE_INTERFACE.
    std::string activateServer(const Helper& helper) {
        const std::string reply = ask(helper, kServerConfiguration);
        EXPECT_EQ(
            ask(helper, "SET_CONFIGURATION utun0\nprivate_key=" + serverKeys.privateHex +
                            "\nlisten_port=51820\npublic_key=" + clientKeys.publicHex + "\nallowed_ip=10.8.0.2/32\n"),
            "CONFIGURATION_SET");
        return reply;
    }
    // The same while the user-space NAT cannot start, so that the kernel NAT is tried.
    std::string activateServerWhileAnotherReaderHoldsTheNatQueue(const Helper& helper) {
        std::string reply;
        runInNamespace(server, [&] {
            Os::PacketQueue taken;
            int error = 0;
            ASSERT_TRUE(taken.open(
                7100, 64, [](std::uint8_t*, std::size_t) { return Os::PacketQueue::Verdict::Accept; }, error))
                << error;
            reply = activateServer(helper);
        });
        return reply;
    }
    // The same for the client's full tunnel; servers is empty or the SET_DNS words.
    void activateClient(const Helper& helper, const std::string& dnsServers = {}) {
        EXPECT_EQ(ask(helper, kClientConfiguration), "INTERFACE_CONFIGURED");
        if (!dnsServers.empty()) {
            EXPECT_EQ(ask(helper, "SET_DNS utun0 " + dnsServers), "DNS_SET");
        }
        EXPECT_EQ(
            ask(helper, "SET_CONFIGURATION utun0\nprivate_key=" + clientKeys.privateHex +
                            "\npublic_key=" + serverKeys.publicHex +
                            "\nendpoint=10.250.0.1:51820\npersistent_keepalive_interval=1\nallowed_ip=0.0.0.0/0\n"),
            "CONFIGURATION_SET");
    }
    bool clientReaches(const std::string& address) const {
        return waitUntil(
            [&] {
                return run(client, {"ping", "-c", "1", "-W", "1", address}).succeeded();
            },
            kTunnelLimit);
    }
    bool clientReachesAtOnce(const std::string& address) const {
        return run(client, {"ping", "-c", "2", "-W", "1", address}).succeeded();
    }
    std::string serverRuleset() const { return runOk(server, {"nft", "list", "ruleset"}); }
    // With its last tunnel gone the NAT goes; the firewall rules stay for the next tunnel.
    void expectOnlyTheFirewallRulesLeft() const {
        const std::string ruleset = serverRuleset();
        std::size_t tables = 0;
        for (auto at = ruleset.find("table "); at != std::string::npos; at = ruleset.find("table ", at + 1)) ++tables;
        EXPECT_EQ(tables, 1u) << ruleset;
        EXPECT_TRUE(contains(ruleset, "table inet quillmere")) << ruleset;
        EXPECT_TRUE(contains(ruleset, "comment \"Quillmere-WireGuard-Go\"")) << ruleset;
        EXPECT_TRUE(contains(ruleset, "comment \"Quillmere-Helper\"")) << ruleset;
    }
    // A table of that name owned by another process cannot be changed by the helper's nft.
    void holdTable(const std::string& host, const std::string& table) {
        const std::string holder =
            "import subprocess, time\n"
            "nft = subprocess.Popen(['nft', '-i'], stdin=subprocess.PIPE)\n"
            "nft.stdin.write(b'add table " +
            table +
            " { flags owner; }\\n')\n"
            "nft.stdin.flush()\n"
            "time.sleep(600)\n";
        start(host, {"python3", "-c", holder}, scratchDirectory() + "/holder-" + host + ".log");
        const std::string name = table.substr(table.find(' ') + 1);
        ASSERT_TRUE(waitUntil([&] { return contains(runOk(host, {"nft", "list", "tables"}), name); }, kTunnelLimit));
    }
    // The network state files of every helper this test started.
    std::string networkState() const {
        std::string state;
        for (const auto& entry : fs::directory_iterator(scratchDirectory())) {
            std::ifstream file(entry.path() / "network.state");
            state += std::string(std::istreambuf_iterator<char>(file), {});
        }
        return state;
    }

    // The client namespace's own resolver file, which its programs read as /etc/resolv.conf and its helper manages.
    std::string useClientResolverFile() {
        const std::string path = resolverFile(client);
        std::ofstream(path) << kOriginalResolverContent;
        fs::permissions(path, fs::perms(0640));
        return path;
    }
    void startDnsServer() {
        start(server,
              {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
               "--bind-interfaces", "--listen-address=10.8.0.1", "--user=root",
               "--pid-file=" + scratchDirectory() + "/dnsmasq.pid", "--log-facility=-",
               std::string("--address=/") + kTestName + "/" + kTestNameAddress},
              scratchDirectory() + "/dnsmasq.log");
        ASSERT_TRUE(waitUntil(
            [&] {
                return contains(run(server, {"ss", "-lun"}).output, "10.8.0.1:53");
            },
            kTunnelLimit));
    }
    std::string clientLookup() const { return run(client, {"getent", "ahostsv4", kTestName}).output; }
    // A server tunnel with the DNS server behind it, and a client whose helper set the tunnel's DNS.
    Helper startClientWithTunnelDns(const std::string& resolverFile) {
        const Helper serverHelper = startTunnelHelper(server);
        EXPECT_EQ(activateServer(serverHelper).rfind("INTERFACE_CONFIGURED", 0), 0u);
        startDnsServer();
        Helper clientHelper = startTunnelHelper(client);
        activateClient(clientHelper, "10.8.0.1");
        EXPECT_TRUE(clientReaches("10.8.0.1"));
        EXPECT_TRUE(contains(clientLookup(), kTestNameAddress))
            << Os::ResolverConfigFile::read(resolverFile).value_or("(no resolver file)");
        return clientHelper;
    }
    std::string uninstallIn(const Helper& helper) const;
    std::string stateDirectoryOf(const Helper& helper) const {
        return helper.logDirectory.substr(0, helper.logDirectory.size() - std::string("-log").size()) + "-state";
    }

    std::string client, server, outside;
    const TunnelKeys serverKeys = makeTunnelKeys();
    const TunnelKeys clientKeys = makeTunnelKeys();
};

TEST_F(HelperServerNatAndDnsTest, ServerTunnelSharesTheServersNetworkUntilItIsRemoved) {
    const Helper serverHelper = startTunnelHelper(server);
    EXPECT_EQ(activateServer(serverHelper), "INTERFACE_CONFIGURED");
    EXPECT_EQ(runOk(server, {"sysctl", "-n", "net.ipv4.ip_forward"}), "1\n");
    EXPECT_TRUE(contains(networkState(), "IpForwardBackup=0")) << networkState();
    // The helper's own NAT: the forwarded packets go to its queue.
    EXPECT_TRUE(contains(serverRuleset(), "queue num 7100")) << serverRuleset();
    // Opened when the interface was created, for the WireGuard program and for the helper's health checks.
    EXPECT_TRUE(contains(serverRuleset(), "comment \"Quillmere-WireGuard-Go\"")) << serverRuleset();
    EXPECT_TRUE(contains(serverRuleset(), "comment \"Quillmere-Helper\"")) << serverRuleset();

    const Helper clientHelper = startTunnelHelper(client);
    activateClient(clientHelper);
    runOk(outside, {"nft",
                    "add table ip watch; add chain ip watch input { type filter hook input priority 0; }; "
                    "add rule ip watch input ip saddr 192.0.2.1 icmp type echo-request counter"});
    EXPECT_TRUE(clientReaches("192.0.2.2"));
    EXPECT_FALSE(contains(runOk(outside, {"nft", "list", "table", "ip", "watch"}), "packets 0 "));

    EXPECT_EQ(ask(serverHelper, "REMOVE_INTERFACE utun0"), "OK");
    expectOnlyTheFirewallRulesLeft();
    EXPECT_FALSE(clientReachesAtOnce("192.0.2.2"));
}

TEST_F(HelperServerNatAndDnsTest, WithoutNatTheReplySaysWhyAndTheTunnelStillWorks) {
    holdTable(server, "ip quillmere_nat");
    const Helper serverHelper = startTunnelHelper(server);
    // Another reader holds the user-space NAT's queue, and the kernel NAT's table is taken: the reply says why
    // the user-space NAT failed, though the kernel NAT was tried after it.
    const std::string reply = activateServerWhileAnotherReaderHoldsTheNatQueue(serverHelper);
    EXPECT_EQ(reply.rfind(kUnavailableNatReply, 0), 0u) << reply;
    EXPECT_TRUE(contains(reply, "Device or resource busy")) << reply;
    EXPECT_FALSE(contains(reply, "kernel")) << reply;
    activateClient(startTunnelHelper(client));
    EXPECT_TRUE(clientReaches("10.8.0.1"));
    EXPECT_FALSE(clientReachesAtOnce("192.0.2.2"));
}

TEST_F(HelperServerNatAndDnsTest, TunnelsAreMadeAndCarryTrafficWhenTheFirewallRulesCannotBe) {
    holdTable(server, "inet quillmere");
    holdTable(client, "inet quillmere");
    const Helper serverHelper = startTunnelHelper(server);
    EXPECT_EQ(activateServer(serverHelper), "INTERFACE_CONFIGURED");
    const Helper clientHelper = startTunnelHelper(client);
    activateClient(clientHelper);
    EXPECT_TRUE(clientReaches("192.0.2.2"));
    EXPECT_TRUE(contains(helperLog(clientHelper), "Failed to ensure firewall rules for quillmere-wireguard-go"));
}

TEST_F(HelperServerNatAndDnsTest, RemovingOneTunnelLeavesWhatTheOthersStillUse) {
    const Helper serverHelper = startTunnelHelper(server);
    EXPECT_EQ(ask(serverHelper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun1");
    EXPECT_EQ(ask(serverHelper, "CONFIGURE_INTERFACE utun1 10.9.0.1/24 10.9.0.0/24"), "INTERFACE_CONFIGURED");
    EXPECT_EQ(activateServer(serverHelper), "INTERFACE_CONFIGURED");

    EXPECT_EQ(ask(serverHelper, "REMOVE_INTERFACE utun0"), "OK");
    EXPECT_FALSE(contains(serverRuleset(), "masquerade")) << serverRuleset();
    EXPECT_TRUE(contains(serverRuleset(), "comment \"Quillmere-WireGuard-Go\"")) << serverRuleset();
    EXPECT_TRUE(contains(serverRuleset(), "comment \"Quillmere-Helper\"")) << serverRuleset();

    EXPECT_EQ(ask(serverHelper, "REMOVE_INTERFACE utun1"), "OK");
    expectOnlyTheFirewallRulesLeft();
}

TEST_F(HelperServerNatAndDnsTest, ResetLeavesAnAdministratorsRulesInTheHelpersTables) {
    runOk(server, {"nft",
                   "add table ip quillmere_nat; add chain ip quillmere_nat theirs; "
                   "add rule ip quillmere_nat theirs counter comment \"kept\"; "
                   "add table inet quillmere; add chain inet quillmere theirs; "
                   "add rule inet quillmere theirs meta l4proto udp accept comment \"kept-too\""});
    const Helper serverHelper = startTunnelHelper(server);
    // The kernel NAT's chains are the ones an administrator can add to: keep the user-space NAT from starting.
    EXPECT_EQ(activateServerWhileAnotherReaderHoldsTheNatQueue(serverHelper), "INTERFACE_CONFIGURED");
    runOk(server, {"nft", "add rule ip quillmere_nat postrouting ip daddr 198.51.100.1 counter comment \"mine\""});

    EXPECT_EQ(ask(serverHelper, "RESET_HELPER"), "HELPER_RESET");
    const std::string ruleset = serverRuleset();
    for (const char* comment : {"kept", "kept-too", "mine"}) {
        EXPECT_TRUE(contains(ruleset, std::string("comment \"") + comment + "\"")) << ruleset;
    }
    EXPECT_FALSE(contains(ruleset, "QuillmereWireGuardNat")) << ruleset;
    // The firewall rules stay for the next tunnel.
    for (const char* rule : {"Quillmere-Helper", "Quillmere-WireGuard-Go"}) {
        EXPECT_TRUE(contains(ruleset, rule)) << ruleset;
    }
}

TEST_F(HelperServerNatAndDnsTest, TunnelDnsResolvesUntilTheInterfaceIsRemovedThenTheResolverFileIsAsBefore) {
    const std::string resolverFile = useClientResolverFile();
    const Helper clientHelper = startClientWithTunnelDns(resolverFile);
    EXPECT_EQ(ask(clientHelper, "REMOVE_INTERFACE utun0"), "OK");
    EXPECT_EQ(Os::ResolverConfigFile::read(resolverFile), kOriginalResolverContent);
    EXPECT_EQ(fs::status(resolverFile).permissions(), fs::perms(0640));
}

TEST_F(HelperServerNatAndDnsTest, AfterACrashTheNextHelperPutsTheResolverFileBack) {
    const std::string resolverFile = useClientResolverFile();
    const Helper crashed = startClientWithTunnelDns(resolverFile);
    ::kill(crashed.processId, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !isAlive(crashed.processId); }, kTunnelLimit));
    ASSERT_NE(Os::ResolverConfigFile::read(resolverFile), kOriginalResolverContent);

    startHelper(client, {"--state-dir", stateDirectoryOf(crashed)});
    EXPECT_EQ(Os::ResolverConfigFile::read(resolverFile), kOriginalResolverContent);
    EXPECT_EQ(fs::status(resolverFile).permissions(), fs::perms(0640));
}

// The uninstall's root half as pkexec runs the installer, in a machine whose helper is gone, every place of the
// installer's in folders of the test: what it logged.
std::string HelperServerNatAndDnsTest::uninstallIn(const Helper& helper) const {
    const std::string places = scratchDirectory() + "/uninstall-" + helper.networkNamespace;
    fs::create_directories(places + "/home");
    // The installer takes it as root's home only when nobody else may enter it.
    fs::permissions(places + "/home", fs::perms::owner_all);
    const auto ran =
        run(helper.networkNamespace,
            {"env", "QUILLMERE_ELEVATED_HOME=" + places + "/home", "QUILLMERE_HELPER_INSTALL_DIR=" + places + "/opt",
             "QUILLMERE_SYSTEMD_UNIT_DIR=" + places + "/units", "QUILLMERE_HELPER_LOG_DIR=" + places + "/log",
             "QUILLMERE_HELPER_SOCKET=" + places + "/helper.sock", "QUILLMERE_POLKIT_ACTION_DIR=" + places + "/polkit",
             "QUILLMERE_POLKIT_RULES_DIR=" + places + "/polkit-rules",
             "QUILLMERE_HELPER_STATE_DIR=" + stateDirectoryOf(helper), QUILLMERE_HELPER_INSTALLER_PATH,
             "--veloapp-uninstall", "1", "--elevated"});
    EXPECT_TRUE(ran.succeeded()) << ran.describe() << ran.output;
    std::string logged;
    for (const auto& entry : fs::recursive_directory_iterator(places + "/home/.local/share")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path());
        logged += std::string(std::istreambuf_iterator<char>(file), {});
    }
    return logged;
}

// Both helpers killed: a server's with its kernel NAT and forwarding on, a client's with the tunnel's DNS and its
// server's address kept outside the tunnel. The uninstall's root half takes away in each machine what its helper
// left, in order, each step logged.
TEST_F(HelperServerNatAndDnsTest, TheUninstallPutsBackWhatAKilledHelperLeft) {
    const std::string resolverFile = useClientResolverFile();
    const std::string routesBefore = runOk(client, {"ip", "route", "show"});
    const Helper serverHelper = startTunnelHelper(server);
    EXPECT_EQ(activateServerWhileAnotherReaderHoldsTheNatQueue(serverHelper), "INTERFACE_CONFIGURED");
    ASSERT_EQ(ask(serverHelper, "RESERVE_UDP_PORT 51000"), "UDP_PORT_RESERVED");
    startDnsServer();
    const Helper clientHelper = startTunnelHelper(client);
    activateClient(clientHelper, "10.8.0.1");
    ASSERT_TRUE(clientReaches("10.8.0.1"));
    ASSERT_TRUE(contains(serverRuleset(), "QuillmereWireGuardNat")) << serverRuleset();
    ASSERT_EQ(runOk(server, {"sysctl", "-n", "net.ipv4.ip_forward"}), "1\n");
    ASSERT_NE(Os::ResolverConfigFile::read(resolverFile), kOriginalResolverContent);
    ASSERT_TRUE(contains(networkState(), "EndpointRoutes=")) << networkState();
    ASSERT_NE(runOk(client, {"ip", "route", "show", "10.250.0.1/32"}), "");
    for (const Helper* helper : {&serverHelper, &clientHelper}) {
        ::kill(helper->processId, SIGKILL);
        ASSERT_TRUE(waitUntil([&] { return !isAlive(helper->processId); }, kTunnelLimit));
    }

    const std::string serverOutput = uninstallIn(serverHelper);
    const std::string clientOutput = uninstallIn(clientHelper);
    EXPECT_FALSE(contains(runOk(server, {"nft", "list", "tables"}), "quillmere_nat")) << serverRuleset();
    EXPECT_EQ(runOk(server, {"sysctl", "-n", "net.ipv4.ip_forward"}), "0\n");
    EXPECT_EQ(runOk(server, {"sysctl", "-n", "net.ipv4.ip_local_reserved_ports"}), "\n");
    EXPECT_EQ(Os::ResolverConfigFile::read(resolverFile), kOriginalResolverContent);
    EXPECT_EQ(runOk(client, {"ip", "route", "show", "10.250.0.1/32"}), "") << "before:\n" << routesBefore;
    EXPECT_FALSE(contains(networkState(), "IpForwardBackup=")) << networkState();
    EXPECT_FALSE(contains(networkState(), "EndpointRoutes=")) << networkState();
    // Each machine's steps in order; a step that had nothing to undo there is silent unless it always reports.
    const struct {
        const std::string& output;
        std::vector<std::string> steps;
        std::vector<std::string> silent;
    } machines[] = {
        {serverOutput,
         {"WinNAT cleanup: Removed the helper's rules from table ip quillmere_nat.",
          "IP forwarding restore: Restored original net.ipv4.ip_forward value.",
          "Port reservation release: Gave back the reserved ports 51000"},
         {"Endpoint route cleanup: ", "DNS policy cleanup: "}},
        {clientOutput,
         {"WinNAT cleanup: ", "IP forwarding restore: ", "Endpoint route cleanup: Removed endpoint route 10.250.0.1/32",
          "DNS policy cleanup: Restored the resolver configuration"},
         {"Port reservation release: "}},
    };
    for (const auto& machine : machines) {
        std::size_t at = 0;
        for (const std::string& step : machine.steps) {
            const std::size_t found = machine.output.find(step, at);
            EXPECT_NE(found, std::string::npos) << step << " not logged in order:\n" << machine.output;
            if (found != std::string::npos) at = found;
        }
        for (const std::string& line : machine.silent) EXPECT_FALSE(contains(machine.output, line)) << machine.output;
    }
}

TEST_F(HelperServerNatAndDnsTest, DnsServersThatDoNotParseChangeNothing) {
    const std::string resolverFile = useClientResolverFile();
    const Helper helper = startTunnelHelper(client);
    EXPECT_EQ(ask(helper, kClientConfiguration), "INTERFACE_CONFIGURED");
    const std::string stateBefore = networkState();
    for (const char* request :
         {"SET_DNS utun0 10.8.0.300", "SET_DNS utun0 10.8.0.1 dns.example", "SET_DNS utun0 fd00::53", "SET_DNS utun0",
          "SET_DNS eth0 10.8.0.1", "SET_DNS utun0 10.8.0.1;reboot", "SET_DNS utun0 10.8.0.1/24"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(ask(helper, request), "DNS_SET_FAILED");
        EXPECT_EQ(Os::ResolverConfigFile::read(resolverFile), kOriginalResolverContent);
        EXPECT_EQ(networkState(), stateBefore);
    }
}

}  // namespace
}  // namespace QuillmereTest
