#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Helper/IPCListener/Win/PacketServices/StunEndpoint.h"
#include "Os/UdpSocket.h"

// How the local network's NAT treats UDP, found with the STUN tests of RFC 5780 from one local port:
// the mapping behaviour and the filtering behaviour. The one place that defines their words.
class NatBehaviorCheck {
public:
    // What one test got back; empty texts when it got nothing.
    struct TestAnswer {
        std::string mappedAddress;
        StunEndpoint otherAddress{"", 0};
        std::string sourceAddress;
        std::uint16_t sourcePort = 0;
    };

    static constexpr auto kTestTimeout = std::chrono::milliseconds(3000);
    static constexpr std::size_t kServersTried = 3;

    explicit NatBehaviorCheck(std::vector<StunEndpoint> servers);

    // With no server, up to three servers of the list in random order until one gives a known behaviour;
    // local port 0 picks one in 49152..65534, the same for every server.
    NatCheckResult checkNatBehavior(const std::optional<StunEndpoint>& server, std::uint16_t localPort) const;

    // One exchange; true and the answer's fields when the expected source answered in time.
    static bool runStunTest(Os::UdpSocket& socket, const std::vector<std::uint8_t>& request,
                            const std::string& destinationAddress, std::uint16_t destinationPort,
                            const std::string& expectedAddress, std::uint16_t expectedPort, TestAnswer& answer);

private:
    NatCheckResult checkWithServer(const StunEndpoint& server, std::uint16_t localPort) const;

    std::vector<StunEndpoint> servers_;
};
