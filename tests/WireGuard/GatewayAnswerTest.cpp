// What a gateway's answers must look like before they are used or logged.
#include <gtest/gtest.h>

#include <string>

#include "WireGuard/GatewayAnswer.h"

namespace {

using WireGuard::GatewayAnswer::isPrivateIPv4;
using WireGuard::GatewayAnswer::isUnicastIPv4;
using WireGuard::GatewayAnswer::printable;

// A private or shared address passes this check, since it is still unicast. The refused rows fail
// either by range (first byte 0, 127 or 224 and up, or 169.254) or by spelling, such as a leading
// zero, a space or a missing part.
TEST(GatewayAnswerTest, OnlyAStrictUnicastDottedQuadIsAnExternalAddress) {
    const struct {
        const char* text;
        bool usable;
    } cases[] = {
        {"192.0.3.1", true},
        {"10.0.0.1", true},
        {"100.64.0.1", true},
        {"0.0.0.0", false},
        {"0.1.2.3", false},
        {"127.0.0.1", false},
        {"169.254.1.1", false},
        {"224.1.2.3", false},
        {"239.255.255.250", false},
        {"240.0.0.1", false},
        {"255.255.255.255", false},
        {"", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"01.2.3.4", false},
        {"1.2.3.256", false},
        {"1.2.3.4 ", false},
        {" 1.2.3.4", false},
        {"1.2.3.4x", false},
        {"::1", false},
        {"1.2.3.4567890123456", false},
    };
    for (const auto& example : cases) EXPECT_EQ(isUnicastIPv4(example.text), example.usable) << example.text;
    EXPECT_FALSE(isUnicastIPv4(std::string("1.2.3.4\0junk", 12)));
}

// A gateway behind a second NAT names an address of these ranges; the edges of each range decide.
TEST(GatewayAnswerTest, PrivateSharedLoopbackAndLinkLocalAddressesAreTold) {
    // False does not mean public: text that is no IPv4 address gives false as well.
    const struct {
        const char* text;
        bool unreachable;
    } cases[] = {
        {"10.0.0.1", true},       {"9.255.255.255", false},  {"11.0.0.0", false},       {"172.16.0.1", true},
        {"172.31.255.255", true}, {"172.15.255.255", false}, {"172.32.0.0", false},     {"192.168.1.1", true},
        {"192.169.0.1", false},   {"100.64.0.1", true},      {"100.127.255.255", true}, {"100.63.255.255", false},
        {"100.128.0.0", false},   {"127.0.0.1", true},       {"169.254.3.4", true},     {"192.0.4.1", false},
        {"203.0.113.1", false},   {"not an address", false}, {"2001:db8::1", false},
    };
    for (const auto& example : cases) EXPECT_EQ(isPrivateIPv4(example.text), example.unreachable) << example.text;
}

TEST(GatewayAnswerTest, PrintableStopsAtTheBufferAndMasksControlBytes) {
    EXPECT_EQ(printable("Quillmere", 80), "Quillmere");
    // The literal is split after \xff because the hex escape would otherwise take in the b. Each
    // masked byte becomes one question mark.
    EXPECT_EQ(printable("a\x1b[31m\x07\n\xff"
                        "b",
                        80),
              "a?[31m???b");
    // With no terminator in the array, the size passed in is the only thing that ends the reading.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(printable(unterminated, sizeof(unterminated)), "abcd");
    EXPECT_EQ(printable("abc\0def", 8), "abc");
}

}  // namespace
