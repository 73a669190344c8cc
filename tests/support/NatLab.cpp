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
    }
    return "?";
}

std::string natRouterRuleset(NatKind kind) {
    if (kind == NatKind::None) return "table ip natlab {\n}\n";
    const std::string masquerade = kind == NatKind::Symmetric ? "masquerade random" : "masquerade";
    const std::string dropUnsolicited = "iifname \"wan0\" ct state established,related accept; iifname \"wan0\" drop; ";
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

}  // namespace QuillmereTest
