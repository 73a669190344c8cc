/*
 * Checks how InterfaceConfiguration classifies routes, turns prefix lengths into netmasks and
 * builds its ip commands. The command tests run nothing on the system: a fixture hands the class a
 * callback that records each command line and decides whether it succeeds. The tests then compare
 * the recorded lines, in order, with the expected ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helper/IPCListener/Win/NetworkConfiguration/InterfaceConfiguration.h"
#include "Os/IpCommand.h"

namespace {

struct TunnelKindCase {
    std::vector<std::u16string> routes;
    bool fullTunnel;
};

TEST(InterfaceConfigurationTest, OnlyRoutesCoveringAllOfIpv4MakeAFullTunnel) {
    const TunnelKindCase cases[] = {
        {{u"0.0.0.0/0"}, true},
        {{u"10.8.0.0/24", u"0.0.0.0/0"}, true},
        {{u"0.0.0.0/1", u"128.0.0.0/1"}, true},
        {{u"128.0.0.0/1", u"10.8.0.0/24", u"0.0.0.0/1"}, true},
        {{u"0.0.0.0/1"}, false},
        {{u"128.0.0.0/1"}, false},
        {{u"10.8.0.0/24", u"0.0.0.0/1"}, false},
        {{u"0.0.0.00/0"}, false},
        {{u"0.0.0.0/0 "}, false},
        {{u"10.8.0.0/24"}, false},
    };
    for (const auto& testCase : cases) {
        std::string text;
        for (const auto& route : testCase.routes) text += std::string(route.begin(), route.end()) + " ";
        SCOPED_TRACE(text);
        EXPECT_EQ(InterfaceConfiguration::isFullTunnelRequest(testCase.routes), testCase.fullTunnel);
    }
}

// Lengths 0 and 32 are the edges; shifting a 32-bit value by 32 is undefined in C++.
TEST(InterfaceConfigurationTest, NetmaskOfPrefixLength) {
    EXPECT_EQ(InterfaceConfiguration::prefixLengthToNetmask(0), "0.0.0.0");
    EXPECT_EQ(InterfaceConfiguration::prefixLengthToNetmask(1), "128.0.0.0");
    EXPECT_EQ(InterfaceConfiguration::prefixLengthToNetmask(24), "255.255.255.0");
    EXPECT_EQ(InterfaceConfiguration::prefixLengthToNetmask(31), "255.255.255.254");
    EXPECT_EQ(InterfaceConfiguration::prefixLengthToNetmask(32), "255.255.255.255");
}

class InterfaceCommandsTest : public ::testing::Test {
protected:
    CommandExecution recorder() {
        // Captures the fixture by pointer, so a later change to failPrefix_ affects commands of an
        // already built object.
        return [this](const std::vector<std::string>& argv, std::string& output) {
            std::string line = commandText(argv);
            const std::string tool = Os::IpCommand::toolPath();
            // Swapping the tool path for "ip" keeps expectations independent of where it is
            // installed, and must precede the failPrefix_ comparison.
            if (line.rfind(tool, 0) == 0) line.replace(0, tool.size(), "ip");
            commands_.push_back(line);
            output = "refused";
            return line.rfind(failPrefix_, 0) != 0;
        };
    }

    std::vector<std::string> commands_;
    std::string failPrefix_ = "(none)";
};

TEST_F(InterfaceCommandsTest, AddressReplacesTheOldOnesAndMtuBringsTheLinkUp) {
    InterfaceConfiguration interfaces(recorder());
    EXPECT_TRUE(interfaces.setAddress("utun3", "10.8.0.2", 24));
    interfaces.setMtu("utun3");
    const std::vector<std::string> expected = {
        "ip -4 address flush dev utun3",
        "ip -4 address add 10.8.0.2/24 dev utun3",
        "ip link set dev utun3 mtu 1280 up",
    };
    EXPECT_EQ(commands_, expected);
}

TEST_F(InterfaceCommandsTest, FailedAddressFailsAndFailedMtuGoesOn) {
    failPrefix_ = "ip -4 address add";
    InterfaceConfiguration interfaces(recorder());
    EXPECT_FALSE(interfaces.setAddress("utun3", "10.8.0.2", 24));
    // Only the command carrying the MTU matches this prefix, so the retry without it succeeds and
    // still brings the link up.
    failPrefix_ = "ip link set dev utun3 mtu";
    interfaces.setMtu("utun3");
    EXPECT_EQ(commands_.back(), "ip link set dev utun3 up");
    EXPECT_EQ(commands_.end()[-2], "ip link set dev utun3 mtu 1280 up");
}

}  // namespace
