/*
 * Builds the network in which the user-space NAT is tried with real helpers, and offers the steps
 * the tests are put together from. SetUp lays out five namespaces and their links. A test then
 * starts a helper on the server, activates its tunnel, starts a client whose keys and addresses
 * match, and pings the outside host through the tunnel. The steps share the namespace names and
 * key pairs held by the fixture, so the literal addresses, ports and interface names here have to
 * agree with each other.
 */
#include "UserSpaceNatLab.h"

#include "Os/PacketQueue.h"

namespace QuillmereTest {
namespace {

constexpr const char* kServerConfiguration = "CONFIGURE_INTERFACE utun0 10.8.0.1/24 10.8.0.0/24";

}  // namespace

void UserSpaceNatLab::SetUp() {
    HelperTunnelFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before any namespace is added.
    if (IsSkipped() || HasFatalFailure()) return;
    client = addNamespace();
    server = addNamespace();
    outside = addNamespace();
    stranger = addNamespace();
    secondClient = addNamespace();
    connect(client, "eth0", "10.250.0.2/24", server, "eth0", "10.250.0.1/24");
    connect(secondClient, "eth0", "10.251.0.2/24", server, "eth1", "10.251.0.1/24");
    runOk(secondClient, {"ip", "route", "add", "default", "via", "10.251.0.1"});
    connect(server, "wan0", "192.0.2.1/24", outside, "wan1", "192.0.2.2/24");
    connect(server, "wan2", "198.51.100.1/24", stranger, "eth0", "198.51.100.2/24");
    runOk(client, {"ip", "route", "add", "default", "via", "10.250.0.1"});
    // The public address is the one of the server's default-route interface.
    runOk(server, {"ip", "route", "add", "default", "via", "192.0.2.2"});
    runOk(stranger, {"ip", "route", "add", "default", "via", "198.51.100.1"});
}

HelperTunnelFixture::Helper UserSpaceNatLab::startTunnelHelper(const std::string& host,
                                                               const std::string& stateDirectory) {
    Helper helper = startHelper(host, {"--wireguard-go", QUILLMERE_WIREGUARD_GO_PATH}, stateDirectory);
    EXPECT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    return helper;
}

std::string UserSpaceNatLab::activateServer(const Helper& helper, int listenPort) {
    const std::string reply = ask(helper, kServerConfiguration);
    EXPECT_EQ(ask(helper, "SET_CONFIGURATION utun0\nprivate_key=" + serverKeys.privateHex +
                              "\nlisten_port=" + std::to_string(listenPort) + "\npublic_key=" + clientKeys.publicHex +
                              "\nallowed_ip=10.8.0.2/32\n"),
              "CONFIGURATION_SET");
    return reply;
}

// Needs a helper that already has utun0, since the next interface must come out as utun1. Port
// 51821 keeps it apart from the first tunnel's default port and is the one startSecondClient
// dials.
std::string UserSpaceNatLab::activateSecondServer(const Helper& helper) {
    EXPECT_EQ(ask(helper, "CREATE_INTERFACE"), "INTERFACE_CREATED utun1");
    const std::string reply = ask(helper, "CONFIGURE_INTERFACE utun1 10.9.0.1/24 10.9.0.0/24");
    EXPECT_EQ(
        ask(helper, "SET_CONFIGURATION utun1\nprivate_key=" + secondServerKeys.privateHex +
                        "\nlisten_port=51821\npublic_key=" + secondClientKeys.publicHex + "\nallowed_ip=10.9.0.2/32\n"),
        "CONFIGURATION_SET");
    return reply;
}

// The interface is utun0 for either client, as each runs its own helper in its own namespace. The
// server is configured with no endpoint for its peer and learns it from arriving packets, so the
// client has to speak first; the one-second keepalive makes it do so without other traffic.
HelperTunnelFixture::Helper UserSpaceNatLab::startClientOf(const std::string& host, const std::string& address,
                                                           const TunnelKeys& keys, const TunnelKeys& serverSide,
                                                           const std::string& endpoint) {
    Helper helper = startTunnelHelper(host);
    EXPECT_EQ(ask(helper, "CONFIGURE_INTERFACE utun0 " + address + "/24 0.0.0.0/0"), "INTERFACE_CONFIGURED");
    EXPECT_EQ(
        ask(helper, "SET_CONFIGURATION utun0\nprivate_key=" + keys.privateHex + "\npublic_key=" + serverSide.publicHex +
                        "\nendpoint=" + endpoint + "\npersistent_keepalive_interval=1\nallowed_ip=0.0.0.0/0\n"),
        "CONFIGURATION_SET");
    return helper;
}

HelperTunnelFixture::Helper UserSpaceNatLab::startClient(const std::string& endpoint) {
    return startClientOf(client, "10.8.0.2", clientKeys, serverKeys, endpoint);
}

HelperTunnelFixture::Helper UserSpaceNatLab::startSecondClient() {
    return startClientOf(secondClient, "10.9.0.2", secondClientKeys, secondServerKeys, "10.251.0.1:51821");
}

// Each attempt sends one ping and waits up to a second. Repeating it until kTunnelLimit allows for
// a handshake or NAT that is not ready yet.
bool UserSpaceNatLab::reachesOutside(const std::string& host) const {
    return waitUntil([&] { return run(host, {"ping", "-c", "1", "-W", "1", "192.0.2.2"}).succeeded(); }, kTunnelLimit);
}

bool UserSpaceNatLab::clientReachesOutside() const { return reachesOutside(client); }

bool UserSpaceNatLab::secondClientReachesOutside() const { return reachesOutside(secondClient); }

void UserSpaceNatLab::withForwardQueueTaken(const std::function<void()>& work) {
    // The queue is a local of this lambda, so it stays held exactly while work runs. If it cannot
    // be opened, ASSERT_TRUE leaves the lambda before work is called and records the failure with
    // the error number.
    runInNamespace(server, [&] {
        Os::PacketQueue taken;
        int error = 0;
        ASSERT_TRUE(taken.open(
            kForwardQueue, 64, [](std::uint8_t*, std::size_t) { return Os::PacketQueue::Verdict::Accept; }, error))
            << error;
        work();
    });
}

}  // namespace QuillmereTest
