#include "RelaySourcePolicy.h"

#include <algorithm>

namespace DevService {
namespace {

struct Ipv4Range {
    quint32 network;
    int prefixLength;
    bool contains(quint32 address) const {
        const quint32 mask = prefixLength == 0 ? 0 : ~quint32{0} << (32 - prefixLength);
        return (address & mask) == network;
    }
};

// IANA's special-purpose IPv4 ranges that no device reaches the service from over the internet.
constexpr Ipv4Range kNonPublicIpv4[] = {
    {0x00000000, 8},   // this network
    {0x0a000000, 8},   // private
    {0x64400000, 10},  // shared address space (carrier-grade NAT)
    {0x7f000000, 8},   // loopback
    {0xa9fe0000, 16},  // link-local
    {0xac100000, 12},  // private
    {0xc0000000, 24},  // protocol assignments
    {0xc0000200, 24},  // documentation
    {0xc0586300, 24},  // 6to4 relay anycast
    {0xc0a80000, 16},  // private
    {0xc6120000, 15},  // benchmarking
    {0xc6336400, 24},  // documentation
    {0xcb007100, 24},  // documentation
    {0xe0000000, 4},   // multicast
    {0xf0000000, 4},   // reserved, broadcast
};

QHostAddress unmapped(const QHostAddress& address) {
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4) : address;
}

}  // namespace

bool RelaySourcePolicy::isPublicUnicast(const QHostAddress& given) {
    const QHostAddress address = unmapped(given);
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 value = address.toIPv4Address();
        return std::none_of(std::begin(kNonPublicIpv4), std::end(kNonPublicIpv4),
                            [value](const Ipv4Range& range) { return range.contains(value); });
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol) return false;
    // Global unicast is 2000::/3; within it the documentation prefix 2001:db8::/32 is no device's.
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    const bool globalUnicast = (bytes[0] & 0xe0) == 0x20;
    const bool documentation = bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x0d && bytes[3] == 0xb8;
    return globalUnicast && !documentation;
}

bool RelaySourcePolicy::isOwn(const QHostAddress& address) const {
    // Every loopback address reaches the relay host itself.
    return address.isLoopback() || std::any_of(ownAddresses_.begin(), ownAddresses_.end(),
                                               [&](const QHostAddress& own) { return unmapped(own).isEqual(address); });
}

bool RelaySourcePolicy::allows(const QHostAddress& given) const {
    if (allowNonPublic_) return true;
    const QHostAddress address = unmapped(given);
    return isPublicUnicast(address) && !isOwn(address);
}

bool RelaySourcePolicy::allows(const QHostAddress& given, quint16 port) const {
    const QHostAddress address = unmapped(given);
    return allows(address) && !(isOwn(address) && isRelayPort_(port));
}

}  // namespace DevService
