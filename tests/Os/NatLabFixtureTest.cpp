// The NAT lab itself: the routes between its parts, and a lab held open for a trial by hand.
#include <cstdlib>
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

// Run by hand (see docs/nat-lab.md): builds a lab of the kind in QUILLMERE_NAT_LAB_KIND (none, eim-apdf,
// symmetric, upnp-gateway), starts coturn (and miniupnpd for upnp-gateway), prints the namespaces and waits for Enter
// before it removes everything.
TEST_F(NatLabFixtureTest, DISABLED_HoldForTrial) {
    const char* wanted = std::getenv("QUILLMERE_NAT_LAB_KIND");
    NatKind kind = NatKind::EndpointIndependentMappingPortDependentFiltering;
    for (NatKind candidate : {NatKind::None, NatKind::EndpointIndependentMappingPortDependentFiltering,
                              NatKind::Symmetric, NatKind::UpnpGateway}) {
        if (wanted != nullptr && std::string(wanted) == natKindName(candidate)) kind = candidate;
    }
    const auto lab = buildNatLab(kind, true);
    if (kind == NatKind::UpnpGateway) {
        startGateway(lab);
        std::cout << "miniupnpd (UPnP IGD and NAT-PMP) serves the client's LAN; try: ip netns exec " << lab.client
                  << " upnpc -s\n";
    } else {
        startStunServer(lab);
    }
    std::cout << "NAT lab (" << natKindName(kind) << ") is up:\n"
              << "  client         " << lab.client << "  " << A::kClient << "\n"
              << "  router         " << lab.router << "  outside "
              << (kind == NatKind::UpnpGateway ? A::kGatewayWan : A::kRouterWan) << "\n"
              << "  internet       " << lab.internet << "  coturn on " << A::kStunPrimary << " and "
              << A::kStunAlternate << " port " << A::kStunPort << "/" << A::kStunAlternatePort << "\n"
              << "  server router  " << lab.serverRouter << "  outside " << A::kServerRouterWan << "\n"
              << "  server         " << lab.server << "  " << A::kServer << "\n"
              << "Try: ip netns exec " << lab.client << " turnutils_natdiscovery -m -f " << A::kStunPrimary << "\n"
              << "Press Enter to remove the lab." << std::endl;
    std::cin.get();
}

}  // namespace
}  // namespace QuillmereTest
