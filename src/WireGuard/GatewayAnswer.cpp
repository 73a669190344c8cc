/*
 * Checks and cleans text received from a gateway. Both address tests parse with inet_pton and
 * compare in host byte order, where the first octet is the highest byte, so ranges can be tested
 * with shifts and masks.
 */
#include "WireGuard/GatewayAnswer.h"

#include <arpa/inet.h>

#include <cstdint>

namespace WireGuard::GatewayAnswer {
namespace {

constexpr std::size_t kLongestDottedQuad = 15;

}  // namespace

bool isUnicastIPv4(std::string_view text) {
    // An embedded NUL would end the C string early, and inet_pton would then accept the part
    // before it.
    if (text.empty() || text.size() > kLongestDottedQuad || text.find('\0') != std::string_view::npos) return false;
    // A string_view need not end in NUL, which inet_pton requires.
    const std::string copy(text);
    in_addr parsed{};
    if (::inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return false;
    // inet_pton already refuses leading zeros, missing parts and trailing bytes.
    const std::uint32_t address = ntohl(parsed.s_addr);
    const std::uint32_t first = address >> 24;
    if (first == 0 || first == 127 || first >= 224) return false;
    return (address & 0xffff0000u) != 0xa9fe0000u;  // 169.254.0.0/16
}

// Text that does not parse also gives false, so false alone does not mean a public address.
bool isPrivateIPv4(std::string_view text) {
    const std::string copy(text);
    in_addr parsed{};
    if (::inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return false;
    const std::uint32_t address = ntohl(parsed.s_addr);
    struct Range {
        std::uint32_t network;
        std::uint32_t mask;
    };
    static constexpr Range kUnreachableRanges[] = {
        {0x0a000000u, 0xff000000u},  // 10.0.0.0/8
        {0xac100000u, 0xfff00000u},  // 172.16.0.0/12
        {0xc0a80000u, 0xffff0000u},  // 192.168.0.0/16
        {0x64400000u, 0xffc00000u},  // 100.64.0.0/10
        {0x7f000000u, 0xff000000u},  // 127.0.0.0/8
        {0xa9fe0000u, 0xffff0000u},  // 169.254.0.0/16
    };
    for (const Range& range : kUnreachableRanges) {
        if ((address & range.mask) == range.network) return true;
    }
    return false;
}

std::string printable(const char* buffer, std::size_t capacity) {
    std::string text;
    // The capacity test comes before the read, so a buffer without a NUL is not read past its end.
    for (std::size_t index = 0; index < capacity && buffer[index] != '\0'; ++index) {
        const unsigned char byte = static_cast<unsigned char>(buffer[index]);
        text.push_back(byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '?');
    }
    return text;
}

}  // namespace WireGuard::GatewayAnswer
