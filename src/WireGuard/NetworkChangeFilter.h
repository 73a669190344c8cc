#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "WireGuard/RouteNetlinkMessage.h"

namespace WireGuard {

// Decides which kernel notices are a major network change: a link that is not a tunnel ("utun...")
// appeared or went away, the IPv4 default route moved to another link, or the default route's link
// changed its state (up, running, carrier, operational state). Repeats that change nothing are dropped.
class NetworkChangeFilter {
public:
    // Seeds the known links and the default route from a dump without reporting anything.
    void seed(const RouteNetlinkEvent& event);
    // True when the notice is a major change; the text says what changed, for the log.
    bool isMajorChange(const RouteNetlinkEvent& event, std::string& what);

    std::uint32_t defaultRouteInterface() const { return defaultRouteInterface_; }

    static bool isTunnelName(const std::string& name);

private:
    bool isDefaultRoute(const RouteNetlinkEvent& event) const;
    static std::string signature(const RouteNetlinkEvent& event);
    std::string signatureOf(std::uint32_t interfaceIndex) const;

    std::unordered_map<std::uint32_t, std::string> knownLinks_;  // index -> its last signature
    std::unordered_set<std::uint32_t> tunnelLinks_;
    std::uint32_t defaultRouteInterface_ = 0;
    std::string lastDefaultInterfaceSignature_;
};

}  // namespace WireGuard
