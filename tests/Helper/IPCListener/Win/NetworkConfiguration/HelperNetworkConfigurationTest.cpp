// The real QuillmereHelper in network namespaces: addresses, routes, full tunnels, routing exceptions,
// the IPv6 blackhole and port reservation, seen through ip, wg and real traffic.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Helper/IPCListener/Win/HelperTunnelFixture.h"

namespace QuillmereTest {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kHandshakeLimit = std::chrono::seconds(15);
constexpr int kServerListenPort = 51820;
constexpr const char* kTunnel = "utun0";
// The two halves together cover all of IPv4. Each is more specific than a default route, so they
// win over it while it stays in the table.
constexpr const char* kFullTunnelConfiguration = "CONFIGURE_INTERFACE utun0 10.8.0.2/24 0.0.0.0/1 128.0.0.0/1";
// Where the client's physical network leads: the gateway namespace, then the server namespace.
constexpr const char* kClientAddress = "10.250.1.2/24";
constexpr const char* kGatewayClientSide = "10.250.1.1";
constexpr const char* kGatewayServerSide = "10.250.2.1";
constexpr const char* kServerAddress = "10.250.2.2";

// The lines of the text without those that hold the part.
std::string withoutLinesHolding(const std::string& text, const std::string& part) {
    // getline drops the line ends and each kept line gets one back, so a last line that had none
    // gains one.
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (!contains(line, part)) kept += line + "\n";
    }
    return kept;
}

// The kernel's duplicate address detection clears "tentative" on its own a moment after a link comes up.
std::string withoutWord(std::string text, const std::string& word) {
    // The search goes on at the place of the last removal, so occurrences that stand side by side
    // all go. The word must not be empty: it would be found at the same place without end.
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at)) text.erase(at, word.size());
    return text;
}

// Converts character by character, which is right only for ASCII, as the commands and replies of
// these tests are.
std::u16string ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// A client namespace behind a gateway namespace, with the helper meant to run in the client. This
// is enough for tests that look at routes and addresses; those that need a peer to talk to derive
// from it and add a server.
class HelperNetworkConfigurationTest : public HelperTunnelFixture {
protected:
    void SetUp() override {
        HelperTunnelFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        client_ = addNamespace();
        gateway_ = addNamespace();
        connect(client_, "wan0", kClientAddress, gateway_, "lan0", std::string(kGatewayClientSide) + "/24");
        // A full tunnel can only be configured while such a route exists, as the test that deletes
        // it shows.
        runOk(client_, {"ip", "route", "add", "default", "via", kGatewayClientSide});
    }

    // Hides the base class's method of the same name, so a test that passes extra arguments to the
    // helper has to call HelperTunnelFixture::startHelper by its full name.
    Helper startHelper(const std::string& host, const std::string& stateDirectory) {
        return HelperTunnelFixture::startHelper(host, {}, stateDirectory);
    }

    std::u16string request(const Helper& helper, const std::u16string& text) const {
        return ascii(ask(helper, narrow(text)));
    }

    // The reply has to carry the requested name, because the tests go on to use that name in their
    // requests and in ip commands.
    void createTunnel(const Helper& helper, const std::string& name) {
        ASSERT_EQ(narrow(request(helper, ascii("CREATE_INTERFACE " + name))), "INTERFACE_CREATED " + name);
    }

    // A userspace WireGuard tunnel of a host without a helper.
    void startTunnel(const std::string& host, const std::string& name) {
        start(host, {QUILLMERE_WIREGUARD_GO_PATH, name}, scratchDirectory() + "/" + host + "-" + name + ".log");
        // The tunnel process makes its interface some time after it has been started, and the wg
        // and ip commands that follow need it to be there.
        const bool created = waitUntil(
            [&] {
                return run(host, {"ip", "link", "show", "dev", name}).succeeded();
            },
            kStartLimit);
        ASSERT_TRUE(created) << "no " << name << " in " << host;
    }

    // Shows the main table only, which is what ip lists when no table is named. The family is an
    // option of ip itself, "-4" or "-6".
    std::string routes(const std::string& host, const std::string& family = "-4") {
        return runOk(host, {"ip", family, "route", "show"});
    }

    // Asks the kernel for its decision, which weighs prefix lengths and metrics. A search in the
    // table could only tell that a route exists, not that it wins.
    std::string routeTo(const std::string& host, const std::string& address) {
        return runOk(host, {"ip", "route", "get", address});
    }

    std::string client_;
    std::string gateway_;
};

// One helper carries two tunnels of different kinds: utun1 with a single subnet, as on a server,
// and utun0 with all of IPv4, as on a client. Configuring the second must not disturb the physical
// default route.
TEST_F(HelperNetworkConfigurationTest, ConfiguresServerAndClientTunnels) {
    const Helper helper = startHelper(client_, scratchDirectory() + "/state");
    createTunnel(helper, "utun0");
    createTunnel(helper, "utun1");

    const std::u16string serverReply = request(helper, u"CONFIGURE_INTERFACE utun1 10.9.0.1/24 10.9.0.0/24");
    // The kernel's NAT stands in where the user-space NAT is unavailable, so the reply carries no reason.
    EXPECT_EQ(narrow(serverReply), "INTERFACE_CONFIGURED");
    EXPECT_TRUE(contains(runOk(client_, {"ip", "-4", "address", "show", "dev", "utun1"}), "inet 10.9.0.1/24"));
    EXPECT_TRUE(contains(runOk(client_, {"ip", "link", "show", "dev", "utun1"}), "mtu 1280"));
    EXPECT_TRUE(contains(routes(client_), "10.9.0.0/24 dev utun1"));

    EXPECT_EQ(request(helper, ascii(kFullTunnelConfiguration)), u"INTERFACE_CONFIGURED");
    EXPECT_TRUE(contains(runOk(client_, {"ip", "-4", "address", "show", "dev", "utun0"}), "inet 10.8.0.2/24"));
    EXPECT_TRUE(contains(runOk(client_, {"ip", "link", "show", "dev", "utun0"}), "mtu 1280"));
    const std::string table = routes(client_);
    EXPECT_TRUE(contains(table, "0.0.0.0/1 dev utun0")) << table;
    EXPECT_TRUE(contains(table, "128.0.0.0/1 dev utun0")) << table;
    EXPECT_TRUE(contains(table, std::string("default via ") + kGatewayClientSide + " dev wan0")) << table;
    EXPECT_TRUE(contains(routeTo(client_, "192.0.2.1"), "dev utun0"));
}

TEST_F(HelperNetworkConfigurationTest, FullTunnelWithRouteZeroKeepsTheDefaultRoute) {
    const Helper helper = startHelper(client_, scratchDirectory() + "/state");
    createTunnel(helper, kTunnel);
    EXPECT_EQ(request(helper, u"CONFIGURE_INTERFACE utun0 10.8.0.2/24 0.0.0.0/0"), u"INTERFACE_CONFIGURED");
    const std::string table = routes(client_);
    EXPECT_TRUE(contains(table, "0.0.0.0/1 dev utun0")) << table;
    EXPECT_TRUE(contains(table, "128.0.0.0/1 dev utun0")) << table;
    EXPECT_TRUE(contains(table, std::string("default via ") + kGatewayClientSide + " dev wan0")) << table;
}

// Both tunnels ask for the same halves, in IPv4 and in IPv6. Taking the first one away must not
// take the prefixes from the second, or traffic would fall back to the physical network while a
// tunnel is still up.
TEST_F(HelperNetworkConfigurationTest, SecondFullTunnelKeepsTrafficWhenTheFirstGoes) {
    const Helper helper = startHelper(client_, scratchDirectory() + "/state");
    createTunnel(helper, "utun0");
    createTunnel(helper, "utun1");
    const std::u16string blackhole = u" fd7e:5c09:e1a5::2/128 ::/1 8000::/1";
    EXPECT_EQ(request(helper, u"CONFIGURE_INTERFACE utun0 10.10.0.2/32 0.0.0.0/0"), u"INTERFACE_CONFIGURED");
    EXPECT_EQ(request(helper, u"BLACKHOLE_IPV6 utun0" + blackhole), u"IPV6_BLACKHOLED");
    EXPECT_EQ(request(helper, u"CONFIGURE_INTERFACE utun1 10.11.0.2/32 0.0.0.0/0"), u"INTERFACE_CONFIGURED");
    EXPECT_EQ(request(helper, u"BLACKHOLE_IPV6 utun1" + blackhole), u"IPV6_BLACKHOLED");
    const std::string table = routes(client_);
    EXPECT_TRUE(contains(table, "0.0.0.0/1 dev utun1")) << table;
    EXPECT_TRUE(contains(table, "128.0.0.0/1 dev utun1")) << table;

    ASSERT_EQ(request(helper, u"REMOVE_INTERFACE utun0"), u"OK");
    for (const char* address : {kGatewayServerSide, "10.250.200.1"}) {
        const std::string route = routeTo(client_, address);
        EXPECT_TRUE(contains(route, "dev utun1")) << route;
    }
    // Uses run() because ip reports an error when no route exists; the check below then fails and
    // shows that output.
    const std::string ipv6Route = run(client_, {"ip", "-6", "route", "get", "fd00:250:2::1"}).output;
    EXPECT_TRUE(contains(ipv6Route, "dev utun1")) << ipv6Route;
}

TEST_F(HelperNetworkConfigurationTest, FullTunnelWithoutDefaultRouteFails) {
    runOk(client_, {"ip", "route", "del", "default"});
    const Helper helper = startHelper(client_, scratchDirectory() + "/state");
    createTunnel(helper, kTunnel);
    EXPECT_EQ(request(helper, ascii(kFullTunnelConfiguration)), u"INTERFACE_CONFIGURATION_FAILED");
    EXPECT_FALSE(contains(routes(client_), "0.0.0.0/1"));
}

TEST_F(HelperNetworkConfigurationTest, BlackholesIpv6IntoTheTunnel) {
    // The client has IPv6 to the outside through the gateway, which counts what arrives for the outside.
    runOk(client_, {"ip", "-6", "address", "add", "fd00:250:1::2/64", "dev", "wan0", "nodad"});
    // nodad skips duplicate address detection. Otherwise the new address would be tentative for a
    // moment and the probe below could fail for that reason.
    runOk(gateway_, {"ip", "-6", "address", "add", "fd00:250:1::1/64", "dev", "lan0", "nodad"});
    runOk(client_, {"ip", "-6", "route", "add", "default", "via", "fd00:250:1::1"});
    const std::string rules = scratchDirectory() + "/count.nft";
    // The counter sits in prerouting, so it sees a packet as it enters the gateway, even though
    // the gateway has no route to 2001:db8::/32. The temporary stream closes at the end of the
    // statement, so the file is complete when nft reads it.
    std::ofstream(rules) << "table ip6 watch {\n chain prerouting {\n  type filter hook prerouting priority 0;\n"
                            "  ip6 daddr 2001:db8::/32 counter\n }\n}\n";
    runOk(gateway_, {"nft", "-f", rules});
    const auto outsidePackets = [&] { return runOk(gateway_, {"nft", "list", "table", "ip6", "watch"}); };
    // Nobody answers at this address, so the result of the ping is ignored and the gateway's
    // counter tells whether it left. Without this proof that packets do get out, the zero expected
    // at the end would mean nothing.
    run(client_, {"ping", "-6", "-c", "1", "-W", "1", "2001:db8::1"});
    ASSERT_FALSE(contains(outsidePackets(), "packets 0 ")) << "the outside never saw the probe";

    const Helper helper = startHelper(client_, scratchDirectory() + "/state");
    createTunnel(helper, kTunnel);
    EXPECT_EQ(request(helper, ascii(kFullTunnelConfiguration)), u"INTERFACE_CONFIGURED");
    // Loading the table anew sets the counter back to zero, because the probe above has already
    // been counted.
    runOk(gateway_, {"nft", "delete", "table", "ip6", "watch"});
    runOk(gateway_, {"nft", "-f", rules});
    // The second round sends the same request to a tunnel that already has the address and the
    // routes, which must succeed just the same.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first" : "repeated");
        EXPECT_EQ(request(helper, u"BLACKHOLE_IPV6 utun0 fd7e:5c09:e1a5::2/128 ::/1 8000::/1"), u"IPV6_BLACKHOLED");
    }
    EXPECT_TRUE(contains(runOk(client_, {"ip", "-6", "address", "show", "dev", "utun0"}), "fd7e:5c09:e1a5::2/128"));
    const std::string table = routes(client_, "-6");
    EXPECT_TRUE(contains(table, "::/1 dev utun0")) << table;
    EXPECT_TRUE(contains(table, "8000::/1 dev utun0")) << table;
    EXPECT_TRUE(contains(runOk(client_, {"ip", "-6", "route", "get", "2001:db8::1"}), "dev utun0"));
    EXPECT_FALSE(run(client_, {"ping", "-6", "-c", "2", "-W", "1", "2001:db8::1"}).succeeded());
    // The failed ping alone would not prove the point, since nothing answers outside either. Only
    // a counter still at zero shows that the packets did not leave through wan0.
    EXPECT_TRUE(contains(outsidePackets(), "packets 0 ")) << outsidePackets();
}

// The helper's share is eight ports, filled here by 51820, 33535 and 50001 to 50006. The second
// request for 51820, the refused 40001 and the unlisted 1024 do not count towards it.
TEST_F(HelperNetworkConfigurationTest, ReservesAFewUdpPortsInTheNamespaceAndReleasesThemAtReset) {
    // Someone else's reservation, which the helper neither takes over nor releases.
    runOk(client_, {"sysctl", "-qw", "net.ipv4.ip_local_reserved_ports=40000-40002"});
    const Helper helper = startHelper(client_, scratchDirectory() + "/state");
    const auto reserved = [&] { return runOk(client_, {"cat", "/proc/sys/net/ipv4/ip_local_reserved_ports"}); };
    // Read by the test process itself and not in the client's namespace. It is compared again
    // further down to show that the reservations stay inside the namespace of the helper.
    const std::string machineBefore = readTextFile("/proc/sys/net/ipv4/ip_local_reserved_ports");
    EXPECT_EQ(request(helper, u"RESERVE_UDP_PORT 51820"), u"UDP_PORT_RESERVED");
    EXPECT_TRUE(contains(reserved(), "51820"));
    // The kernel's ephemeral range starts at 32768 here, so the program's default listen port needs it too.
    EXPECT_EQ(request(helper, u"RESERVE_UDP_PORT 33535"), u"UDP_PORT_RESERVED");
    EXPECT_TRUE(contains(reserved(), "33535"));
    EXPECT_EQ(request(helper, u"RESERVE_UDP_PORT 51820"), u"UDP_PORT_RESERVED");
    // 40001 lies inside the foreign range 40000-40002. The list does not say who reserved a port,
    // so the helper must not claim this one and later release it.
    EXPECT_EQ(request(helper, u"RESERVE_UDP_PORT 40001"), u"UDP_PORT_RESERVE_FAILED");
    // 1024 lies below the ephemeral range, so the kernel does not hand it out on its own. The
    // request succeeds without an entry in the list.
    EXPECT_EQ(request(helper, u"RESERVE_UDP_PORT 1024"), u"UDP_PORT_RESERVED");
    EXPECT_FALSE(contains(reserved(), "1024"));

    // Six more fill the helper's share; the next is refused.
    for (int port = 50001; port <= 50006; ++port) {
        EXPECT_EQ(request(helper, ascii("RESERVE_UDP_PORT " + std::to_string(port))), u"UDP_PORT_RESERVED") << port;
    }
    EXPECT_EQ(request(helper, u"RESERVE_UDP_PORT 50007"), u"UDP_PORT_RESERVE_FAILED");
    EXPECT_FALSE(contains(reserved(), "50007"));
    // A port the helper already holds is granted even when the share is full, because it takes up
    // no new place.
    EXPECT_EQ(request(helper, u"RESERVE_UDP_PORT 50006"), u"UDP_PORT_RESERVED");
    EXPECT_EQ(readTextFile("/proc/sys/net/ipv4/ip_local_reserved_ports"), machineBefore);

    EXPECT_EQ(request(helper, u"RESET_HELPER"), u"HELPER_RESET");
    // The foreign range has to come back exactly as it was, neither released nor split.
    EXPECT_EQ(reserved(), "40000-40002\n");
    // This port was refused while the share was full, so its success shows that the reset emptied
    // the share and not only the kernel's list.
    EXPECT_EQ(request(helper, u"RESERVE_UDP_PORT 50007"), u"UDP_PORT_RESERVED");
}

// A member's program resets the helper at every start and quit. Each reset or shutdown of a member gives back that
// member's ports, and only those: reservations that outlived it would fill the member's share for good.
TEST_F(HelperNetworkConfigurationTest, AMembersResetOrShutdownGivesBackThatMembersPortsOnly) {
    // Alice and Bob are ordinary users and reach the helper's socket through this directory, so
    // others need the right to pass through it.
    ASSERT_EQ(::chmod(scratchDirectory().c_str(), 0711), 0);
    runOk(client_, {"sysctl", "-qw", "net.ipv4.ip_local_reserved_ports=40000"});
    const Helper helper = HelperTunnelFixture::startHelper(client_, {"--group", kMemberGroup});
    // askAs sets these ids directly with a system call, so no accounts have to exist for them.
    constexpr uid_t kAlice = 60001;
    constexpr uid_t kBob = 60002;
    const auto reserved = [&] { return runOk(client_, {"cat", "/proc/sys/net/ipv4/ip_local_reserved_ports"}); };
    // Bob's tunnel keeps the helper running through Alice's shutdown.
    ASSERT_EQ(askAs(helper, kBob, "CREATE_INTERFACE"), "INTERFACE_CREATED utun0");
    // Alice asks for this port as well in each round. It has to outlast all her resets, because
    // Bob still holds it.
    ASSERT_EQ(askAs(helper, kBob, "RESERVE_UDP_PORT 50100"), "UDP_PORT_RESERVED");
    const std::pair<const char*, const char*> ends[] = {
        {"RESET_HELPER", "HELPER_RESET"}, {"RESET_HELPER", "HELPER_RESET"}, {"SHUTDOWN", "OK"}};
    int firstPort = 50001;
    for (const auto& [end, reply] : ends) {
        SCOPED_TRACE(firstPort);
        // Four new ports at each start, with Bob's among them: more than a member's eight over the three.
        for (int port = firstPort; port < firstPort + 4; ++port) {
            EXPECT_EQ(askAs(helper, kAlice, "RESERVE_UDP_PORT " + std::to_string(port)), "UDP_PORT_RESERVED") << port;
        }
        EXPECT_EQ(askAs(helper, kAlice, "RESERVE_UDP_PORT 50100"), "UDP_PORT_RESERVED");
        EXPECT_TRUE(contains(reserved(), std::to_string(firstPort))) << reserved();
        EXPECT_EQ(askAs(helper, kAlice, end), reply);
        // The ports run from 50001, 50005 and 50009, four in each round. After Alice's end none of
        // them may be left, while Bob's 50100 and the foreign 40000 stay.
        EXPECT_EQ(reserved(), "40000,50100\n");
        firstPort += 4;
    }
    EXPECT_EQ(ask(helper, "PING"), "PONG");
    EXPECT_EQ(askAs(helper, kBob, "RESET_HELPER"), "HELPER_RESET");
    // Bob was the last holder of 50100, so his own reset finally takes it out of the list.
    EXPECT_EQ(reserved(), "40000\n");
}

struct BadRequestCase {
    std::u16string request;
    std::u16string reply;
};

// Sends malformed requests to a helper whose tunnel exists, so that the interface is not what is
// missing. The snapshot covers routes, addresses, links, reserved ports and the state file.
TEST_F(HelperNetworkConfigurationTest, BadArgumentsFailAndChangeNothing) {
    const Helper helper = startHelper(client_, scratchDirectory() + "/state");
    createTunnel(helper, kTunnel);
    // ip names the namespace at a veth's other end; while other tests add and remove namespaces, that lookup
    // can fail and print an error line of its own, which says nothing about this host.
    const auto snapshot = [&] {
        return routes(client_) + routes(client_, "-6") +
               withoutWord(withoutLinesHolding(
                               runOk(client_, {"ip", "address", "show"}) + runOk(client_, {"ip", "link", "show"}),
                               "Error: Peer netns reference is invalid."),
                           " tentative") +
               runOk(client_, {"cat", "/proc/sys/net/ipv4/ip_local_reserved_ports"}) +
               readTextFile(helper.stateDirectory + "/network.state");
    };
    const std::string before = snapshot();
    // Covers prefix lengths that are too long or not a number, IPv4 mixed into IPv6 requests,
    // missing arguments, an interface that is no tunnel, a leading minus that a command could take
    // for an option, a host name where an address is due, and the ports 0 and 65536 on either side
    // of the valid range.
    const BadRequestCase cases[] = {
        {u"BLACKHOLE_IPV6 utun0 fd7e:5c09:e1a5::2/129 ::/1 8000::/1", u"IPV6_BLACKHOLE_FAILED"},
        {u"BLACKHOLE_IPV6 utun0 fd7e:5c09:e1a5::2/128 ::/1 8000::/x", u"IPV6_BLACKHOLE_FAILED"},
        {u"BLACKHOLE_IPV6 utun0 fd7e:5c09:e1a5::2/128 ::/1 10.0.0.0/8", u"IPV6_BLACKHOLE_FAILED"},
        {u"BLACKHOLE_IPV6 utun0 10.8.0.2 ::/1", u"IPV6_BLACKHOLE_FAILED"},
        {u"BLACKHOLE_IPV6 utun0 fd7e:5c09:e1a5::2/128", u"IPV6_BLACKHOLE_FAILED"},
        {u"BLACKHOLE_IPV6 wan0 fd7e:5c09:e1a5::2/128 ::/1", u"IPV6_BLACKHOLE_FAILED"},
        {u"BLACKHOLE_IPV6 utun0 -fd7e::2 ::/1", u"IPV6_BLACKHOLE_FAILED"},
        {u"RESERVE_UDP_PORT 0", u"UDP_PORT_RESERVE_FAILED"},
        {u"RESERVE_UDP_PORT -51820", u"UDP_PORT_RESERVE_FAILED"},
        {u"RESERVE_UDP_PORT 65536", u"UDP_PORT_RESERVE_FAILED"},
        {u"RESERVE_UDP_PORT port", u"UDP_PORT_RESERVE_FAILED"},
        {u"ADD_ROUTING_EXCEPTION 10.250.2.2", u"ROUTING_EXCEPTION_FAILED"},
        {u"REMOVE_ROUTING_EXCEPTION 10.250.2.256 utun0", u"ROUTING_EXCEPTION_REMOVAL_FAILED"},
        {u"REMOVE_ROUTING_EXCEPTION server.example utun0", u"ROUTING_EXCEPTION_REMOVAL_FAILED"},
        {u"SET_SERVER_ENDPOINT_IP 10.250.2.2", u"SERVER_ENDPOINT_IP_FAILED"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(narrow(testCase.request));
        EXPECT_EQ(request(helper, testCase.request), testCase.reply);
    }
    // One comparison after all cases is enough: a request that answered with a failure after doing
    // part of its work would show up here.
    EXPECT_EQ(snapshot(), before);
}

// The flag separates two kinds of error. A bad address or route costs the named tunnel its
// interface, while a refused interface name must leave the existing utun0 alone.
struct ConfigurationErrorCase {
    std::string request;
    std::string logLine;
    bool removesTheTunnel;
};

// A configuration of many /24 routes, none in the lab's networks.
std::string configurationWithRoutes(std::size_t count) {
    std::string request = "CONFIGURE_INTERFACE utun0 10.8.0.2/24";
    for (std::size_t index = 0; index < count; ++index) {
        request += " 10." + std::to_string(16 + index / 256) + "." + std::to_string(index % 256) + ".0/24";
    }
    return request;
}

// The cases share one helper, and its log is searched from the beginning each time. Every case
// therefore needs a log line that no earlier case has written.
TEST_F(HelperNetworkConfigurationTest, ConfigurationArgumentErrorsAreLoggedAndTheTunnelRemoved) {
    const Helper helper = startHelper(client_, scratchDirectory() + "/state");
    // A single bad route among good ones is enough to fail the whole request. The 4097 routes are
    // one more than the 4096 that the next test has accepted.
    const ConfigurationErrorCase cases[] = {
        {"CONFIGURE_INTERFACE utun0 10.8.0.2/24", "Routes parameter is empty. A VPN subnet is required.", true},
        {"CONFIGURE_INTERFACE utun0 10.8.0.2/24 10.8.0.0/24 10.9.0/24", "Invalid route CIDR specified: 10.9.0/24",
         true},
        {"CONFIGURE_INTERFACE utun0 10.8.0.2/24 0.0.0.0/1 128.0.0.0/1 x", "Invalid route CIDR specified: x", true},
        {"CONFIGURE_INTERFACE utun0 10.8.0.2/24 10.8.0.0/33", "Invalid VPN subnet specified: 10.8.0.0/33", true},
        {"CONFIGURE_INTERFACE utun0 10.8.0.2/33 0.0.0.0/1 128.0.0.0/1", "Invalid address CIDR specified: 10.8.0.2/33",
         true},
        {"CONFIGURE_INTERFACE utun0 10.8.0.256/24 10.8.0.0/24", "Invalid address CIDR specified: 10.8.0.256/24", true},
        {configurationWithRoutes(4097), "Refusing 4097 routes for utun0", true},
        {"CONFIGURE_INTERFACE wan0 10.8.0.2/24 10.8.0.0/24", "Refusing invalid interface name: wan0", false},
        {"CONFIGURE_INTERFACE utun0;reboot 10.8.0.2/24 10.8.0.0/24", "Refusing invalid interface name: utun0;reboot",
         false},
        {"CONFIGURE_INTERFACE utun1000 10.8.0.2/24 10.8.0.0/24", "Refusing invalid interface name: utun1000", false},
        {"CONFIGURE_INTERFACE -utun0 10.8.0.2/24 10.8.0.0/24", "Refusing invalid interface name: -utun0", false},
    };
    const auto tunnelExists = [&] { return run(client_, {"ip", "link", "show", "dev", kTunnel}).succeeded(); };
    // Without ip's own error line for a peer namespace that another test has just removed.
    const auto physicalLinkNow = [&] {
        return withoutLinesHolding(runOk(client_, {"ip", "-4", "address", "show", "dev", "wan0"}),
                                   "Error: Peer netns reference is invalid.");
    };
    const std::string physicalLink = physicalLinkNow();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.request.substr(0, 80));
        // A case that costs the tunnel its interface leaves none for the next one, so it is made
        // again only when it is gone.
        if (!tunnelExists()) createTunnel(helper, kTunnel);
        EXPECT_EQ(ask(helper, testCase.request), "INTERFACE_CONFIGURATION_FAILED");
        EXPECT_TRUE(contains(helperLog(helper), testCase.logLine));
        if (testCase.removesTheTunnel) {
            // The interface may still be there for a moment when the reply arrives, so its end is
            // waited for.
            EXPECT_TRUE(waitUntil([&] { return !tunnelExists(); }, kStartLimit));
        } else {
            EXPECT_TRUE(tunnelExists());
        }
        // Protocol number 113 marks the routes the helper adds, so this finds any it left behind
        // without being misled by those of the kernel or of the test.
        EXPECT_FALSE(contains(routes(client_), "proto 113")) << routes(client_);
    }
    // One of the cases names wan0, and the physical link must not have gained its address.
    EXPECT_EQ(physicalLinkNow(), physicalLink);
}

TEST_F(HelperNetworkConfigurationTest, LongRouteListGoesInAtOnceAndAReconfigurationReplacesIt) {
    const Helper helper = startHelper(client_, scratchDirectory() + "/state");
    createTunnel(helper, kTunnel);
    const auto ownRoutes = [&] {
        return runOk(client_, {"ip", "-4", "route", "show", "dev", kTunnel, "proto", "113"});
    };
    ASSERT_EQ(ask(helper, configurationWithRoutes(4096)), "INTERFACE_CONFIGURED");
    const std::string installed = ownRoutes();
    // ip prints one route on each line, so the number of line ends is the number of routes.
    EXPECT_EQ(std::count(installed.begin(), installed.end(), '\n'), 4096);
    // The last route of the list, index 4095: 16 + 4095 / 256 is 31, and the remainder is 255.
    EXPECT_TRUE(contains(installed, "10.31.255.0/24 scope link"));
    // One summary, not a line per route.
    const std::string log = helperLog(helper);
    EXPECT_TRUE(contains(log, "Adding 4096 routes, 10.16.0.0/24 to 10.31.255.0/24")) << log.substr(0, 4000);
    EXPECT_FALSE(contains(log, "Adding route: "));

    ASSERT_EQ(ask(helper, "CONFIGURE_INTERFACE utun0 10.8.0.2/24 10.8.0.0/24 10.16.0.0/24"), "INTERFACE_CONFIGURED");
    EXPECT_EQ(ownRoutes(), "10.8.0.0/24 scope link \n10.16.0.0/24 scope link \n");
}

// Adds a server namespace behind the gateway. The client reaches it through the default route,
// which a full tunnel overrides, so the tunnel's own packets to the server need a more specific
// route past it.
class RoutingExceptionTest : public HelperNetworkConfigurationTest {
protected:
    void SetUp() override {
        HelperNetworkConfigurationTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        server_ = addNamespace();
        connect(gateway_, "wan0", std::string(kGatewayServerSide) + "/24", server_, "eth0",
                std::string(kServerAddress) + "/24");
        // A network namespace does not have to forward packets by default, and without forwarding
        // the gateway would drop everything between client and server.
        runOk(gateway_, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
        runOk(server_, {"ip", "route", "add", "default", "via", kGatewayServerSide});
    }

    // The server's end of the tunnel: 10.8.0.1, listening on the server namespace's address.
    void startServerTunnel(const TunnelKeys& serverKeys, const TunnelKeys& clientKeys) {
        startTunnel(server_, kTunnel);
        const std::string keyFile = scratchDirectory() + "/server.key";
        // wg reads a private key from a file. The temporary stream closes it at the end of the
        // statement, before wg runs.
        std::ofstream(keyFile) << serverKeys.privateBase64 << "\n";
        // No endpoint is given for the client: WireGuard learns it from the client's first valid
        // handshake, so the client has to send first.
        runOk(server_, {"wg", "set", kTunnel, "listen-port", std::to_string(kServerListenPort), "private-key", keyFile,
                        "peer", clientKeys.publicBase64, "allowed-ips", "10.8.0.2/32"});
        runOk(server_, {"ip", "address", "add", "10.8.0.1/24", "dev", kTunnel});
        runOk(server_, {"ip", "link", "set", kTunnel, "up"});
    }

    // Sets the peer with wg directly and not through a request to the helper, so that the test
    // itself has to ask for the exception. The keep-alive of one second makes the tunnel send
    // without waiting for traffic.
    void pointClientTunnelAtServer(const TunnelKeys& serverKeys, const TunnelKeys& clientKeys) {
        const std::string keyFile = scratchDirectory() + "/client.key";
        std::ofstream(keyFile) << clientKeys.privateBase64 << "\n";
        runOk(client_, {"wg", "set", kTunnel, "private-key", keyFile, "peer", serverKeys.publicBase64, "endpoint",
                        std::string(kServerAddress) + ":" + std::to_string(kServerListenPort), "allowed-ips",
                        "0.0.0.0/0", "persistent-keepalive", "1"});
    }

    // The same peer as a request to the helper, with the keys in hexadecimal. The order matters in
    // UAPI text: replace_peers concerns the device and stands before the first public_key, while
    // the lines after public_key belong to that peer.
    static std::string peerConfiguration(const TunnelKeys& serverKeys, const TunnelKeys& clientKeys) {
        return "SET_CONFIGURATION utun0\nprivate_key=" + clientKeys.privateHex +
               "\nreplace_peers=true\npublic_key=" + serverKeys.publicHex + "\nendpoint=" + kServerAddress + ":" +
               std::to_string(kServerListenPort) +
               "\npersistent_keepalive_interval=1\nreplace_allowed_ips=true\nallowed_ip=0.0.0.0/0\n\n";
    }

    std::string server_;
};

// Follows one exception from start to end: the tunnel is dead without it, carries traffic with it,
// and the address falls back into the tunnel once it is removed. The state file has to agree at
// each stage.
TEST_F(RoutingExceptionTest, PeerEndpointGoesAroundTheFullTunnel) {
    const TunnelKeys serverKeys = makeTunnelKeys();
    const TunnelKeys clientKeys = makeTunnelKeys();
    startServerTunnel(serverKeys, clientKeys);
    const Helper helper = startHelper(client_, scratchDirectory() + "/state");
    createTunnel(helper, kTunnel);
    ASSERT_EQ(request(helper, ascii(kFullTunnelConfiguration)), u"INTERFACE_CONFIGURED");
    pointClientTunnelAtServer(serverKeys, clientKeys);
    const auto tunnelCarries = [&] { return run(client_, {"ping", "-c", "1", "-W", "1", "10.8.0.1"}).succeeded(); };
    // Without the exception the tunnel's own packets to the server loop back into the tunnel.
    EXPECT_FALSE(tunnelCarries());

    // Adding the same exception again must succeed, and the single removal further down must still
    // take it away, so repeated requests are not counted.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first" : "repeated");
        EXPECT_EQ(request(helper, ascii(std::string("ADD_ROUTING_EXCEPTION ") + kServerAddress + " utun0")),
                  u"ROUTING_EXCEPTION_ADDED");
    }
    EXPECT_TRUE(contains(routeTo(client_, kServerAddress), std::string("via ") + kGatewayClientSide + " dev wan0"));
    // Only the one address may leave the tunnel. Its neighbour in the same /24 and an address
    // outside the lab have to stay in it.
    EXPECT_TRUE(contains(routeTo(client_, "10.250.2.5"), "dev utun0"));
    EXPECT_TRUE(contains(routeTo(client_, "192.0.2.1"), "dev utun0"));
    // The record holds the address and then the gateway it was routed through. It lets a later
    // helper find the route again if this one dies.
    EXPECT_TRUE(contains(readTextFile(helper.stateDirectory + "/network.state"),
                         std::string("EndpointRoutes=") + kServerAddress + " " + kGatewayClientSide + " "));
    EXPECT_TRUE(waitUntil(tunnelCarries, kHandshakeLimit));
    const std::string handshakes = runOk(client_, {"wg", "show", kTunnel, "latest-handshakes"});
    // wg prints the peer's key, a tab and the time of the last handshake, which is 0 as long as
    // there has been none.
    EXPECT_FALSE(handshakes.empty() || contains(handshakes, "\t0\n")) << handshakes;

    EXPECT_EQ(request(helper, ascii(std::string("REMOVE_ROUTING_EXCEPTION ") + kServerAddress + " utun0")),
              u"ROUTING_EXCEPTION_REMOVED");
    EXPECT_TRUE(contains(routeTo(client_, kServerAddress), "dev utun0"));
    EXPECT_FALSE(contains(readTextFile(helper.stateDirectory + "/network.state"), "EndpointRoutes"));
}

TEST_F(RoutingExceptionTest, OnLinkAddressGetsAnOnLinkException) {
    const Helper helper = startHelper(client_, scratchDirectory() + "/state");
    createTunnel(helper, kTunnel);
    ASSERT_EQ(request(helper, ascii(kFullTunnelConfiguration)), u"INTERFACE_CONFIGURED");
    EXPECT_EQ(request(helper, ascii(std::string("ADD_ROUTING_EXCEPTION ") + kGatewayClientSide + " utun0")),
              u"ROUTING_EXCEPTION_ADDED");
    const std::string route = routeTo(client_, kGatewayClientSide);
    EXPECT_TRUE(contains(route, "dev wan0")) << route;
    EXPECT_FALSE(contains(route, "via")) << route;
}

// The route is there before the helper starts, so the helper must not take it for its own. Both
// the removal and the shutdown report success, yet neither may delete it.
TEST_F(RoutingExceptionTest, RouteMadeBySomeoneElseIsNeverRemoved) {
    runOk(client_,
          {"ip", "route", "add", std::string(kServerAddress) + "/32", "via", kGatewayClientSide, "metric", "1"});
    const Helper helper = startHelper(client_, scratchDirectory() + "/state");
    createTunnel(helper, kTunnel);
    ASSERT_EQ(request(helper, ascii(kFullTunnelConfiguration)), u"INTERFACE_CONFIGURED");
    EXPECT_EQ(request(helper, ascii(std::string("ADD_ROUTING_EXCEPTION ") + kServerAddress + " utun0")),
              u"ROUTING_EXCEPTION_ADDED");
    EXPECT_EQ(request(helper, ascii(std::string("REMOVE_ROUTING_EXCEPTION ") + kServerAddress + " utun0")),
              u"ROUTING_EXCEPTION_REMOVED");
    EXPECT_EQ(request(helper, u"SHUTDOWN"), u"OK");
    EXPECT_TRUE(stop(helper.processId));
    EXPECT_TRUE(contains(routes(client_), std::string(kServerAddress) + " via " + kGatewayClientSide));
}

// SIGKILL gives the helper no chance to clean up, so its two exceptions outlive it. The state file
// is all the next helper has to go by, which is why both are started with the same state
// directory.
TEST_F(RoutingExceptionTest, NextStartRemovesWhatAKilledHelperLeft) {
    const std::string stateDirectory = scratchDirectory() + "/state";
    const std::string stateFile = stateDirectory + "/network.state";
    Helper helper = startHelper(client_, stateDirectory);
    createTunnel(helper, kTunnel);
    ASSERT_EQ(request(helper, ascii(kFullTunnelConfiguration)), u"INTERFACE_CONFIGURED");
    ASSERT_EQ(request(helper, ascii(std::string("ADD_ROUTING_EXCEPTION ") + kServerAddress + " utun0")),
              u"ROUTING_EXCEPTION_ADDED");
    ASSERT_EQ(request(helper, ascii(std::string("ADD_ROUTING_EXCEPTION ") + kGatewayServerSide + " utun0")),
              u"ROUTING_EXCEPTION_ADDED");
    // A foreign route, a forged record of it and an unreadable entry: the next start leaves the route.
    runOk(client_, {"ip", "route", "add", "10.250.2.9/32", "via", kGatewayClientSide, "metric", "1"});
    const std::string recorded = readTextFile(stateFile);
    ASSERT_TRUE(contains(recorded, kServerAddress)) << recorded;
    char wanIndex[17];
    // The record ends with the interface index as 16 hexadecimal digits, so index 2 becomes
    // 0000000000000002. The buffer has one place more for the terminating null.
    std::snprintf(wanIndex, sizeof wanIndex, "%016x",
                  std::stoi(runOk(client_, {"cat", "/sys/class/net/wan0/ifindex"})));
    // Cuts off the final line end so that the added entries continue the last line, separated by
    // commas. This relies on the list of endpoint routes being the last line of the file.
    std::ofstream(stateFile) << recorded.substr(0, recorded.size() - 1) << ",10.250.2.9 " << kGatewayClientSide << " "
                             << wanIndex << ",garbage entry\n";

    ::kill(helper.processId, SIGKILL);
    EXPECT_TRUE(stop(helper.processId));
    // Shows that the route survived the kill, so that its absence further down is the work of the
    // next start.
    EXPECT_TRUE(contains(routes(client_), std::string(kServerAddress) + " via " + kGatewayClientSide));

    helper = startHelper(client_, stateDirectory);
    const std::string after = routes(client_);
    EXPECT_FALSE(contains(after, std::string(kServerAddress) + " via")) << after;
    EXPECT_FALSE(contains(after, std::string(kGatewayServerSide) + " via")) << after;
    EXPECT_TRUE(contains(after, "10.250.2.9 via")) << after;
    // The file has to be empty in the end, so the forged and the unreadable entry are dropped as
    // well and are not tried again at each later start.
    EXPECT_EQ(readTextFile(stateFile), "");
}

TEST_F(RoutingExceptionTest, StopRestoresTheRoutingTable) {
    const Helper helper = startHelper(client_, scratchDirectory() + "/state");
    createTunnel(helper, kTunnel);
    // Noted before the configuration, so the two halves and the exception are what has to
    // disappear again.
    const std::string before = routes(client_);
    ASSERT_EQ(request(helper, ascii(kFullTunnelConfiguration)), u"INTERFACE_CONFIGURED");
    ASSERT_EQ(request(helper, ascii(std::string("ADD_ROUTING_EXCEPTION ") + kServerAddress + " utun0")),
              u"ROUTING_EXCEPTION_ADDED");
    EXPECT_EQ(request(helper, u"SHUTDOWN"), u"OK");
    EXPECT_TRUE(stop(helper.processId));
    // The address's own network route stays with the address on the link.
    EXPECT_EQ(withoutLinesHolding(routes(client_), "dev utun0 proto kernel"), before);
    EXPECT_EQ(readTextFile(helper.stateDirectory + "/network.state"), "");
}

// Unlike after a shutdown, the table has to match without any filter: the interface is gone, and
// the kernel drops the route of its address along with it.
TEST_F(RoutingExceptionTest, RemovingTheInterfaceRestoresTheRoutingTable) {
    const Helper helper = startHelper(client_, scratchDirectory() + "/state");
    const std::string before = routes(client_);
    createTunnel(helper, kTunnel);
    ASSERT_EQ(request(helper, ascii(kFullTunnelConfiguration)), u"INTERFACE_CONFIGURED");
    ASSERT_EQ(request(helper, ascii(std::string("ADD_ROUTING_EXCEPTION ") + kServerAddress + " utun0")),
              u"ROUTING_EXCEPTION_ADDED");
    // Without this check the comparison below would also pass if the tunnel had never changed the
    // table.
    ASSERT_TRUE(contains(routes(client_), "0.0.0.0/1 dev utun0"));
    EXPECT_EQ(request(helper, u"REMOVE_INTERFACE utun0"), u"OK");
    EXPECT_EQ(routes(client_), before);
    EXPECT_EQ(readTextFile(helper.stateDirectory + "/network.state"), "");
}

// No ADD_ROUTING_EXCEPTION is sent here. The helper has to take the endpoint from the peer lines
// of the configuration and make the exception on its own.
TEST_F(RoutingExceptionTest, ConfiguredPeerEndpointGoesAroundTheFullTunnel) {
    const TunnelKeys serverKeys = makeTunnelKeys();
    const TunnelKeys clientKeys = makeTunnelKeys();
    startServerTunnel(serverKeys, clientKeys);
    const Helper helper = startHelper(client_, scratchDirectory() + "/state");
    createTunnel(helper, kTunnel);
    ASSERT_EQ(request(helper, ascii(kFullTunnelConfiguration)), u"INTERFACE_CONFIGURED");
    ASSERT_EQ(request(helper, ascii(peerConfiguration(serverKeys, clientKeys))), u"CONFIGURATION_SET");
    EXPECT_TRUE(contains(routeTo(client_, kServerAddress), std::string("via ") + kGatewayClientSide + " dev wan0"));
    EXPECT_TRUE(contains(routeTo(client_, "10.250.2.5"), "dev utun0"));
    // The route alone does not prove that the tunnel works, so a ping has to pass through it. It
    // is repeated because the handshake takes a moment.
    EXPECT_TRUE(waitUntil(
        [&] {
            return run(client_, {"ping", "-c", "1", "-W", "1", "10.8.0.1"}).succeeded();
        },
        kHandshakeLimit));

    // A configuration without the peer drops its exception.
    const std::string withoutPeers =
        "SET_CONFIGURATION utun0\nprivate_key=" + clientKeys.privateHex + "\nreplace_peers=true\n\n";
    // replace_peers=true with no peer after it empties the peer list, so no endpoint is left that
    // needs the route.
    ASSERT_EQ(request(helper, ascii(withoutPeers)), u"CONFIGURATION_SET");
    EXPECT_TRUE(contains(routeTo(client_, kServerAddress), "dev utun0"));
    EXPECT_EQ(readTextFile(helper.stateDirectory + "/network.state"), "");
}

// The program keeps the service it talks to outside a tunnel that is still connecting; the configurations that
// follow (its peers, the server's endpoint) must not take that exception away, and letting it go must not take
// away the route a peer's endpoint needs.
TEST_F(RoutingExceptionTest, AHostKeptOutsideStaysOutsideUntilLetGoAndNeverTakesAnEndpointsRoute) {
    const TunnelKeys serverKeys = makeTunnelKeys();
    const TunnelKeys clientKeys = makeTunnelKeys();
    // No host in the lab has this address; the test only looks at the route the client would take
    // to it.
    constexpr const char* kService = "10.250.2.5";
    const Helper helper = startHelper(client_, scratchDirectory() + "/state");
    const std::string before = routes(client_);
    createTunnel(helper, kTunnel);
    ASSERT_EQ(request(helper, ascii(kFullTunnelConfiguration)), u"INTERFACE_CONFIGURED");
    ASSERT_EQ(request(helper, ascii(std::string("ADD_ROUTING_EXCEPTION ") + kService + " utun0")),
              u"ROUTING_EXCEPTION_ADDED");
    ASSERT_EQ(request(helper, ascii(peerConfiguration(serverKeys, clientKeys))), u"CONFIGURATION_SET");
    // The endpoint is set under the name client-1, although the interface is utun0. Requests with
    // either name have to reach the same full tunnel, as the removal further down shows: it lets
    // go under client-1 what was added under utun0.
    ASSERT_EQ(request(helper, ascii(std::string("SET_SERVER_ENDPOINT_IP ") + kServerAddress + " client-1")),
              u"SERVER_ENDPOINT_IP_SET");
    ASSERT_EQ(request(helper, u"UPDATE_ROUTING_EXCEPTIONS_FOR_INTERFACE client-1"), u"ROUTING_EXCEPTIONS_UPDATED");
    EXPECT_TRUE(contains(routeTo(client_, kService), std::string("via ") + kGatewayClientSide + " dev wan0"));
    EXPECT_TRUE(contains(readTextFile(helper.stateDirectory + "/network.state"), kService));

    EXPECT_EQ(request(helper, ascii(std::string("REMOVE_ROUTING_EXCEPTION ") + kService + " client-1")),
              u"ROUTING_EXCEPTION_REMOVED");
    EXPECT_TRUE(contains(routeTo(client_, kService), "dev utun0"));
    EXPECT_FALSE(contains(readTextFile(helper.stateDirectory + "/network.state"), kService));
    // The relay is the service's own host: kept outside while connecting, then the peer's endpoint.
    ASSERT_EQ(request(helper, ascii(std::string("ADD_ROUTING_EXCEPTION ") + kServerAddress + " utun0")),
              u"ROUTING_EXCEPTION_ADDED");
    // The route now has two reasons to exist, this exception and the endpoint of the configured
    // peer. Letting the first go must leave the route for the second, or the tunnel would cut
    // itself off.
    EXPECT_EQ(request(helper, ascii(std::string("REMOVE_ROUTING_EXCEPTION ") + kServerAddress + " utun0")),
              u"ROUTING_EXCEPTION_REMOVED");
    EXPECT_TRUE(contains(routeTo(client_, kServerAddress), std::string("via ") + kGatewayClientSide + " dev wan0"));

    EXPECT_EQ(request(helper, u"REMOVE_INTERFACE utun0"), u"OK");
    // Removing the interface also has to take the endpoint's route, which no request has removed
    // by name.
    EXPECT_EQ(routes(client_), before);
    EXPECT_EQ(readTextFile(helper.stateDirectory + "/network.state"), "");
}

// Sends the same two endpoint requests without a full tunnel and with one, and the update once
// more after it is gone. The replies are the same each time, so only the routes show the
// difference.
TEST_F(RoutingExceptionTest, ServerEndpointOfTheProgramsTunnelIsRoutedAroundItsFullTunnel) {
    const TunnelKeys serverKeys = makeTunnelKeys();
    const TunnelKeys clientKeys = makeTunnelKeys();
    const Helper helper = startHelper(client_, scratchDirectory() + "/state");
    const std::u16string setEndpoint = ascii(std::string("SET_SERVER_ENDPOINT_IP ") + kServerAddress + " client-1");
    // No full tunnel yet: nothing to store, nothing to route.
    EXPECT_EQ(request(helper, setEndpoint), u"SERVER_ENDPOINT_IP_SET");
    EXPECT_EQ(request(helper, u"UPDATE_ROUTING_EXCEPTIONS_FOR_INTERFACE client-1"), u"ROUTING_EXCEPTIONS_UPDATED");
    // Here it is the ordinary default route that leads through the gateway, since nothing has been
    // configured yet.
    EXPECT_TRUE(contains(routeTo(client_, kServerAddress), "via " + std::string(kGatewayClientSide)));

    createTunnel(helper, kTunnel);
    ASSERT_EQ(request(helper, ascii(kFullTunnelConfiguration)), u"INTERFACE_CONFIGURED");
    ASSERT_EQ(request(helper, ascii(peerConfiguration(serverKeys, clientKeys))), u"CONFIGURATION_SET");
    EXPECT_EQ(request(helper, setEndpoint), u"SERVER_ENDPOINT_IP_SET");
    EXPECT_EQ(request(helper, u"UPDATE_ROUTING_EXCEPTIONS_FOR_INTERFACE client-1"), u"ROUTING_EXCEPTIONS_UPDATED");
    EXPECT_TRUE(contains(routeTo(client_, kServerAddress), std::string("via ") + kGatewayClientSide + " dev wan0"));

    EXPECT_EQ(request(helper, u"REMOVE_INTERFACE utun0"), u"OK");
    // An endpoint set while the tunnel was up must not bring its route back after the tunnel is
    // gone.
    EXPECT_EQ(request(helper, u"UPDATE_ROUTING_EXCEPTIONS_FOR_INTERFACE client-1"), u"ROUTING_EXCEPTIONS_UPDATED");
    EXPECT_FALSE(contains(routes(client_), kServerAddress));
    EXPECT_EQ(readTextFile(helper.stateDirectory + "/network.state"), "");
}

}  // namespace
}  // namespace QuillmereTest
