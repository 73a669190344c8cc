#pragma once

#include <string>
#include <vector>

namespace Os {

// Argument vectors for iproute2's ip, the one place where they are built. Interface names, addresses
// and prefixes must have been checked by the caller; each goes in as one argument, never through a
// shell. Routes that these commands add or delete carry RouteTable::kOwnRouteProtocol, so a deletion
// never matches a route that someone else made. IPv4 routes go through RouteTable.
class IpCommand {
public:
    // Absolute path of ip; empty when it is not installed.
    static std::string toolPath();

    static std::vector<std::string> flushIpv4Addresses(const std::string& interfaceName);
    static std::vector<std::string> addIpv4Address(const std::string& interfaceName, const std::string& prefix);
    // Both in one change of the link: neither is made when one is refused.
    static std::vector<std::string> setMtuAndUp(const std::string& interfaceName, int mtu);
    static std::vector<std::string> setUp(const std::string& interfaceName);
    static std::vector<std::string> addIpv6Address(const std::string& interfaceName, const std::string& address);
    static std::vector<std::string> deleteIpv6Address(const std::string& interfaceName, const std::string& address);
    static std::vector<std::string> addIpv6Route(const std::string& interfaceName, const std::string& prefix);
    static std::vector<std::string> deleteIpv6Route(const std::string& interfaceName, const std::string& prefix);
};

}  // namespace Os
