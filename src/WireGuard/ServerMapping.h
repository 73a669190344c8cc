#pragma once

#include <QtGlobal>
#include <string>

namespace WireGuard {

enum class MappingBehavior { Unconfirmed = 0, EndpointIndependent = 1, Symmetric = 2 };

// The server's public mapping of its listen port as STUN showed it.
struct ServerMapping {
    std::string host;  // empty: no mapping
    int externalPort = 0;
    int localPort = 0;
    MappingBehavior behavior = MappingBehavior::Unconfirmed;
    qint64 confirmedAtMs = 0;

    std::string toText() const { return host + ":" + std::to_string(externalPort); }
    static const char* behaviorWord(MappingBehavior behavior) {
        switch (behavior) {
        case MappingBehavior::EndpointIndependent: return "endpoint-independent";
        case MappingBehavior::Symmetric: return "symmetric";
        default: return "unconfirmed";
        }
    }
};

}  // namespace WireGuard
