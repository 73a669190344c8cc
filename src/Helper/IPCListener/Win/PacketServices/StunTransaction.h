#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Os/UdpSocket.h"

// One STUN request and the answer to it. An answer counts only when it matches the request (type, magic
// cookie, transaction id) and comes from the address it is expected from; anything else is dropped and
// the wait goes on, so a sender off the path cannot plant a mapped address.
class StunTransaction {
public:
    struct Answer {
        std::vector<std::uint8_t> bytes;
        std::string sourceAddress;
        std::uint16_t sourcePort = 0;
    };

    static constexpr std::size_t kReceiveBufferBytes = 512;

    // Sends the request to destination and waits up to the limit for the answer from expected.
    static std::optional<Answer> run(Os::UdpSocket& socket, const std::vector<std::uint8_t>& request,
                                     const std::string& destinationAddress, std::uint16_t destinationPort,
                                     const std::string& expectedAddress, std::uint16_t expectedPort,
                                     std::chrono::milliseconds limit);
};
