// A datagram as the network monitor reads it from the kernel: any bytes give only well-formed events
// (addresses of 4 or 16 bytes), never a read past the datagram, and the change filter takes them all.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "WireGuard/NetworkChangeFilter.h"
#include "WireGuard/RouteNetlinkMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the datagram's size, so that a sanitizer sees any read past it.
    const std::vector<std::uint8_t> datagram(data, data + size);
    WireGuard::NetworkChangeFilter filter;
    for (const auto& event : WireGuard::parseRouteNetlinkDatagram(datagram.data(), datagram.size())) {
        using Kind = WireGuard::RouteNetlinkEvent::Kind;
        const bool isAddress = event.kind == Kind::AddressNew || event.kind == Kind::AddressDeleted;
        if (isAddress && event.address.size() != 4 && event.address.size() != 16) __builtin_trap();
        if (event.interfaceName.size() > datagram.size()) __builtin_trap();
        std::string what;
        filter.isMajorChange(event, what);
    }
    return 0;
}
