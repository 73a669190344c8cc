/*
 * Decides which interface addresses are announced and can explain the decision for IPv6 as text.
 * Selection and explanation both work out one fallback index per interface and put each address
 * they consider through the same test, so the two agree. The functions keep no state; everything
 * comes from the interface list passed in.
 */
#include "WireGuard/PublishedAddresses.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace WireGuard {

namespace {

constexpr std::size_t kIpv4Bytes = 4;
constexpr std::size_t kIpv6Bytes = 16;

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string result;
    for (const auto& part : parts) result += (result.empty() ? "" : separator) + part;
    return result;
}

}  // namespace

// The size test comes first, so the first byte is read only from a 16-byte address. The mask keeps
// the top three bits: 0x2A gives 0x20 and is global, 0xFE (link-local) and 0xFD (unique local)
// give 0xE0 and are not.
bool PublishedAddresses::isGlobalIpv6(const AddressInfo& info) {
    // 2000::/3
    return info.address.size() == kIpv6Bytes && (info.address[0] & 0xE0) == 0x20;
}

// Any length other than 4 or 16 bytes gives an empty string.
std::string PublishedAddresses::text(const std::vector<std::uint8_t>& address) {
    char buffer[INET6_ADDRSTRLEN] = {};
    const int family = address.size() == kIpv6Bytes ? AF_INET6 : AF_INET;
    if (address.size() != kIpv4Bytes && address.size() != kIpv6Bytes) return {};
    return ::inet_ntop(family, address.data(), buffer, sizeof buffer) ? buffer : std::string();
}

// The first matching reason wins, so the order matters: a temporary address that is also
// deprecated counts as Deprecated. Temporary therefore means that nothing else speaks against the
// address, which is what makes it fit as a fallback.
PublishedAddresses::Ipv6AddressClass PublishedAddresses::classify(const InterfaceAddresses& owner,
                                                                  const AddressInfo& info) {
    if (!isGlobalIpv6(info)) return Ipv6AddressClass::NotGlobal;
    if (owner.isTunnel) return Ipv6AddressClass::TunnelInterface;
    if (!info.usable) return Ipv6AddressClass::NotUsable;
    if (info.deprecated) return Ipv6AddressClass::Deprecated;
    if (info.temporary) return Ipv6AddressClass::Temporary;
    return Ipv6AddressClass::Stable;
}

int PublishedAddresses::fallbackIndex(const InterfaceAddresses& owner) {
    int fallback = -1;
    for (std::size_t i = 0; i < owner.addresses.size(); ++i) {
        const auto& info = owner.addresses[i];
        // Skips the same cases that classify() ranks before Temporary, so only temporary and
        // stable addresses get past here. Keep the two in step.
        if (!isGlobalIpv6(info) || owner.isTunnel || !info.usable || info.deprecated) continue;
        // One stable address rules out a fallback even if a temporary one was already noted:
        // [temporary, stable] gives -1, [deprecated, temporary, temporary] gives 1.
        if (!info.temporary) return -1;
        if (fallback < 0) fallback = static_cast<int>(i);
    }
    return fallback;
}

bool PublishedAddresses::isPublished(const InterfaceAddresses& owner, std::size_t index, int fallback) {
    const auto& info = owner.addresses[index];
    // IPv4 passes whatever its flags and even on a tunnel interface; those conditions apply to
    // IPv6 alone.
    if (info.address.size() == kIpv4Bytes) return true;
    return static_cast<int>(index) == fallback || classify(owner, info) == Ipv6AddressClass::Stable;
}

PublishedAddresses::Published PublishedAddresses::select(const std::vector<InterfaceAddresses>& interfaces) {
    Published result;
    for (const auto& owner : interfaces) {
        const int fallback = fallbackIndex(owner);
        for (std::size_t i = 0; i < owner.addresses.size(); ++i) {
            if (isPublished(owner, i, fallback)) result.emplace_back(owner.name, text(owner.addresses[i].address));
        }
    }
    return result;
}

std::string PublishedAddresses::describeGlobalIPv6(const std::vector<InterfaceAddresses>& interfaces) {
    std::vector<std::string> parts;
    for (const auto& owner : interfaces) {
        const int fallback = fallbackIndex(owner);
        std::vector<std::string> entries;
        for (std::size_t i = 0; i < owner.addresses.size(); ++i) {
            const auto& info = owner.addresses[i];
            if (!isGlobalIpv6(info)) continue;
            // Tags come from the raw flags, not from classify(), so an address with several
            // reasons shows them all. A lone temporary address reads "eth0: 2001:db8::5 published
            // (temporary, no stable address)".
            std::vector<std::string> tags;
            if (owner.isTunnel) tags.emplace_back("tunnel");
            if (info.temporary) tags.emplace_back("temporary");
            if (info.deprecated) tags.emplace_back("deprecated");
            if (!info.usable) tags.emplace_back("not usable");
            if (static_cast<int>(i) == fallback) tags.emplace_back("no stable address");
            std::string entry = text(info.address) + (isPublished(owner, i, fallback) ? " published" : " left out");
            if (!tags.empty()) entry += " (" + joined(tags, ", ") + ")";
            entries.push_back(std::move(entry));
        }
        // An interface without global IPv6 addresses is left out, so the whole text is empty when
        // there are none.
        if (!entries.empty()) parts.push_back(owner.name + ": " + joined(entries, ", "));
    }
    return joined(parts, "; ");
}

}  // namespace WireGuard
