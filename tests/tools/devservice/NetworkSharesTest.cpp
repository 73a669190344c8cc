// A service-wide resource shared by networks: the wider places around a network hold a share of their own, and the
// slice kept for newcomers stays open to a network until it holds a few.

#include <gtest/gtest.h>

#include "AddressKeys.h"
#include "NetworkShares.h"

using namespace DevService;

namespace {

// Takes one unit for the address as often as it fits, at most limit times; how many it took.
int takeUpTo(NetworkShares& shares, const char* address, int limit) {
    int taken = 0;
    while (taken < limit && shares.take(shareKeys(QHostAddress(QString::fromLatin1(address))), 1)) ++taken;
    return taken;
}

TEST(NetworkSharesTest, WiderPlacesHoldTheirOwnShareAndTheKeptSliceStaysOpenToNetworksHoldingAFew) {
    // 100 in all, 20 an address or network, 40 its /16 (an IPv6 /48), 80 an IPv6 /32; 10 kept for networks
    // holding fewer than 4.
    const struct {
        const char* address;
        int wanted;
        int taken;
        const char* why;
    } steps[] = {
        {"198.51.1.1", 30, 20, "a network holds its share"},
        {"198.51.2.1", 30, 20, "another network of the /16 too"},
        {"198.51.3.1", 5, 0, "the /16 holds its share"},
        {"2001:db8:0:100::1", 30, 20, "an IPv6 /56"},
        {"2001:db8:0:200::1", 30, 20, "another /56 of the /48"},
        {"2001:db8:0:300::1", 5, 0, "the /48 holds its share"},
        {"203.0.113.1", 30, 10, "up to the kept slice, then what a network holding a few may still take"},
        {"192.0.2.1", 30, 4, "a fresh network takes a few from the kept slice"},
        {"192.0.2.2", 5, 0, "and no more"},
        {"100.64.0.1", 30, 4, "another fresh network takes its few"},
        {"100.65.0.1", 30, 2, "the last of the total"},
    };
    NetworkShares shares(100, {20, 20, 40, 80}, 10, 4);
    for (const auto& step : steps) EXPECT_EQ(takeUpTo(shares, step.address, step.wanted), step.taken) << step.why;
}

}  // namespace
