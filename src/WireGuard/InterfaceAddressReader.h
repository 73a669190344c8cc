#pragma once

#include <vector>

#include "WireGuard/PublishedAddresses.h"
#include "WireGuard/RouteNetlinkMessage.h"

namespace WireGuard {

// The addresses of every interface that is up and not loopback, with the kernel's address flags, as
// the network namespace of the calling thread has them.
class InterfaceAddressReader {
public:
    // Empty when the kernel cannot be asked.
    static std::vector<PublishedAddresses::InterfaceAddresses> read();
    // The same from notices already received: the links first, then their addresses.
    static std::vector<PublishedAddresses::InterfaceAddresses> fromEvents(const std::vector<RouteNetlinkEvent>& links,
                                                                          const std::vector<RouteNetlinkEvent>& addresses);
    static PublishedAddresses::AddressInfo addressInfo(const RouteNetlinkEvent& address);
};

}  // namespace WireGuard
