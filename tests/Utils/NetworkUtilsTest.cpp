/*
 * Checks the address arithmetic of NetworkUtils with fixed tables and no real interfaces.
 * Conversion of dotted quads comes first, then the subnet comparison and the server lookup, and
 * last the filter on interface names and addresses.
 */
#include <gtest/gtest.h>

#include "Utils/NetworkUtils.h"

namespace {

struct Ipv4Case {
    const char* text;
    // The first part of the address is the highest byte; 0 stands for rejected text.
    quint32 value;
};

TEST(NetworkUtilsTest, ConvertsDottedQuadsAndRejectsEverythingElse) {
    const Ipv4Case cases[] = {
        {"192.168.1.20", 0xC0A80114u},
        {"255.255.255.0", 0xFFFFFF00u},
        {"10.0.0.1", 0x0A000001u},
        {"0.0.0.0", 0},
        {"192.168.1.256", 0},
        {"192.168.1", 0},
        {"192.168.1.2.3", 0},
        {"192.168..1", 0},
        {"192.168.1.", 0},
        {"", 0},
        {"server.example", 0},
        {"fe80::1", 0},
        {"192.168.1.-1", 0},
        {"192.168.1.0x1", 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(NetworkUtils::ipv4ToUInt32(QString::fromLatin1(testCase.text)), testCase.value);
    }
}

struct OnLinkCase {
    const char* description;
    QStringList serverIps;
    QList<NetworkUtils::LocalNetworkEntry> localEntries;
    // Compared as a list, so order and duplicates matter.
    QStringList expected;
};

TEST(NetworkUtilsTest, FindsServerAddressesInLocalSubnets) {
    const QList<NetworkUtils::LocalNetworkEntry> home{{"192.168.1.5", "255.255.255.0"}};
    const OnLinkCase cases[] = {
        {"same /24", {"192.168.1.20"}, home, {"192.168.1.20"}},
        {"outside the /25 of the local address", {"192.168.1.20"}, {{"192.168.1.200", "255.255.255.128"}}, {}},
        {"host names, IPv6 and out-of-range parts never match",
         {"server.local", "fe80::1", "192.168.1.300", "192.168.1"},
         home,
         {}},
        {"an unreadable netmask matches nothing", {"192.168.1.20"}, {{"192.168.1.5", "255.255.255"}}, {}},
        {"a zero netmask matches nothing", {"192.168.1.20"}, {{"192.168.1.5", "0.0.0.0"}}, {}},
        {"each server address once, in input order, duplicates kept",
         {"10.1.2.3", "192.168.1.9", "172.16.0.1", "10.1.2.3"},
         {{"192.168.1.5", "255.255.255.0"}, {"10.1.0.1", "255.255.0.0"}, {"10.1.2.1", "255.255.255.0"}},
         {"10.1.2.3", "192.168.1.9", "10.1.2.3"}},
        {"no local entries", {"192.168.1.20"}, {}, {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        EXPECT_EQ(NetworkUtils::findServerIpsOnLocalNetwork(testCase.serverIps, testCase.localEntries),
                  testCase.expected);
    }
}

struct SubnetCase {
    const char* first;
    const char* second;
    const char* netmask;
    bool expected;
};

TEST(NetworkUtilsTest, ComparesSubnetsUnderAMask) {
    const SubnetCase cases[] = {
        {"192.168.1.5", "192.168.1.20", "255.255.255.0", true},
        {"192.168.1.200", "192.168.1.20", "255.255.255.128", false},
        {"10.0.0.1", "10.255.3.4", "255.0.0.0", true},
        {"10.0.0.1", "10.0.0.2", "nonsense", false},
        {"10.0.0.1", "not-an-address", "255.0.0.0", false},
        {"0.0.0.0", "0.0.0.1", "255.255.255.0", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.first) + " " + testCase.second + " " + testCase.netmask);
        EXPECT_EQ(NetworkUtils::isSameSubnet(testCase.first, testCase.second, testCase.netmask), testCase.expected);
    }
}

struct InterfaceCase {
    const char* name;
    const char* address;
    bool expected;
};

TEST(NetworkUtilsTest, FiltersLoopbackLinkLocalAndVirtualInterfaceNames) {
    // Names are compared with case, so "Tun0" passes where "tun3" does not. The address counts as
    // well: eth0 is refused with a loopback or link-local one. This filter is stricter than the
    // interface listing, which does return the address of a running link named dummy0 in the
    // namespace tests.
    const InterfaceCase cases[] = {
        {"eth0", "192.168.1.5", true},  {"eth0", "127.0.0.1", false},     {"eth0", "169.254.10.1", false},
        {"lo", "192.168.1.5", false},   {"dummy0", "192.168.1.5", false}, {"tun3", "192.168.1.5", false},
        {"tap0", "192.168.1.5", false}, {"Tun0", "192.168.1.5", true},    {"wlan0", "10.0.0.7", true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.name) + " " + testCase.address);
        EXPECT_EQ(NetworkUtils::isUsableInterface(testCase.name, QHostAddress(QString::fromLatin1(testCase.address))),
                  testCase.expected);
    }
}

}  // namespace
