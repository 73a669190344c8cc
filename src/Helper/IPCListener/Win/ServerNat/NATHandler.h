#pragma once

#include <cstdint>
#include <string>

#include "Helper/IPCListener/Win/UserSpaceNat/NATManager.h"

// The helper's own user-space NAT: server tunnels' subnets translated to the public address, from one port
// table, so that the NAT ports on that address stay unique. start() runs it for the configured subnet and every
// subnet added since, and throws a std::exception whose message says why the NAT cannot run; stop() is safe to
// call in any state.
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
    // Another tunnel's subnet, alongside the others; throws like start(). Only while the NAT runs.
    virtual void addSubnet(const std::u16string& subnet) = 0;
    // The subnet is no longer translated, and its clients' mappings are gone.
    virtual void removeSubnet(const std::u16string& subnet) = 0;
    // A server tunnel of the host: its own address, and the UDP port it listens on (0 while not known).
    struct OwnTunnel {
        std::u16string address;
        std::uint16_t port = 0;

        bool operator==(const OwnTunnel&) const = default;
    };
    // What the tunnel itself receives and sends (its datagrams, and the traffic to and from its own address,
    // which no mapping can concern) passes the NAT's rules untouched. Kept across restarts; a failure costs
    // speed, never a translation, and is logged.
    virtual void exemptOwnTunnel(const OwnTunnel& /*tunnel*/) {}
    virtual void removeOwnTunnel(const OwnTunnel& /*tunnel*/) {}
};
