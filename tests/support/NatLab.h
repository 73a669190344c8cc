#pragma once

#include <string>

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
};

const char* natKindName(NatKind kind);

// The nft ruleset of a router with WAN interface "wan0" for the kind.
std::string natRouterRuleset(NatKind kind);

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
};

}  // namespace QuillmereTest
