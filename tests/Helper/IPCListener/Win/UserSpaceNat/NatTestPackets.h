#pragma once

#include <arpa/inet.h>

#include <cstdint>

namespace QuillmereTest::NatTestPackets {

// The IP protocols the user-space NAT translates.
constexpr std::uint8_t kIcmp = 1;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

// An IPv4 address in network byte order, as packets and the NAT's tables hold it.
inline std::uint32_t address(const char* text) {
    in_addr value{};
    inet_pton(AF_INET, text, &value);
    return value.s_addr;
}

// A client behind the tunnel and a host on the outside.
inline const std::uint32_t kClient = address("10.8.0.2");
inline const std::uint32_t kRemote = address("192.0.2.2");

}  // namespace QuillmereTest::NatTestPackets
