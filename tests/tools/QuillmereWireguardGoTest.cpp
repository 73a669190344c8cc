/*
 * Tests a userspace WireGuard program as a real process in network namespaces, talking to it over
 * its UAPI Unix socket. The usual path is to create and link namespaces, start an instance and
 * wait for its socket, configure keys and one peer through that socket, and then bring the
 * interface up before pinging or asking for STUN. STUN is an additional UAPI operation answered by
 * a local turnserver, so the reported endpoint can be compared with the one a peer sees. The last
 * tests cover how an instance ends and which arguments it refuses.
 */
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "NetworkNamespaceFixture.h"

namespace QuillmereTest {
namespace {

constexpr auto kUapiReplyLimit = std::chrono::seconds(10);
constexpr auto kInstanceStartLimit = std::chrono::seconds(10);
constexpr auto kStunServerStartLimit = std::chrono::seconds(10);
// Instances can share this port because each host has a network namespace of its own.
constexpr int kListenPort = 51820;
constexpr const char* kInterface = "utun0";

struct KeyPair {
    std::string privateHex;
    std::string privateBase64;
    std::string publicHex;
    std::string publicBase64;
};

KeyPair makeKeyPair() {
    unsigned char publicKey[crypto_box_PUBLICKEYBYTES];
    unsigned char privateKey[crypto_box_SECRETKEYBYTES];
    crypto_box_keypair(publicKey, privateKey);
    // WireGuard stores private keys clamped and reads them back so.
    privateKey[0] &= 248;
    // Clears the top bit and sets the one below: 0xFF becomes 0x7F, 0x00 becomes 0x40. The public
    // key made before still matches, because X25519 clamps the scalar in the same way when it is
    // used.
    privateKey[31] = (privateKey[31] & 127) | 64;
    auto hex = [](const unsigned char* key) {
        // Two digits for each byte plus the terminator, 65 characters for a 32-byte key. Private
        // and public keys have the same length, so one size serves both.
        char text[2 * crypto_box_PUBLICKEYBYTES + 1];
        return std::string(sodium_bin2hex(text, sizeof text, key, crypto_box_PUBLICKEYBYTES));
    };
    auto base64 = [](const unsigned char* key) {
        char text[sodium_base64_ENCODED_LEN(crypto_box_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
        return std::string(
            sodium_bin2base64(text, sizeof text, key, crypto_box_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL));
    };
    return {hex(privateKey), base64(privateKey), hex(publicKey), base64(publicKey)};
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search resumes behind each hit, so hits do not overlap: three newlines in a row count as
    // one "\n\n". The part must not be empty, or the search would not advance.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The socket file is there from bind() on; only a connection shows that the instance listens.
bool acceptsConnections(const std::string& socketPath) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct was zeroed and its last byte is left alone, so the path stays terminated. On
    // Linux sun_path has 108 bytes, which limits the path to 107 characters.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Sends one or more UAPI operations on one connection and reads until every reply has ended with
// its empty line, the instance closes the connection, or the limit passes.
std::string uapiExchange(const std::string& socketPath, const std::string& request, std::size_t replies = 1) {
    // A failed socket, connect or send gives an empty string, the same as an instance that closes
    // without a reply. Tests that expect an empty reply first have to show that the socket
    // answers.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        const auto deadline = std::chrono::steady_clock::now() + kUapiReplyLimit;
        // Counts in everything received so far, not in the latest chunk, because the two newlines
        // may arrive in separate reads.
        while (countOf(reply, "\n\n") < replies) {
            // The time left is worked out anew each round, so a reply that trickles in cannot
            // stretch the exchange past its one deadline.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd readable{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
            char chunk[4096];
            ssize_t got = ::read(fd, chunk, sizeof chunk);
            // Zero means the instance closed the connection; whatever arrived before that is still
            // returned.
            if (got <= 0) break;
            reply.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return reply;
}

std::string valueOf(const std::string& reply, const std::string& key) {
    std::smatch match;
    // The key must start a line, so a longer name that merely ends in it does not match. The first
    // hit wins, which with several peers is the first peer's value. A missing key and an empty
    // value both come back as an empty string.
    if (!std::regex_search(reply, match, std::regex("(^|\n)" + key + "=([^\n]*)"))) return {};
    return match[2];
}

class QuillmereWireguardGoTest : public NetworkNamespaceFixture {
protected:
    void SetUp() override {
        NetworkNamespaceFixture::SetUp();
        // A skip or fatal failure in the base only leaves the base's own function, so it has to be
        // checked here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        // sodium_init returns 1 when the library is already initialised, for instance by an
        // earlier test; only a negative value is a failure.
        ASSERT_GE(sodium_init(), 0);
    }

    // Starts a WireGuard process in the foreground and waits for its UAPI socket.
    pid_t startInstance(const std::string& host, std::vector<std::string> program = {QUILLMERE_WIREGUARD_GO_PATH}) {
        std::vector<std::string> argv{"env", "LOG_LEVEL=verbose"};
        argv.insert(argv.end(), program.begin(), program.end());
        // The interface name comes last, after the program's own options: {"wireguard-go", "-f"}
        // runs as "wireguard-go -f utun0".
        argv.push_back(kInterface);
        pid_t pid = start(host, argv, scratchDirectory() + "/" + host + "-wireguard.log");
        // A fatal assertion cannot be used in a function that returns a value. The pid is
        // therefore returned even when the socket never answers, and the test goes on with a
        // recorded failure.
        EXPECT_TRUE(waitUntil([&] { return acceptsConnections(socketPath(host)); }, kInstanceStartLimit))
            << "no UAPI socket for " << host;
        return pid;
    }

    std::string socketPath(const std::string& host) const {
        return wireguardDirectory(host) + "/" + kInterface + ".sock";
    }

    std::string uapi(const std::string& host, const std::string& request, std::size_t replies = 1) const {
        return uapiExchange(socketPath(host), request, replies);
    }

    void configure(const std::string& host, const KeyPair& own, const KeyPair& peer, const std::string& peerAddress,
                   const std::string& peerEndpoint = {}) {
        // Order matters: UAPI applies allowed_ip and endpoint to the peer named by the last
        // public_key line, so the device's own settings come first and the optional endpoint is
        // appended at the end.
        std::string request = "set=1\nprivate_key=" + own.privateHex + "\nlisten_port=" + std::to_string(kListenPort) +
                              "\npublic_key=" + peer.publicHex + "\nallowed_ip=" + peerAddress + "/32\n";
        if (!peerEndpoint.empty()) request += "endpoint=" + peerEndpoint + "\n";
        // The added newline makes the empty line that ends the operation. A failed assertion
        // leaves only this helper, not the calling test.
        ASSERT_EQ(uapi(host, request + "\n"), "errno=0\n\n");
    }

    void bringUp(const std::string& host, const std::string& tunnelAddress) {
        runOk(host, {"ip", "addr", "add", tunnelAddress, "dev", kInterface});
        runOk(host, {"ip", "link", "set", kInterface, "up"});
    }

    std::string writeScratchFile(const std::string& name, const std::string& content) {
        std::string path = scratchDirectory() + "/" + name;
        // The temporary stream is closed at the end of this statement, so the content is written
        // out before another program opens the path.
        std::ofstream(path) << content;
        return path;
    }

    // coturn, answering STUN Binding requests only, on address:3478.
    void startStunServer(const std::string& host, const std::string& address) {
        start(host,
              {"turnserver", "-n", "--no-cli", "--no-auth", "--stun-only", "--no-tls", "--no-dtls", "-L", address, "-p",
               "3478", "--log-file", "stdout", "--pidfile", scratchDirectory() + "/" + host + "-turnserver.pid"},
              scratchDirectory() + "/" + host + "-turnserver.log");
        ASSERT_TRUE(waitUntil(
            [&] {
                // With -H there is no header line, so any output means that a UDP socket is bound
                // to port 3478.
                return !run(host, {"ss", "-Hlun", "sport = :3478"}).output.empty();
            },
            kStunServerStartLimit));
    }

    static std::string stunRequest(const std::string& server, int timeoutMs) {
        return "stun=1\nendpoint=" + server + "\ntimeout_ms=" + std::to_string(timeoutMs) + "\n\n";
    }
};

TEST_F(QuillmereWireguardGoTest, StandardUapiAndWgToolsDriveAHandshakeBetweenTwoHosts) {
    auto a = addNamespace();
    auto b = addNamespace();
    connect(a, "veth-a", "10.250.1.1/24", b, "veth-b", "10.250.1.2/24");
    startInstance(a);
    startInstance(b);
    auto keysA = makeKeyPair();
    auto keysB = makeKeyPair();

    // Host a is set up with the standard tool, host b with raw UAPI text.
    auto keyFile = writeScratchFile("a.key", keysA.privateBase64 + "\n");
    runOk(a, {"wg", "set", kInterface, "listen-port", std::to_string(kListenPort), "private-key", keyFile, "peer",
              keysB.publicBase64, "allowed-ips", "10.99.0.2/32", "endpoint", "10.250.1.2:51820"});
    // Host b is given no endpoint for a. It has to learn it from a's authenticated packets, which
    // the last check of this test reads back.
    configure(b, keysB, keysA, "10.99.0.1");
    // -22 is EINVAL negated. The handshake further down also shows that the refused key left b's
    // working configuration in place.
    EXPECT_EQ(uapi(b, "set=1\nprivate_key=not-hex\n\n"), "errno=-22\n\n");

    auto shown = runOk(a, {"wg", "show", kInterface});
    EXPECT_NE(shown.find("listening port: 51820"), std::string::npos) << shown;
    EXPECT_NE(shown.find(keysB.publicBase64), std::string::npos) << shown;
    auto got = uapi(a, "get=1\n\n");
    EXPECT_EQ(valueOf(got, "private_key"), keysA.privateHex);
    EXPECT_EQ(valueOf(got, "listen_port"), "51820");
    EXPECT_EQ(valueOf(got, "public_key"), keysB.publicHex);
    EXPECT_EQ(valueOf(got, "errno"), "0");

    bringUp(a, "10.99.0.1/24");
    bringUp(b, "10.99.0.2/24");
    // WireGuard shakes hands only when there is something to send, so this ping starts the
    // handshake checked next.
    runOk(a, {"ping", "-c", "1", "-W", "5", "10.99.0.2"});
    EXPECT_NE(valueOf(uapi(b, "get=1\n\n"), "last_handshake_time_sec"), "0");
    EXPECT_EQ(valueOf(uapi(b, "get=1\n\n"), "endpoint"), "10.250.1.1:51820");
}

TEST_F(QuillmereWireguardGoTest, StunThroughTheTunnelSocketAnswersTheNatMappingAndWireguardGoesOn) {
    auto client = addNamespace();
    auto router = addNamespace();
    auto internet = addNamespace();
    connect(client, "lan0", "10.250.2.2/24", router, "lan1", "10.250.2.1/24");
    connect(router, "wan0", "198.51.100.1/24", internet, "wan1", "198.51.100.2/24");
    runOk(client, {"ip", "route", "add", "default", "via", "10.250.2.1"});
    runOk(router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    auto rules = writeScratchFile("router.nft",
                                  "table ip router {\n"
                                  "  chain postrouting { type nat hook postrouting priority srcnat; "
                                  "oifname \"wan0\" masquerade; }\n"
                                  "  chain forward { type filter hook forward priority filter; "
                                  "iifname \"wan0\" ct state established,related accept; iifname \"wan0\" drop; }\n"
                                  "}\n");
    runOk(router, {"nft", "-f", rules});
    startStunServer(internet, "198.51.100.2");

    startInstance(client);
    startInstance(internet);
    auto clientKeys = makeKeyPair();
    auto serverKeys = makeKeyPair();
    configure(client, clientKeys, serverKeys, "10.99.0.2", "198.51.100.2:51820");
    configure(internet, serverKeys, clientKeys, "10.99.0.1");
    bringUp(client, "10.99.0.1/24");
    bringUp(internet, "10.99.0.2/24");

    auto reply = uapi(client, stunRequest("198.51.100.2:3478", 1500));
    std::smatch mapped;
    // The port is captured, not fixed, because the router may choose one other than 51820 for the
    // mapping.
    ASSERT_TRUE(std::regex_match(reply, mapped, std::regex("endpoint=198\\.51\\.100\\.1:([0-9]+)\nerrno=0\n\n")))
        << reply;

    // The mapping is the one the peer behind the NAT sees for the tunnel's traffic.
    runOk(client, {"ping", "-c", "1", "-W", "5", "10.99.0.2"});
    EXPECT_EQ(valueOf(uapi(internet, "get=1\n\n"), "endpoint"), "198.51.100.1:" + mapped[1].str());
    EXPECT_EQ(valueOf(uapi(client, "get=1\n\n"), "listen_port"), std::to_string(kListenPort));
    // The whole reply is compared, port included, so the mapping must have survived the tunnel
    // traffic in between. The ping after it shows that the tunnel still carries traffic after a
    // second STUN exchange.
    EXPECT_EQ(uapi(client, stunRequest("198.51.100.2:3478", 1500)), reply);
    runOk(client, {"ping", "-c", "1", "-W", "5", "10.99.0.2"});
}

TEST_F(QuillmereWireguardGoTest, StunRetransmitsWhenTheFirstRequestIsLost) {
    auto a = addNamespace();
    auto b = addNamespace();
    connect(a, "veth-a", "10.250.6.1/24", b, "veth-b", "10.250.6.2/24");
    // The counter yields 0, 1, 0, 1 for successive packets to port 3478 and 0 is dropped: the
    // first request is lost and the second gets through.
    auto rules = writeScratchFile("lossy.nft",
                                  "table ip lossy {\n"
                                  "  chain input { type filter hook input priority filter; "
                                  "udp dport 3478 numgen inc mod 2 0 drop; }\n"
                                  "}\n");
    runOk(b, {"nft", "-f", rules});
    startStunServer(b, "10.250.6.2");
    startInstance(a);
    configure(a, makeKeyPair(), makeKeyPair(), "10.99.0.2");
    bringUp(a, "10.99.0.1/24");

    // No address translation lies between the hosts, so the answer names a's own address and its
    // WireGuard port, which shows that the request left through the tunnel's socket.
    EXPECT_EQ(uapi(a, stunRequest("10.250.6.2:3478", 1500)), "endpoint=10.250.6.1:51820\nerrno=0\n\n");
}

TEST_F(QuillmereWireguardGoTest, StunWithoutAnsweringServerEndsAtItsTimeLimit) {
    constexpr int kTimeoutMs = 400;
    auto a = addNamespace();
    auto b = addNamespace();
    connect(a, "veth-a", "10.250.3.1/24", b, "veth-b", "10.250.3.2/24");
    startInstance(a);
    auto keys = makeKeyPair();
    configure(a, keys, makeKeyPair(), "10.99.0.2");

    bringUp(a, "10.99.0.1/24");
    const auto asked = std::chrono::steady_clock::now();
    // Host b is reachable but runs no STUN server. -110 is ETIMEDOUT negated, and the elapsed time
    // checked next rules out an early end. The -101 further down is ENETUNREACH.
    EXPECT_EQ(uapi(a, stunRequest("10.250.3.2:3478", kTimeoutMs)), "errno=-110\n\n");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(kTimeoutMs));

    // Without a route to the server the send fails at once.
    EXPECT_EQ(uapi(a, stunRequest("192.0.2.1:3478", kTimeoutMs)), "errno=-101\n\n");
}

TEST_F(QuillmereWireguardGoTest, MalformedStunRequestsAreRefusedAndTheConnectionStaysUsable) {
    auto a = addNamespace();
    startInstance(a);
    // In order: no endpoint, a host name without a time limit, a limit of zero, a limit of ten
    // minutes, a key that belongs to another operation, and a line without "=".
    const char* requests[] = {
        "stun=1\ntimeout_ms=100\n\n",
        "stun=1\nendpoint=stun.example.org:3478\n\n",
        "stun=1\nendpoint=10.250.4.2:3478\ntimeout_ms=0\n\n",
        "stun=1\nendpoint=10.250.4.2:3478\ntimeout_ms=600000\n\n",
        "stun=1\nendpoint=10.250.4.2:3478\nprivate_key=00\n\n",
        "stun=1\nendpoint\n\n",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        // Both operations travel in one send, and the get is answered only if the connection
        // outlives the refusal; hence two replies are awaited.
        auto reply = uapi(a, std::string(request) + "get=1\n\n", 2);
        // Searching backwards from position 0 can only match at the start, so this checks that the
        // refusal comes first. The single errno=0 counted next belongs to the get.
        EXPECT_EQ(reply.rfind("errno=-22\n\n", 0), 0u) << reply;
        EXPECT_EQ(countOf(reply, "errno=0\n\n"), 1u) << reply;
    }
}

TEST_F(QuillmereWireguardGoTest, StockWireguardGoClosesTheConnectionOnStunWithoutAnswer) {
    auto a = addNamespace();
    startInstance(a, {"wireguard-go", "-f"});
    // Shows that the socket answers ordinary operations, so the empty reply below comes from the
    // stun request and not from an unreachable instance.
    EXPECT_EQ(valueOf(uapi(a, "get=1\n\n"), "errno"), "0");
    EXPECT_EQ(uapi(a, stunRequest("10.250.5.2:3478", 100)), "");
}

enum class Ending { Terminated, Interrupted, InterfaceDeleted, SocketRemoved };

class QuillmereWireguardGoEndingTest : public QuillmereWireguardGoTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(QuillmereWireguardGoEndingTest, InstanceExitsCleanlyAndLeavesNothingBehind) {
    auto a = addNamespace();
    pid_t pid = startInstance(a);
    // Answering means it watches its socket: one removed before that ends the start as failed, not cleanly.
    ASSERT_EQ(valueOf(uapi(a, "get=1\n\n"), "errno"), "0");
    switch (GetParam()) {
        case Ending::Terminated:
            ::kill(pid, SIGTERM);
            break;
        case Ending::Interrupted:
            ::kill(pid, SIGINT);
            break;
        case Ending::InterfaceDeleted:
            runOk(a, {"ip", "link", "del", kInterface});
            break;
        case Ending::SocketRemoved:
            ::unlink(socketPath(a).c_str());
            break;
    }
    // Starts zeroed because waitid with WNOHANG also returns 0 while the child is still running;
    // only si_pid equal to pid means that it has ended.
    siginfo_t ended{};
    // WNOWAIT leaves the child to the fixture, which reaps it.
    ASSERT_TRUE(
        waitUntil([&] { return ::waitid(P_PID, pid, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid; },
                  std::chrono::seconds(5)));
    // A process killed by a signal would report CLD_KILLED, so for SIGTERM and SIGINT this proves
    // that the program handled the signal and exited by itself.
    EXPECT_EQ(ended.si_code, CLD_EXITED);
    EXPECT_EQ(ended.si_status, 0);
    EXPECT_TRUE(stop(pid));
    EXPECT_NE(::access(socketPath(a).c_str(), F_OK), 0);
    EXPECT_FALSE(run(a, {"ip", "link", "show", kInterface}).succeeded());
}

// GoogleTest builds the test names from these, so they must be unique and made of letters, digits
// or underscores.
std::string endingName(const ::testing::TestParamInfo<Ending>& info) {
    switch (info.param) {
        case Ending::Terminated:
            return "Terminated";
        case Ending::Interrupted:
            return "Interrupted";
        case Ending::InterfaceDeleted:
            return "InterfaceDeleted";
        case Ending::SocketRemoved:
            return "SocketRemoved";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Endings, QuillmereWireguardGoEndingTest,
                         ::testing::Values(Ending::Terminated, Ending::Interrupted, Ending::InterfaceDeleted,
                                           Ending::SocketRemoved),
                         endingName);

// The name becomes part of the UAPI socket's path; these never reach the TUN device or the socket.
TEST(QuillmereWireguardGoArgumentsTest, RefusesAnythingButOneUsableInterfaceName) {
    // The long name has 17 characters, while Linux allows 15 for an interface. The others are no
    // name, two names, an option before the name, a path, an empty name and a name with a space.
    const std::vector<std::vector<std::string>> argumentLists = {
        {}, {"utun0", "utun1"}, {"-f", "utun0"}, {"../../tmp/x"}, {""}, {"utun0123456789012"}, {"utun 0"},
    };
    for (const auto& arguments : argumentLists) {
        std::vector<std::string> argv{QUILLMERE_WIREGUARD_GO_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto result = Os::CommandRunner::run(argv);
        SCOPED_TRACE(result.output);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.output.find("usage:"), std::string::npos);
    }
}

}  // namespace
}  // namespace QuillmereTest
