#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace QuillmereTest {

// The kinds of NAT the lab's router can make.
enum class NatKind {
    // Plain routing: the client's own address is seen outside.
    None,
    // Masquerade (one mapping per local port whatever the destination); unsolicited inbound dropped, so only
    // the exact address and port a packet went to can answer.
    EndpointIndependentMappingPortDependentFiltering,
    // Masquerade with random ports: a new mapping per destination.
    Symmetric,
    // A home gateway: masquerade, unsolicited inbound dropped unless miniupnpd forwards it (startGateway).
    // Its outside address is in a range miniupnpd accepts as public (see NatLabAddresses::kGatewayWan).
    UpnpGateway,
};

// What the lab's miniupnpd offers and allows.
struct GatewayOptions {
    bool upnp = true;
    bool natPmp = true;
    // Every mapping request is refused (miniupnpd's deny rule for the whole LAN).
    bool refuseMappings = false;
    // miniupnpd's secure mode: a LAN host may map and unmap only for its own address.
    bool secureMode = true;
};

// miniupnpd's configuration for a lab router ("wan0" outside, "lan1" inside on both): STUN towards the lab's
// coturn so that it learns its outside address, its rules in the table and chains gatewayRouterRuleset makes,
// and mappings allowed for the hosts of lan (the router's LAN range).
std::string miniupnpdConfiguration(const GatewayOptions& options, const std::string& lan);

const char* natKindName(NatKind kind);

// The nft ruleset of a router with WAN interface "wan0" for the kind.
std::string natRouterRuleset(NatKind kind);

// turnutils_natdiscovery's verdicts in the helper's words ("BEHAVIOR_EIM FILTERING_APDF"): a mapping that depends
// on the destination (address, or address and port) is symmetric.
std::string natdiscoveryWords(const std::string& output);

// Addresses of the lab; the same in every lab, since each lab has namespaces of its own.
struct NatLabAddresses {
    static constexpr const char* kClientLan = "10.250.20.0/24";
    static constexpr const char* kClient = "10.250.20.2";
    static constexpr const char* kRouterLan = "10.250.20.1";
    static constexpr const char* kRouterWan = "198.51.100.1";
    // The STUN server's two addresses (RFC 5780 needs a second one for change requests).
    static constexpr const char* kStunPrimary = "198.51.100.2";
    static constexpr const char* kStunAlternate = "198.51.100.3";
    static constexpr int kStunPort = 3478;
    static constexpr int kStunAlternatePort = 3479;
    static constexpr const char* kServerLan = "10.250.30.0/24";
    static constexpr const char* kServer = "10.250.30.2";
    static constexpr const char* kServerRouterLan = "10.250.30.1";
    static constexpr const char* kServerRouterWan = "203.0.113.1";
    static constexpr const char* kInternetToServerRouter = "203.0.113.2";
    // The gateway lab's outside link. miniupnpd refuses to map ports behind an outside address in a private or
    // reserved range (the documentation ranges above included): it reports itself not connected and answers
    // GetExternalIPAddress with "private/reserved address ... is not suitable for external IP". So this link
    // uses a range outside miniupnpd's reserved list; it exists only between the lab's namespaces.
    static constexpr const char* kGatewayWan = "192.0.3.1";
    static constexpr const char* kInternetToGateway = "192.0.3.2";
    // The same for a server router that is a NatKind::UpnpGateway.
    static constexpr const char* kServerGatewayWan = "192.0.4.1";
    static constexpr const char* kInternetToServerGateway = "192.0.4.2";
};

// What the helper's NAT-type check behind the client's router finds, per kind the check can classify.
struct NatKindCase {
    NatKind kind;
    const char* behavior;
    const char* filtering;
    const char* externalIp;
};

void PrintTo(const NatKindCase& natCase, std::ostream* out);
std::vector<NatKindCase> classifiableNatKinds();
// A test name's part for the case: the kind's name without dashes.
std::string natKindCaseName(const NatKindCase& natCase);

}  // namespace QuillmereTest
