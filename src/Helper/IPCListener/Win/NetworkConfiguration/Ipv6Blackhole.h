#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Helper/IPCListener/Win/NetworkConfiguration/CommandExecution.h"

// Keeps IPv6 from bypassing an IPv4-only tunnel: an IPv6 address and routes covering the IPv6 space on the
// tunnel, which has no IPv6 peer and drops what it gets. Nothing is recorded; the address and routes go
// with the interface.
class Ipv6Blackhole {
public:
    // A few prefixes cover the IPv6 space (the program sends its two halves); each costs a run of ip, three
    // when the set is made again, while every other request waits.
    static constexpr std::size_t kMaxRoutes = 16;

    explicit Ipv6Blackhole(CommandExecution runCommand);

    bool blackholeIpv6(const std::u16string& interfaceName, const std::u16string& address,
                       const std::vector<std::u16string>& routes);

private:
    CommandExecution runCommand_;

    // Empty when the address and every route were added, else why not.
    std::string addAddressAndRoutes(const std::string& name, const std::string& prefixedAddress,
                                    const std::vector<std::u16string>& routes);
};
