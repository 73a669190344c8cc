// The NAT lab itself: the routes between its parts, the server router's kinds, and a lab held open for a trial
// by hand.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>

#include "NatLabFixture.h"

namespace QuillmereTest {
namespace {

class NatLabFixtureTest : public NatLabFixture<> {};

TEST_F(NatLabFixtureTest, ClientReachesTheInternetAndTheServerRoutersOutsideAddress) {
    const auto lab = buildNatLab(NatKind::Symmetric, true);
    runOk(lab.client, {"ping", "-c1", "-W2", A::kStunAlternate});
    runOk(lab.client, {"ping", "-c1", "-W2", A::kServerRouterWan});
    runOk(lab.server, {"ping", "-c1", "-W2", A::kStunPrimary});
    // The client's LAN is hidden behind the router: nothing outside can start a conversation with it.
    EXPECT_FALSE(run(lab.internet, {"ping", "-c1", "-W1", A::kClient}).succeeded());
}

TEST_F(NatLabFixtureTest, MoreClientLanHostsShareTheLanAndTheRoutersNat) {
    auto lab = buildNatLab(NatKind::EndpointIndependentMappingPortDependentFiltering);
    const std::string second = addClientLanHost(lab);
    const std::string third = addClientLanHost(lab);
    runOk(second, {"ping", "-c1", "-W2", A::kClient});
    runOk(lab.client, {"ping", "-c1", "-W2", clientLanHostAddress(1)});
    runOk(third, {"ping", "-c1", "-W2", A::kStunPrimary});
    runOk(lab.client, {"ping", "-c1", "-W2", A::kStunPrimary});
    EXPECT_FALSE(run(lab.internet, {"ping", "-c1", "-W1", clientLanHostAddress(0)}).succeeded());
}

// Each host's programs read a resolver file of the host's own as /etc/resolv.conf, and that is the file a helper
// there manages (QUILLMERE_RESOLV_CONF): a lab client's tunnel DNS never reaches the machine's.
TEST_F(NatLabFixtureTest, EachHostReadsAndManagesAResolverFileOfItsOwn) {
    const std::string client = addNamespace();
    const std::string server = addNamespace();
    std::ofstream(resolverFile(client)) << "nameserver 192.0.2.53\n";
    for (const auto& [host, content] :
         {std::pair{client, "nameserver 192.0.2.53\n"}, std::pair{server, "nameserver 127.0.0.1\n"}}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(runOk(host, {"cat", "/etc/resolv.conf"}), content);
        EXPECT_EQ(runOk(host, {"sh", "-c", "cat \"$QUILLMERE_RESOLV_CONF\""}), content);
    }
}

struct ServerSideCase {
    NatKind client;
    NatKind server;
    // What turnutils_natdiscovery reports from the server (natdiscoveryWords).
    const char* discovered;
    // The router's own address takes no unsolicited inbound either.
    bool routerDropsUnsolicited;
};

void PrintTo(const ServerSideCase& c, std::ostream* out) {
    *out << "client " << natKindName(c.client) << ", server " << natKindName(c.server);
}

class NatLabServerSideTest : public NatLabFixture<>, public ::testing::WithParamInterface<ServerSideCase> {
protected:
    static constexpr int kProbePort = 41000;

    // A UDP receiver on kProbePort in the namespace; the returned predicate says whether a probe has arrived.
    std::function<bool()> listen(const std::string& host) {
        const std::string log = scratchDirectory() + "/heard-" + host + ".log";
        start(host,
              {"python3", "-u", "-c",
               "import socket, sys\n"
               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
               "s.bind(('0.0.0.0', int(sys.argv[1])))\n"
               "print('listening')\n"
               "while True:\n"
               "    data, sender = s.recvfrom(100)\n"
               "    print(data.decode(), sender[0])\n",
               std::to_string(kProbePort)},
              log);
        const auto contains = [log](const std::string& text) {
            std::ifstream file(log);
            return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()).find(text) !=
                   std::string::npos;
        };
        EXPECT_TRUE(waitUntil([=] { return contains("listening"); }, std::chrono::seconds(10)));
        return [=] { return contains("probe"); };
    }

    void sendProbe(const std::string& host, const std::string& address) {
        runOk(host, {"python3", "-c",
                     "import socket, sys\n"
                     "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                     "for _ in range(3): s.sendto(b'probe', (sys.argv[1], int(sys.argv[2])))\n",
                     address, std::to_string(kProbePort)});
    }
};

// Each kind of the server's router as STUN sees it from the server, and what unsolicited inbound UDP from the
// client's side meets; the client's router has a kind of its own, NAT or none.
TEST_P(NatLabServerSideTest, ServerRouterBehavesAsItsKind) {
    const auto& expected = GetParam();
    const auto lab = buildNatLab(expected.client, expected.server);
    const bool gateway = expected.server == NatKind::UpnpGateway;
    if (gateway) {
        startGateway(lab);
    } else {
        startStunServer(lab);
    }
    const auto discovery = run(lab.server, {"turnutils_natdiscovery", "-m", "-f", A::kStunPrimary});
    EXPECT_EQ(natdiscoveryWords(discovery.output), expected.discovered) << discovery.output;

    const auto serverHeard = listen(lab.server);
    if (expected.server == NatKind::None) {
        sendProbe(lab.client, A::kServer);
        EXPECT_TRUE(waitUntil(serverHeard, std::chrono::seconds(10))) << "the server's own address is not reached";
        return;
    }
    const auto routerHeard = expected.routerDropsUnsolicited ? listen(lab.serverRouter) : [] { return false; };
    const std::string outside = gateway ? A::kServerGatewayWan : A::kServerRouterWan;
    sendProbe(lab.client, outside);
    // Nothing may arrive; the wait only gives a wrongly passed probe its time.
    EXPECT_FALSE(waitUntil([&] { return serverHeard() || routerHeard(); }, std::chrono::seconds(2)));
    if (!gateway) return;

    const std::string port = std::to_string(kProbePort);
    runOk(lab.server, {"upnpc", "-e", "lab", "-a", A::kServer, port, port, "UDP"});
    sendProbe(lab.client, outside);
    EXPECT_TRUE(waitUntil(serverHeard, std::chrono::seconds(10)))
        << "the mapped port is not reached\n"
        << run(lab.serverRouter, {"nft", "list", "table", "inet", "miniupnpd"}).output << gatewayLog();
}

INSTANTIATE_TEST_SUITE_P(
    ServerRouterKinds, NatLabServerSideTest,
    ::testing::Values(ServerSideCase{NatKind::EndpointIndependentMappingPortDependentFiltering, NatKind::None,
                                     "BEHAVIOR_EIM FILTERING_EIF", false},
                      ServerSideCase{NatKind::None, NatKind::EndpointIndependentMappingPortDependentFiltering,
                                     "BEHAVIOR_EIM FILTERING_APDF", true},
                      ServerSideCase{NatKind::None, NatKind::Symmetric, "BEHAVIOR_SYM FILTERING_APDF", true},
                      // The client behind its own NAT, as a client whose peer has opened a port on its gateway.
                      ServerSideCase{NatKind::EndpointIndependentMappingPortDependentFiltering, NatKind::UpnpGateway,
                                     "BEHAVIOR_EIM FILTERING_APDF", false}),
    [](const auto& info) {
        std::string name = std::string(natKindName(info.param.client)) + "_" + natKindName(info.param.server);
        std::erase(name, '-');
        return name;
    });

// Run by hand (see docs/nat-lab.md): builds a lab of the kind in QUILLMERE_NAT_LAB_KIND (none, eim-apdf,
// symmetric, upnp-gateway), its server router of the kind in QUILLMERE_NAT_LAB_SERVER_KIND (plain masquerade when
// unset), starts coturn (and miniupnpd for upnp-gateway), prints the namespaces and waits for Enter before it
// removes everything.
TEST_F(NatLabFixtureTest, DISABLED_HoldForTrial) {
    const auto kindNamed = [](const char* variable) -> std::optional<NatKind> {
        const char* wanted = std::getenv(variable);
        for (NatKind candidate : {NatKind::None, NatKind::EndpointIndependentMappingPortDependentFiltering,
                                  NatKind::Symmetric, NatKind::UpnpGateway}) {
            if (wanted != nullptr && std::string(wanted) == natKindName(candidate)) return candidate;
        }
        return std::nullopt;
    };
    const NatKind kind =
        kindNamed("QUILLMERE_NAT_LAB_KIND").value_or(NatKind::EndpointIndependentMappingPortDependentFiltering);
    const auto serverKind = kindNamed("QUILLMERE_NAT_LAB_SERVER_KIND");
    const auto lab = serverKind ? buildNatLab(kind, *serverKind) : buildNatLab(kind, true);
    const bool serverGateway = serverKind == NatKind::UpnpGateway;
    if (kind == NatKind::UpnpGateway || serverGateway) {
        startGateway(lab);
        std::cout << "miniupnpd (UPnP IGD and NAT-PMP) serves the "
                  << (kind == NatKind::UpnpGateway ? "client" : "server") << "'s LAN; try: ip netns exec "
                  << (kind == NatKind::UpnpGateway ? lab.client : lab.server) << " upnpc -s\n";
    } else {
        startStunServer(lab);
    }
    std::cout << "NAT lab (" << natKindName(kind) << ", server side "
              << (serverKind ? natKindName(*serverKind) : "masquerade") << ") is up:\n"
              << "  client         " << lab.client << "  " << A::kClient << "\n"
              << "  router         " << lab.router << "  outside "
              << (kind == NatKind::UpnpGateway ? A::kGatewayWan : A::kRouterWan) << "\n"
              << "  internet       " << lab.internet << "  coturn on " << A::kStunPrimary << " and "
              << A::kStunAlternate << " port " << A::kStunPort << "/" << A::kStunAlternatePort << "\n"
              << "  server router  " << lab.serverRouter << "  outside "
              << (serverGateway ? A::kServerGatewayWan : A::kServerRouterWan) << "\n"
              << "  server         " << lab.server << "  " << A::kServer << "\n"
              << "Try: ip netns exec " << lab.client << " turnutils_natdiscovery -m -f " << A::kStunPrimary << "\n"
              << "Press Enter to remove the lab." << std::endl;
    std::cin.get();
}

}  // namespace
}  // namespace QuillmereTest
