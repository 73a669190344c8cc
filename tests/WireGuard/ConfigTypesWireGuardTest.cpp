// The .conf and UAPI texts against a real userspace WireGuard (wireguard-go) and the wg tools,
// each interface in a network namespace of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "KeyPair.h"
#include "NetworkNamespaceFixture.h"
#include "WireGuard/ConfigTypes.h"

namespace ConfigTypes {
namespace {

// Names the device, its UAPI socket and the .conf file. Each test can use the same name because
// every interface lives in its own namespace.
constexpr const char* kInterface = "wgt0";
// Bounds a reply that never brings its closing empty line. The size is checked before each read,
// so the result can exceed the limit by less than one buffer.
constexpr std::size_t kMaxUapiReplyBytes = 1024 * 1024;
// Applies to each wait for data, not to the exchange as a whole.
constexpr int kUapiTimeoutMs = 5000;

// Whether the UAPI socket takes a connection: its file exists from the bind, a moment before it listens.
bool acceptsConnections(const std::string& socketPath) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds. The structure starts zeroed, so the path
    // stays terminated.
    socketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// One request on the interface's UAPI socket; the reply ends with an empty line.
std::string uapiExchange(const std::string& socketPath, const std::string& request) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Failure to open, connect or send gives an empty reply, which no test takes for success.
    // After a timeout the caller gets what had arrived so far.
    if (fd < 0) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
    std::string reply;
    // MSG_NOSIGNAL turns a connection closed by the other side into an error; without it SIGPIPE
    // would end the test process. A request sent only in part counts as failed.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        pollfd readable{fd, POLLIN, 0};
        // The end marker is searched for in the whole reply, so it is found even when its two
        // newlines arrive in separate reads.
        while (reply.find("\n\n") == std::string::npos && reply.size() < kMaxUapiReplyBytes &&
               ::poll(&readable, 1, kUapiTimeoutMs) == 1) {
            ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
            // Zero means the other side closed the connection and a negative count is an error;
            // either way the loop ends.
            if (count <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(count));
        }
    }
    ::close(fd);
    return reply;
}

// Ends each line with a newline. Callers put set=1 in front and add one more newline, which forms
// the empty line that closes a request.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// wg and wireguard-go list peers and allowed IPs in an order of their own.
std::vector<PeerConfig> sortedPeers(std::vector<PeerConfig> peers) {
    // Both sides of a comparison go through this function, so only content counts. The peers come
    // by value, and the caller's list keeps its order.
    for (auto& peer : peers) std::sort(peer.allowedIps.begin(), peer.allowedIps.end());
    std::sort(peers.begin(), peers.end(),
              [](const PeerConfig& a, const PeerConfig& b) { return a.publicKey < b.publicKey; });
    return peers;
}

// Fields not passed keep their defaults, among them a keepalive of 25 seconds.
PeerConfig makePeer(const KeyBytes& publicKey, const std::string& endpoint, std::vector<std::string> allowedIps) {
    PeerConfig peer;
    peer.publicKey = publicKey;
    peer.endpoint = endpoint;
    peer.allowedIps = std::move(allowedIps);
    return peer;
}

// Runs one wireguard-go process per namespace and keeps logs and configuration files in the
// scratch directory.
class ConfigTypesWireGuardTest : public QuillmereTest::NetworkNamespaceFixture {
protected:
    std::string startWireGuard(const std::string& ns) {
        // The -f option keeps wireguard-go in the foreground, so it remains the process that was
        // started here and does not detach.
        start(ns, {"wireguard-go", "-f", kInterface}, scratchDirectory() + "/" + ns + "-wireguard-go.log");
        std::string socket = wireguardDirectory(ns) + "/" + kInterface + ".sock";
        // The device can be configured only once its socket listens, so this waits up to ten
        // seconds for a successful connection. A timeout is recorded, but the path is still
        // returned.
        EXPECT_TRUE(QuillmereTest::waitUntil([&] { return acceptsConnections(socket); }, std::chrono::seconds(10)))
            << "no UAPI socket listening at " << socket;
        return socket;
    }

    std::string writeFile(const std::string& name, const std::string& text) const {
        std::string path = scratchDirectory() + "/" + name;
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before a command reads the path.
        std::ofstream(path) << text;
        return path;
    }
};

// The record is saved as a .conf file, reduced by wg-quick, loaded by wg, shown by wg and parsed
// again, and the result is compared with the start.
TEST_F(ConfigTypesWireGuardTest, ConfTextIsAcceptedByWgQuickAndWgSetconf) {
    auto ns = addNamespace();
    startWireGuard(ns);

    TunnelConfig config;
    config.isServer = true;
    config.interface.privateKey = generatePrivateKey();
    config.interface.address = "100.87.0.1/16";
    config.interface.listenPort = 43210;
    config.interface.dns = {"1.1.1.1", "1.0.0.1"};
    config.interface.mtu = 1380;
    auto first = makePeer(generateKeyPair().publicKey, "192.0.2.10:51820", {"100.87.0.2/32", "fd00:87::2/128"});
    first.presharedKey = generatePrivateKey();
    auto second = makePeer(generateKeyPair().publicKey, "[fd00::10]:51821", {"100.87.0.3/32"});
    second.persistentKeepalive = 15;
    config.peers = {first, second};

    // wg-quick takes the interface name from the file name, so it has to be a valid interface name
    // followed by .conf.
    std::string confPath = scratchDirectory() + "/" + kInterface + ".conf";
    ASSERT_TRUE(config.saveToFile(confPath));
    // Address, DNS and MTU are wg-quick settings that wg setconf would reject; strip removes them.
    // For the same reason they are not compared below.
    auto stripped = run(ns, {"wg-quick", "strip", confPath});
    ASSERT_TRUE(stripped.succeeded()) << stripped.output;
    runOk(ns, {"wg", "setconf", kInterface, writeFile("stripped.conf", stripped.output)});

    std::string shown = runOk(ns, {"wg", "showconf", kInterface});
    TunnelConfig readBack;
    std::istringstream input(shown);
    readBack.loadFromStream(input);
    // WireGuard keeps private keys clamped; the same key is the one that gives the same public key.
    EXPECT_EQ(derivePublicKey(readBack.interface.privateKey), derivePublicKey(config.interface.privateKey)) << shown;
    EXPECT_EQ(readBack.interface.listenPort, config.interface.listenPort) << shown;
    EXPECT_EQ(sortedPeers(readBack.peers), sortedPeers(config.peers)) << shown;
}

// Two namespaces joined by a veth pair each run a WireGuard device configured through
// toUapiString. A ping crosses the tunnel, then the first device's state is read back through
// parseUapiConfig.
TEST_F(ConfigTypesWireGuardTest, UapiTextBringsUpATunnelAndTheReplyParsesBack) {
    auto a = addNamespace();
    auto b = addNamespace();
    connect(a, "veth-a", "10.250.7.1/24", b, "veth-b", "10.250.7.2/24");
    const std::string sockets[] = {startWireGuard(a), startWireGuard(b)};

    const KeyPair keys[] = {generateKeyPair(), generateKeyPair()};
    const KeyBytes presharedKey = generatePrivateKey();
    const std::string underlay[] = {"10.250.7.1", "10.250.7.2"};
    const std::string tunnel[] = {"10.77.0.1", "10.77.0.2"};
    const std::string namespaces[] = {a, b};
    TunnelConfig configs[2];
    for (int side = 0; side < 2; ++side) {
        int other = 1 - side;
        configs[side].isServer = true;
        configs[side].interface.privateKey = keys[side].privateKey;
        configs[side].interface.listenPort = 51820 + side;
        auto peer = makePeer(keys[other].publicKey, underlay[other] + ":" + std::to_string(51820 + other),
                             {tunnel[other] + "/32"});
        // Both ends need the same preshared key, or the handshake fails and the ping gets no
        // answer.
        peer.presharedKey = presharedKey;
        configs[side].peers = {peer};

        std::string reply = uapiExchange(sockets[side], "set=1\n" + joinLines(configs[side].toUapiString()) + "\n");
        ASSERT_EQ(reply, "errno=0\n\n");
        // The UAPI text has no line for the interface address, so ip sets it. The /24 also
        // provides the route to the other end.
        runOk(namespaces[side], {"ip", "addr", "add", tunnel[side] + "/24", "dev", kInterface});
        runOk(namespaces[side], {"ip", "link", "set", kInterface, "up"});
    }
    // The ping forces a handshake and moves data, which the nonzero counters and handshake time
    // checked at the end depend on.
    runOk(a, {"ping", "-c", "3", "-i", "0.2", "-W", "2", tunnel[1]});

    std::string reply = uapiExchange(sockets[0], "get=1\n\n");
    ASSERT_NE(reply.find("errno=0\n\n"), std::string::npos) << reply;
    auto running = parseUapiConfig(reply);
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->isServer);
    // The device may hold the private key in clamped form, so the public keys are compared
    // instead.
    EXPECT_EQ(derivePublicKey(running->interface.privateKey), keys[0].publicKey);
    EXPECT_EQ(running->interface.listenPort, 51820);
    ASSERT_EQ(running->peers.size(), 1u) << reply;
    const auto& peer = running->peers[0];
    const auto& expected = configs[0].peers[0];
    EXPECT_EQ(peer.publicKey, expected.publicKey);
    EXPECT_EQ(peer.presharedKey, expected.presharedKey);
    // WireGuard updates an endpoint from the packets it receives. The other side sends from its
    // listen port, so the value stays as configured.
    EXPECT_EQ(peer.endpoint, expected.endpoint);
    EXPECT_EQ(peer.allowedIps, expected.allowedIps);
    EXPECT_EQ(peer.persistentKeepalive, expected.persistentKeepalive);
    EXPECT_GT(peer.rxBytes.value_or(0), 0u);
    EXPECT_GT(peer.txBytes.value_or(0), 0u);
    EXPECT_GT(peer.lastHandshakeTimeSec.value_or(0), 0u);
}

// A key of 31 bytes is written as 62 hex digits without complaint by toUapiString, and it is the
// device that refuses it.
TEST_F(ConfigTypesWireGuardTest, UapiRefusesAMalformedLineWithAnErrno) {
    auto ns = addNamespace();
    auto socket = startWireGuard(ns);
    TunnelConfig config;
    config.interface.privateKey = generatePrivateKey();
    config.peers = {makePeer(KeyBytes(31, 0x01), "192.0.2.1:1", {"10.0.0.2/32"})};
    std::string reply = uapiExchange(socket, "set=1\n" + joinLines(config.toUapiString()) + "\n");
    EXPECT_NE(reply, "errno=0\n\n");
    // Searching backwards from position 0 matches only at the start, so the reply must begin with
    // errno=. The exact number is left open.
    EXPECT_EQ(reply.rfind("errno=", 0), 0u) << reply;
}

}  // namespace
}  // namespace ConfigTypes
