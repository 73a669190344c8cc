/*
 * Checks how STUN servers are read from text and which source of them wins. A list is accepted as
 * a whole or refused with an error text, and a command-line option comes before the deployment
 * file, which comes before the built-in list. The command line takes the same host:port format.
 */
#include <gtest/gtest.h>

#include "Helper/IPCListener/Common/HelperOptions.h"
#include "Helper/IPCListener/Win/PacketServices/StunClient.h"
#include "Helper/IPCListener/Win/PacketServices/StunServerList.h"
#include "Utils/DeploymentFile.h"

namespace {

const std::vector<StunEndpoint> kLab{{"198.51.100.2", 3478}, {"stun.lab", 3479}};

TEST(StunServerListTest, ParsesHostPortListsAndRefusesAnythingElse) {
    std::string error;
    EXPECT_EQ(StunServerList::parse("198.51.100.2:3478, stun.lab:3479", error), kLab);
    // One bad entry refuses the whole list: "a:1,,b:2" fails although both of its ends are valid.
    // The port cases sit just outside the range 1 to 65535.
    for (const char* bad : {"", "stun.lab", "stun.lab:", "stun.lab:0", "stun.lab:65536", "stun.lab:34x", ":3478",
                            "a:1,,b:2", "bad host:1", "-x:1", "stun.lab:3478;rm", "[::1]:3478"}) {
        SCOPED_TRACE(bad);
        // Cleared in each round so that a message left by the previous entry cannot satisfy the
        // check.
        error.clear();
        EXPECT_FALSE(StunServerList::parse(bad, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(StunServerListTest, OptionBeatsFileAndAnInvalidFileKeepsTheBuiltInList) {
    const auto file = DeploymentFile::parse("[Stun]\nServers=198.51.100.2:3478,stun.lab:3479\n");
    EXPECT_EQ(StunServerList::choose(std::nullopt, file, "lab.ini"), kLab);
    const std::vector<StunEndpoint> option{{"10.0.0.1", 3478}};
    EXPECT_EQ(StunServerList::choose(option, file, "lab.ini"), option);
    EXPECT_EQ(StunServerList::choose(std::nullopt, DeploymentFile::parse("[Stun]\nServers=nonsense\n"), "lab.ini"),
              StunClient::builtInStunServers());
    EXPECT_EQ(StunServerList::choose(std::nullopt, DeploymentFile::parse(""), "lab.ini"),
              StunClient::builtInStunServers());
}

TEST(StunServerListTest, BuiltInListIsTwentyThreeServersThenTheFirstOnPort443) {
    const auto& servers = StunClient::builtInStunServers();
    ASSERT_EQ(servers.size(), 24u);
    // The loop stops before index 23, because that entry repeats the first host on another port.
    // Comparing each host with those before it covers every pair among the first 23.
    for (std::size_t i = 0; i < 23; ++i) {
        EXPECT_EQ(servers[i].port, 3478);
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(servers[i].host, servers[j].host);
    }
    EXPECT_EQ(servers[23], (StunEndpoint{servers[0].host, 443}));
}

TEST(StunServerListTest, HelperOptionTakesAValidListOnly) {
    std::string error;
    const auto options = HelperOptions::parse({"--stun-servers", "198.51.100.2:3478,stun.lab:3479"}, error);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->stunServers, kLab);
    // An option that is not given is nullopt and not an empty list, which lets choose go on to the
    // deployment file.
    EXPECT_EQ(HelperOptions::parse({}, error)->stunServers, std::nullopt);
    EXPECT_FALSE(HelperOptions::parse({"--stun-servers", "stun.lab"}, error));
    // The error has to name the option, so that the user can tell which argument was refused.
    EXPECT_NE(error.find("--stun-servers"), std::string::npos);
}

}  // namespace
