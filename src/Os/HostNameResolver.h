#pragma once

#include <optional>
#include <string>

namespace Os {

// Name lookups through the system resolver (getaddrinfo).
class HostNameResolver {
public:
    // The first IPv4 address of the name, else its first IPv6 address, as text; absent when it has none.
    static std::optional<std::string> resolve(const std::string& hostName);
    // The first IPv4 address of the name as dotted text; absent when it has none.
    static std::optional<std::string> resolveIpv4(const std::string& hostName);
};

}  // namespace Os
