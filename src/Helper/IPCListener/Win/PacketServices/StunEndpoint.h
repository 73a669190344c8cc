#pragma once

#include <cstdint>
#include <string>

// The port a STUN server listens on when none is named.
inline constexpr std::uint16_t kDefaultStunPort = 3478;

// One STUN server or transport address.
struct StunEndpoint {
    std::string host;
    std::uint16_t port = kDefaultStunPort;

    bool operator==(const StunEndpoint&) const = default;
};

// What the NAT behaviour check found: the behaviour and filtering words and the public address.
struct NatCheckResult {
    std::string behavior = "BEHAVIOR_UNKNOWN";
    std::string filtering = "FILTERING_UNKNOWN";
    std::string externalIP;
};
