/*
 * Produces the texts that give a lab router its NAT behavior and the words that tests compare it
 * by. natRouterRuleset turns a kind into nft rules, and miniupnpdConfiguration writes the daemon
 * settings that go with the gateway's rules. natdiscoveryWords reduces a discovery tool's output
 * to the same vocabulary that classifiableNatKinds lists as expected results. The functions only
 * build values; loading rules and starting programs is left to the caller.
 */
#include "NatLab.h"

namespace QuillmereTest {

const char* natKindName(NatKind kind) {
    switch (kind) {
        case NatKind::None:
            return "none";
        case NatKind::EndpointIndependentMappingPortDependentFiltering:
            return "eim-apdf";
        case NatKind::Symmetric:
            return "symmetric";
        case NatKind::UpnpGateway:
            return "upnp-gateway";
    }
    // Reached only by a value outside the enumerators. Without a default case, compilers can warn
    // when a new kind is not handled.
    return "?";
}

namespace {

// miniupnpd (nftables build) adds its filter rules in the inet family and its NAT rules in the ip family, to
// tables and chains that must already exist; it jumps nowhere itself, so the base chains jump to them.
std::string gatewayRouterRuleset() {
    // Order matters in the base chains: miniupnpd's forward chain is visited before the final
    // drop, so a mapping it adds can let new inbound traffic through, and its postrouting chain
    // comes before the general masquerade.
    return "table inet miniupnpd {\n"
           "  chain forward { type filter hook forward priority filter; policy accept;\n"
           "    ct state established,related accept; iifname \"wan0\" jump forward_miniupnpd; iifname \"wan0\" drop; "
           "}\n"
           "  chain forward_miniupnpd { }\n"
           "  chain prerouting { type nat hook prerouting priority dstnat; policy accept; jump prerouting_miniupnpd; "
           "}\n"
           "  chain postrouting { type nat hook postrouting priority srcnat; policy accept;\n"
           "    jump postrouting_miniupnpd; oifname \"wan0\" masquerade; }\n"
           "  chain prerouting_miniupnpd { }\n"
           "  chain postrouting_miniupnpd { }\n"
           "}\n";
}

}  // namespace

std::string miniupnpdConfiguration(const GatewayOptions& options, const std::string& lan) {
    const auto yesNo = [](bool on) { return std::string(on ? "yes" : "no"); };
    std::string text = "ext_ifname=wan0\nlistening_ip=lan1\nhttp_port=0\n";
    text += "enable_upnp=" + yesNo(options.upnp) + "\nenable_natpmp=" + yesNo(options.natPmp) + "\n";
    text += "ext_perform_stun=yes\next_stun_host=" + std::string(NatLabAddresses::kStunPrimary) +
            "\next_stun_port=" + std::to_string(NatLabAddresses::kStunPort) + "\n";
    text += "secure_mode=" + yesNo(options.secureMode) + "\nsystem_uptime=yes\n";
    text += "uuid=7c1e5a36-2f0b-4d8e-9a47-3b6c5d2e1f90\n";
    // These names must match the table and chains in gatewayRouterRuleset; change both together.
    text +=
        "upnp_table_name=miniupnpd\nupnp_nat_table_name=miniupnpd\nupnp_forward_chain=forward_miniupnpd\n"
        "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n";
    if (!options.refuseMappings)
        text += "allow 1024-65535 " + lan + " 1024-65535\n";
    text += "deny 0-65535 0.0.0.0/0 0-65535\n";
    return text;
}

std::string natRouterRuleset(NatKind kind) {
    if (kind == NatKind::None) return "table ip natlab {\n}\n";
    if (kind == NatKind::UpnpGateway) return gatewayRouterRuleset();
    // Plain masquerade keeps the source port where it can, so two destinations both see port 5000
    // as 5000; "random" picks a port per connection, so they see different ones.
    const std::string masquerade = kind == NatKind::Symmetric ? "masquerade random" : "masquerade";
    const std::string dropUnsolicited = "iifname \"wan0\" ct state established,related accept; iifname \"wan0\" drop; ";
    // The drop is needed in both chains: an outside packet that matches no mapping is addressed to
    // the router itself and meets input, while one sent straight to a LAN address meets forward.
    return "table ip natlab {\n"
           "  chain postrouting { type nat hook postrouting priority srcnat; oifname \"wan0\" " +
           masquerade +
           "; }\n"
           "  chain input { type filter hook input priority filter; " +
           dropUnsolicited +
           "}\n"
           "  chain forward { type filter hook forward priority filter; " +
           dropUnsolicited +
           "}\n"
           "}\n";
}

std::string natdiscoveryWords(const std::string& output) {
    std::string behavior = "BEHAVIOR_UNKNOWN";
    std::string filtering = "FILTERING_UNKNOWN";
    // The search is case-sensitive, so "Dependent Mapping" does not match inside "Independent
    // Mapping", yet covers both the address and the address-and-port forms. Output with neither
    // phrase stays UNKNOWN.
    if (output.find("Endpoint Independent Mapping") != std::string::npos) {
        behavior = "BEHAVIOR_EIM";
    } else if (output.find("Dependent Mapping") != std::string::npos) {
        behavior = "BEHAVIOR_SYM";
    }
    if (output.find("Endpoint Independent Filtering") != std::string::npos) {
        filtering = "FILTERING_EIF";
    } else if (output.find("Address and Port Dependent Filtering") != std::string::npos) {
        filtering = "FILTERING_APDF";
    } else if (output.find("Address Dependent Filtering") != std::string::npos) {
        filtering = "FILTERING_ADF";
    }
    return behavior + " " + filtering;
}

// GoogleTest finds this by argument-dependent lookup and prints the kind's name instead of the
// struct's raw bytes.
void PrintTo(const NatKindCase& natCase, std::ostream* out) { *out << natKindName(natCase.kind); }

// Symmetric shares its filtering verdict with the plain masquerade because both load the same drop
// rules. Without NAT the external address is the client's own.
std::vector<NatKindCase> classifiableNatKinds() {
    return {{NatKind::None, "BEHAVIOR_EIM", "FILTERING_EIF", NatLabAddresses::kClient},
            {NatKind::EndpointIndependentMappingPortDependentFiltering, "BEHAVIOR_EIM", "FILTERING_APDF",
             NatLabAddresses::kRouterWan},
            {NatKind::Symmetric, "BEHAVIOR_SYM", "FILTERING_APDF", NatLabAddresses::kRouterWan}};
}

std::string natKindCaseName(const NatKindCase& natCase) {
    std::string name = natKindName(natCase.kind);
    // GoogleTest accepts only letters, digits and underscores in parameter names: "eim-apdf"
    // becomes "eimapdf".
    std::erase(name, '-');
    return name;
}

}  // namespace QuillmereTest
