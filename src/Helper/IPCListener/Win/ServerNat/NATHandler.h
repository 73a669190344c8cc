#pragma once

#include <string>

#include "Helper/IPCListener/Win/UserSpaceNat/NATManager.h"

// The helper's own user-space NAT for a server tunnel's subnet. start() throws a std::exception whose
// message says why the NAT cannot run; stop() is safe to call in any state.
class NATHandler {
public:
    struct Config {
        std::u16string vpnSubnet;  // a.b.c.d/n
        std::u16string publicIp;   // dotted IPv4 address of the host's default-route interface
        NATManager::Settings natConfig = {};

        bool operator==(const Config&) const = default;
    };

    virtual ~NATHandler() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};
