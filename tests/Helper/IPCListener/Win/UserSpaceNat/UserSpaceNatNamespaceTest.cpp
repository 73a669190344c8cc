// The real QuillmereHelper's user-space NAT in network namespaces: a client behind a WireGuard tunnel reaches
// an outside host with the server's public address, answers find their way back, strangers are filtered,
// a killed helper leaves traffic flowing and its rules to the next one, and the kernel NAT takes over when
// the user-space NAT cannot start.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <regex>

#include "Helper/IPCListener/Win/UserSpaceNatLab.h"

namespace QuillmereTest {
namespace {

// A server helper takes its NAT's rules and tunnels away as it ends: seconds on a loaded machine.
constexpr auto kStopLimit = std::chrono::seconds(30);
constexpr std::size_t kDownloadBytes = 50 * 1024 * 1024;

// On the outside host: answers every UDP datagram and every TCP connection with the address and port it
// came from; a TCP connection then gets the file named on the command line.
const std::string kOutsideServer = R"(
import socket, sys, threading
def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('192.0.2.2', 7000))
    while True:
        data, peer = s.recvfrom(2048)
        s.sendto(('%s:%d' % peer).encode(), peer)
threading.Thread(target=udp, daemon=True).start()
t = socket.socket()
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind(('192.0.2.2', 7001))
t.listen(4)
while True:
    c, peer = t.accept()
    c.sendall(('%s:%d\n' % peer).encode())
    with open(sys.argv[1], 'rb') as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            c.sendall(chunk)
    c.close()
)";

// On the client: one UDP exchange (prints what the outside host saw and that the answer arrived) and one
// TCP download (prints what the outside host saw and the SHA-256 of what followed).
const std::string kClientProbe = R"(
import hashlib, socket
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(5)
u.sendto(b'hello', ('192.0.2.2', 7000))
print('udp', u.recvfrom(2048)[0].decode(), u.getsockname()[1])
t = socket.create_connection(('192.0.2.2', 7001), timeout=20)
f = t.makefile('rb')
seen = f.readline().decode().strip()
h = hashlib.sha256()
while True:
    chunk = f.read(1 << 20)
    if not chunk:
        break
    h.update(chunk)
print('tcp', seen, h.hexdigest())
)";

// On a third host: datagrams to the server's public address at the port given.
const std::string kStrangerSender = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(3):
    s.sendto(b'unsolicited', ('192.0.2.1', int(sys.argv[1])))
)";

// On the outside host: greets every TCP connection on port 7002 and holds it until the other side closes.
const std::string kGreeter = R"(
import socketserver
class Greet(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.sendall(b'hi')
        while self.request.recv(64):
            pass
socketserver.ThreadingTCPServer.allow_reuse_address = True
socketserver.ThreadingTCPServer.request_queue_size = 512
socketserver.ThreadingTCPServer(('192.0.2.2', 7002), Greet).serve_forever()
)";

// Opens the number of connections given to the greeter and holds them; prints "held" once all are greeted.
const std::string kConnectionHolder = R"(
import socket, sys, time
held = []
for _ in range(int(sys.argv[1])):
    c = socket.create_connection(('192.0.2.2', 7002), timeout=5)
    c.recv(2)
    held.append(c)
print('held', flush=True)
time.sleep(600)
)";

// Opens the number of connections given one after another; prints how many were not greeted in time.
const std::string kConnectionCounter = R"(
import socket, sys
lost = 0
for _ in range(int(sys.argv[1])):
    try:
        c = socket.create_connection(('192.0.2.2', 7002), timeout=1)
        if c.recv(2) != b'hi':
            lost += 1
        c.close()
    except OSError:
        lost += 1
print('lost', lost)
)";

class UserSpaceNatNamespaceTest : public UserSpaceNatLab {
protected:
    bool clientReachesOutsideAtOnce() const {
        return run(client, {"ping", "-c", "2", "-W", "1", "192.0.2.2"}).succeeded();
    }
    // Counts, on the outside host, echo requests from the server's public address with an identifier in
    // the NAT's range.
    void watchOutside() {
        runOk(outside, {"nft",
                        "add table ip watch; add chain ip watch input { type filter hook input priority 0; }; "
                        "add rule ip watch input ip saddr 192.0.2.1 icmp type echo-request icmp id 30000-40000 "
                        "counter"});
    }
    bool outsideSawNatPings() const {
        return !contains(runOk(outside, {"nft", "list", "table", "ip", "watch"}), "packets 0 ");
    }
};

TEST_F(UserSpaceNatNamespaceTest, ClientTrafficLeavesWithThePublicAddressAndANatPortAndStrangersAreFiltered) {
    const std::string file = scratchDirectory() + "/download.bin";
    runOk(outside, {"python3", "-c", "import os, sys; open(sys.argv[1], 'wb').write(os.urandom(int(sys.argv[2])))",
                    file, std::to_string(kDownloadBytes)});
    const std::string expectedHash = runOk(outside, {"sha256sum", file}).substr(0, 64);
    start(outside, {"python3", "-c", kOutsideServer, file}, scratchDirectory() + "/outside.log");

    Helper serverHelper = startTunnelHelper(server);
    EXPECT_EQ(activateServer(serverHelper), "INTERFACE_CONFIGURED");
    EXPECT_TRUE(contains(helperLog(serverHelper), "Started the WinDivert NAT."));
    EXPECT_FALSE(contains(serverRuleset(), "masquerade"));
    watchOutside();
    startClient();

    ASSERT_TRUE(clientReachesOutside());
    EXPECT_TRUE(outsideSawNatPings());

    ASSERT_TRUE(waitUntil(
        [&] {
            return contains(run(outside, {"ss", "-ltn"}).output, "192.0.2.2:7001");
        },
        kTunnelLimit));
    const std::string probe = runOk(client, {"python3", "-c", kClientProbe});
    std::smatch udp, tcp;
    ASSERT_TRUE(std::regex_search(probe, udp, std::regex("udp 192\\.0\\.2\\.1:(\\d+) (\\d+)"))) << probe;
    ASSERT_TRUE(std::regex_search(probe, tcp, std::regex("tcp 192\\.0\\.2\\.1:(\\d+) ([0-9a-f]{64})"))) << probe;
    const int udpPort = std::stoi(udp[1]);
    const int tcpPort = std::stoi(tcp[1]);
    EXPECT_GE(udpPort, 30000);
    EXPECT_LE(udpPort, 40000);
    EXPECT_GE(tcpPort, 30000);
    EXPECT_LE(tcpPort, 40000);
    EXPECT_EQ(tcp[2], expectedHash);

    // A host the client never wrote to is turned away at the NAT port, and counted.
    runOk(stranger, {"python3", "-c", kStrangerSender, udp[1]});
    EXPECT_TRUE(stop(serverHelper.processId, kStopLimit));
    std::smatch carried;
    const std::string log = helperLog(serverHelper);
    ASSERT_TRUE(std::regex_search(log, carried, std::regex("filtered (\\d+) in, refused (\\d+) out\\."))) << log;
    EXPECT_GE(std::stoi(carried[1]), 3);
    EXPECT_FALSE(contains(serverRuleset(), "queue num"));
}

// The NAT's start says what it sets up as it goes: the tunnel's subnet, the two filters, the two handles, the
// threads and the traffic counter.
TEST_F(UserSpaceNatNamespaceTest, TheNatsStartLogsEachStepInItsOrder) {
    const Helper serverHelper = startTunnelHelper(server);
    ASSERT_EQ(activateServer(serverHelper), "INTERFACE_CONFIGURED");
    const std::string log = helperLog(serverHelper);
    const std::vector<std::string> steps{
        "[NATHandler::start] Starting NATHandler...",
        "[NATHandler::start] Starting NATManager GC thread...",
        "[NATHandler::start] VPN subnet base: 168296448, mask: 4294967040",
        "[NATHandler::start] VPN subnet start: 168296448, end: 168296703",
        "[NATHandler::start] VPN subnet start IP: 10.8.0.0, end IP: 10.8.0.255",
        "[NATHandler::start] WinDivert forward filter: (ip.SrcAddr >= 10.8.0.0 and ip.SrcAddr <= 10.8.0.255 and "
        "(ip.DstAddr < 10.8.0.0 or ip.DstAddr > 10.8.0.255))",
        "[NATHandler::start] WinDivert inbound filter: ip.DstAddr == 192.0.2.1 and (icmp or (udp and udp.DstPort >= "
        "30000 and udp.DstPort <= 40000) or (tcp and tcp.DstPort >= 30000 and tcp.DstPort <= 40000))",
        "[NATHandler::start] Opening WinDivert forward handle...",
        "[NATHandler::start] Opening WinDivert inbound handle...",
        "[NATHandler::start] Launching forward and inbound threads...",
        "[NATHandler::start] Initializing ServerTrafficMonitor...",
    };
    std::size_t previous = 0;
    for (const std::string& step : steps) {
        const std::size_t at = log.find(step + "\n", previous);
        ASSERT_NE(at, std::string::npos) << "missing, or before the step above it: " << step << "\n" << log;
        previous = at;
    }
}

TEST_F(UserSpaceNatNamespaceTest, NoClientPacketLeavesUntranslatedAndAKilledHelpersRulesGoWithTheNextStart) {
    // Counts, on the outside host, whatever arrives with a tunnel address as its source; each look starts the
    // count anew.
    runOk(outside,
          {"nft", "add table ip leak; add chain ip leak prerouting { type filter hook prerouting priority -400; }"});
    const std::string count =
        "flush chain ip leak prerouting; add rule ip leak prerouting ip saddr 10.8.0.0/16 counter";
    runOk(outside, {"nft", count});
    const auto leaked = [&] {
        const bool seen = !contains(runOk(outside, {"nft", "list", "table", "ip", "leak"}), "packets 0 ");
        runOk(outside, {"nft", count});
        return seen;
    };
    const auto flood = [&](int datagrams) {
        runOk(client, {"python3", "-c",
                       "import socket, sys\n"
                       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                       "for _ in range(int(sys.argv[1])):\n"
                       "    s.sendto(b'x' * 64, ('192.0.2.2', 9))\n",
                       std::to_string(datagrams)});
    };
    const Helper serverHelper = startTunnelHelper(server);
    EXPECT_EQ(activateServer(serverHelper), "INTERFACE_CONFIGURED");
    startClient();
    ASSERT_TRUE(clientReachesOutside());

    // GRE, which the NAT sends on as it is.
    runOk(client, {"python3", "-c",
                   "import socket\n"
                   "s = socket.socket(socket.AF_INET, socket.SOCK_RAW, 47)\n"
                   "for _ in range(5):\n"
                   "    s.sendto(b'untranslatable', ('192.0.2.2', 0))\n"});
    EXPECT_FALSE(leaked()) << "a protocol the NAT does not translate";

    // A helper that does not read: the queue overflows.
    ::kill(serverHelper.processId, SIGSTOP);
    flood(100000);
    ::kill(serverHelper.processId, SIGCONT);
    EXPECT_FALSE(leaked()) << "an overflowing queue";

    ::kill(serverHelper.processId, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !isAlive(serverHelper.processId); }, kTunnelLimit));
    ASSERT_TRUE(contains(serverRuleset(), "queue num 7101"));
    // The host's own traffic flows without a reader.
    EXPECT_TRUE(run(server, {"ping", "-c", "2", "-W", "1", "192.0.2.2"}).succeeded());
    EXPECT_FALSE(clientReachesOutsideAtOnce());

    // What a helper of an earlier version sampled the host's packets with.
    runOk(server, {"iptables", "-t", "mangle", "-N", "QUILLMERE_NAT_HOST"});
    runOk(server, {"iptables", "-t", "mangle", "-I", "OUTPUT", "-j", "QUILLMERE_NAT_HOST"});
    startHelper(server);
    EXPECT_FALSE(contains(serverRuleset(), "queue num")) << serverRuleset();
    EXPECT_FALSE(contains(serverRuleset(), "quillmere_usernat")) << serverRuleset();
    EXPECT_FALSE(contains(serverRuleset(), "QUILLMERE")) << serverRuleset();
}

TEST_F(UserSpaceNatNamespaceTest, TheHostsOwnConnectionsNeverGetAPortTheNatHolds) {
    // An ephemeral range that mostly lies in the NAT's, as it may on a host.
    runOk(server, {"sysctl", "-w", "net.ipv4.ip_local_port_range=29000 40000"});
    start(outside, {"python3", "-c", kGreeter}, scratchDirectory() + "/greeter.log");
    ASSERT_TRUE(waitUntil(
        [&] {
            return contains(run(outside, {"ss", "-ltn"}).output, "192.0.2.2:7002");
        },
        kTunnelLimit));
    const Helper serverHelper = startTunnelHelper(server);
    EXPECT_EQ(activateServer(serverHelper), "INTERFACE_CONFIGURED");
    EXPECT_TRUE(contains(runOk(server, {"sysctl", "-n", "net.ipv4.ip_local_reserved_ports"}), "30000-40000"));
    startClient();
    ASSERT_TRUE(clientReachesOutside());
    const std::string holderLog = scratchDirectory() + "/holder.log";
    start(client, {"python3", "-c", kConnectionHolder, "300"}, holderLog);
    ASSERT_TRUE(waitUntil([&] { return contains(run(client, {"cat", holderLog}).output, "held"); }, kTunnelLimit));

    EXPECT_EQ(runOk(server, {"python3", "-c", kConnectionCounter, "800"}), "lost 0\n");

    EXPECT_TRUE(stop(serverHelper.processId, kStopLimit));
    EXPECT_EQ(runOk(server, {"sysctl", "-n", "net.ipv4.ip_local_reserved_ports"}), "\n");
}

// The ports stay reserved after a kill, as nothing gives them back then; the next start does, and only the helper's.
TEST_F(UserSpaceNatNamespaceTest, TheNextStartGivesBackThePortsAKilledHelperReserved) {
    const auto reserved = [&] { return runOk(server, {"sysctl", "-n", "net.ipv4.ip_local_reserved_ports"}); };
    runOk(server, {"sysctl", "-qw", "net.ipv4.ip_local_reserved_ports=35000,50000"});
    const std::string stateDirectory = scratchDirectory() + "/state";
    const Helper killed = startTunnelHelper(server, stateDirectory);
    EXPECT_EQ(activateServer(killed), "INTERFACE_CONFIGURED");
    EXPECT_EQ(ask(killed, "RESERVE_UDP_PORT 51000"), "UDP_PORT_RESERVED");
    ASSERT_EQ(reserved(), "30000-40000,50000,51000\n");
    ::kill(killed.processId, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !isAlive(killed.processId); }, kTunnelLimit));
    ASSERT_EQ(reserved(), "30000-40000,50000,51000\n");

    const Helper next = startTunnelHelper(server, stateDirectory);
    EXPECT_EQ(reserved(), "35000,50000\n");
    EXPECT_EQ(activateServer(next), "INTERFACE_CONFIGURED");
    EXPECT_EQ(reserved(), "30000-40000,50000\n");
    EXPECT_TRUE(stop(next.processId, kStopLimit));
    EXPECT_EQ(reserved(), "35000,50000\n");
}

TEST_F(UserSpaceNatNamespaceTest, AHelperAfterAKilledOneConfiguresAServerTunnelAtOnceWithTheLeftoversGone) {
    const Helper killed = startTunnelHelper(server);
    EXPECT_EQ(activateServer(killed), "INTERFACE_CONFIGURED");
    ::kill(killed.processId, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !isAlive(killed.processId); }, kTunnelLimit));
    ASSERT_TRUE(contains(serverRuleset(), "queue num 7100"));

    // The first commands the new helper answers: its rules are not taken for the killed one's.
    const Helper next = startTunnelHelper(server);
    EXPECT_EQ(activateServer(next), "INTERFACE_CONFIGURED");
    EXPECT_TRUE(contains(serverRuleset(), "queue num 7100")) << serverRuleset();
    startClient();
    EXPECT_TRUE(clientReachesOutside());
}

TEST_F(UserSpaceNatNamespaceTest, TwoMembersServerTunnelsShareTheirNetworksAtOnceAndEachGoesAloneWithItsTunnel) {
    struct Case {
        const char* name;
        bool kernelNat;
    };
    for (const Case& testCase : {Case{"user-space NAT", false}, Case{"kernel NAT", true}}) {
        SCOPED_TRACE(testCase.name);
        const Helper serverHelper = startTunnelHelper(server);
        const auto configure = [&] {
            EXPECT_EQ(activateServer(serverHelper), "INTERFACE_CONFIGURED");
            EXPECT_EQ(activateSecondServer(serverHelper), "INTERFACE_CONFIGURED");
        };
        if (testCase.kernelNat) {
            withForwardQueueTaken(configure);
        } else {
            configure();
        }
        EXPECT_EQ(contains(serverRuleset(), "masquerade"), testCase.kernelNat) << serverRuleset();
        const Helper firstClient = startClient();
        const Helper otherClient = startSecondClient();
        EXPECT_TRUE(clientReachesOutside());
        EXPECT_TRUE(secondClientReachesOutside());

        EXPECT_EQ(ask(serverHelper, "REMOVE_INTERFACE utun0"), "OK");
        EXPECT_TRUE(secondClientReachesOutside());
        EXPECT_FALSE(contains(serverRuleset(), "10.8.0.")) << serverRuleset();

        for (const Helper* helper : {&otherClient, &firstClient, &serverHelper}) {
            EXPECT_TRUE(stop(helper->processId, kStopLimit));
        }
        EXPECT_FALSE(contains(serverRuleset(), "10.9.0.")) << serverRuleset();
    }
}

TEST_F(UserSpaceNatNamespaceTest, AnAdministratorsConnectionTrackingStillSeesALanHostsPacketsToTheSubnet) {
    const Helper serverHelper = startTunnelHelper(server);
    EXPECT_EQ(activateServer(serverHelper), "INTERFACE_CONFIGURED");
    startClient();
    ASSERT_TRUE(clientReachesOutside());
    runOk(server, {"nft",
                   "add table ip admin; add chain ip admin forward { type filter hook forward priority 0; }; "
                   "add rule ip admin forward ip daddr 10.8.0.0/24 ct state new counter"});
    // The stranger's default route is the server.
    run(stranger, {"ping", "-c", "2", "-W", "1", "10.8.0.2"});
    EXPECT_FALSE(contains(runOk(server, {"nft", "list", "table", "ip", "admin"}), "packets 0 "))
        << runOk(server, {"nft", "list", "table", "ip", "admin"});
    // The NAT's own answers still find their way.
    EXPECT_TRUE(clientReachesOutsideAtOnce());
    runOk(server, {"nft", "delete table ip admin"});
}

TEST_F(UserSpaceNatNamespaceTest, TheTunnelsOwnTrafficOnAPortInTheNatsRangePassesNoneOfItsRulesWhileClientsAreTranslated) {
    // As on a server whose default route leaves by the link its clients reach it on, with the default listen
    // port inside the NAT's range.
    const Helper serverHelper = startTunnelHelper(server);
    EXPECT_EQ(activateServer(serverHelper, 33535), "INTERFACE_CONFIGURED");
    watchOutside();
    startClient("192.0.2.1:33535");
    ASSERT_TRUE(clientReachesOutside()) << helperLog(serverHelper);
    EXPECT_TRUE(outsideSawNatPings());
    ASSERT_TRUE(run(client, {"ping", "-c", "100", "-i", "0.01", "-W", "1", "10.8.0.1"}).succeeded());

    // The packets each rule took, from the chain's listing with counters.
    const auto taken = [&](const std::string& table, const std::string& chain, const std::string& rule) {
        const std::string listing = runOk(server, {"iptables", "-t", table, "-S", chain, "-v"});
        std::smatch counted;
        EXPECT_TRUE(std::regex_search(listing, counted, std::regex(rule + " -c (\\d+) \\d+ -j"))) << listing;
        return counted.empty() ? -1 : std::stoi(counted[1]);
    };
    // Every datagram the tunnel receives meets its port first and leaves the NAT's chain at once; so does what
    // the tunnel carries to the server's own tunnel address.
    EXPECT_GE(taken("raw", "QUILLMERE_NAT_INBOUND", "--dport 33535"), 100);
    EXPECT_GE(taken("raw", "QUILLMERE_NAT_INBOUND", "-d 10.8.0.1/32"), 100);
    // None reaches the socket lookup or the queues.
    EXPECT_EQ(taken("raw", "QUILLMERE_NAT_INBOUND", "-m socket --nowildcard"), 0);
    EXPECT_EQ(taken("raw", "QUILLMERE_NAT_INBOUND", "-p udp -m udp --dport 30000:40000"), 0);
    // What the server sends, the tunnel's datagrams and their contents, passes no rule of the NAT's at all.
    EXPECT_FALSE(contains(serverRuleset(), "hook output")) << serverRuleset();
    // The client's traffic to the outside is still translated.
    EXPECT_TRUE(clientReachesOutsideAtOnce());

    // A server tunnel taken away takes its rules with it; the other's stay.
    EXPECT_EQ(activateSecondServer(serverHelper), "INTERFACE_CONFIGURED");
    EXPECT_EQ(ask(serverHelper, "REMOVE_INTERFACE utun0"), "OK");
    EXPECT_FALSE(contains(serverRuleset(), "33535")) << serverRuleset();
    EXPECT_FALSE(contains(serverRuleset(), "10.8.0.1 ")) << serverRuleset();
    EXPECT_TRUE(contains(serverRuleset(), "udp dport 51821")) << serverRuleset();
    EXPECT_TRUE(contains(serverRuleset(), "ip daddr 10.9.0.1 ")) << serverRuleset();
}

TEST_F(UserSpaceNatNamespaceTest, WhenTheUserSpaceNatCannotStartTheKernelNatTakesOverWithTheReasonLogged) {
    const Helper serverHelper = startTunnelHelper(server);
    withForwardQueueTaken([&] { EXPECT_EQ(activateServer(serverHelper), "INTERFACE_CONFIGURED"); });
    EXPECT_TRUE(contains(serverRuleset(), "masquerade"));
    EXPECT_FALSE(contains(serverRuleset(), "queue num"));
    EXPECT_TRUE(contains(helperLog(serverHelper),
                         "Failed to start the WinDivert NAT: WinDivert (NAT) could not start: Device or resource busy "
                         "(error 16)"))
        << helperLog(serverHelper);
    EXPECT_TRUE(contains(helperLog(serverHelper), "WinDivertOpen(FORWARD) failed: Device or resource busy (error 16)"));
    startClient();
    EXPECT_TRUE(clientReachesOutside());
}

}  // namespace
}  // namespace QuillmereTest
