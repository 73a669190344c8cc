#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace WireGuard {

// Which of an interface's addresses a server announces: every IPv4 address, and the global IPv6 addresses
// that are stable enough; a temporary IPv6 address only where the interface has no stable one.
class PublishedAddresses {
public:
    struct AddressInfo {
        std::vector<std::uint8_t> address;  // 4 or 16 bytes
        bool temporary = false;
        bool deprecated = false;
        bool usable = true;  // false while duplicate address detection runs or after it failed
    };
    struct InterfaceAddresses {
        std::string name;
        bool isTunnel = false;
        std::vector<AddressInfo> addresses;
    };
    enum class Ipv6AddressClass { NotGlobal = 0, TunnelInterface, NotUsable, Deprecated, Temporary, Stable };
    using Published = std::vector<std::pair<std::string, std::string>>;  // interface name, address text

    static Ipv6AddressClass classify(const InterfaceAddresses& owner, const AddressInfo& info);
    // Interface order, then address order within an interface.
    static Published select(const std::vector<InterfaceAddresses>& interfaces);
    // "name: addr published (tags), addr left out (tags); name2: ..." over the global IPv6 addresses only.
    static std::string describeGlobalIPv6(const std::vector<InterfaceAddresses>& interfaces);

    static bool isGlobalIpv6(const AddressInfo& info);
    static std::string text(const std::vector<std::uint8_t>& address);

private:
    // The interface's temporary address to publish when it has no stable one, or -1.
    static int fallbackIndex(const InterfaceAddresses& owner);
    static bool isPublished(const InterfaceAddresses& owner, std::size_t index, int fallback);
};

}  // namespace WireGuard
