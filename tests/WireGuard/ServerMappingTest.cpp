// The server mapping's classification from STUN answers, its freshness and forgetting.
#include <gtest/gtest.h>

#include "WireGuard/NatTraversalManager.h"

namespace {

using WireGuard::MappingBehavior;
using WireGuard::NatTraversalManager;
using WireGuard::ServerMapping;

TEST(ServerMappingTest, AnswersClassifyTheMapping) {
    // The earlier mapping carries time 10 while the calls below pass 99, so the expected time
    // shows whether a mapping was kept or confirmed anew.
    const ServerMapping symmetric{"203.0.113.5", 40000, 51820, MappingBehavior::Symmetric, 10};
    const struct {
        const char* name;
        std::vector<std::string> answers;
        ServerMapping previous;
        int localPort;
        ServerMapping expected;
    } cases[] = {
        {"same twice", {"203.0.113.5:40000", "203.0.113.5:40000"}, {}, 51820,
         {"203.0.113.5", 40000, 51820, MappingBehavior::EndpointIndependent, 99}},
        {"ports differ", {"203.0.113.5:40000", "203.0.113.5:40001"}, {}, 51820,
         {"203.0.113.5", 40000, 51820, MappingBehavior::Symmetric, 99}},
        {"one answer unlike the previous", {"203.0.113.5:40001"}, symmetric, 51820,
         {"203.0.113.5", 40001, 51820, MappingBehavior::Unconfirmed, 99}},
        {"one answer repeating the previous", {"203.0.113.5:40000"}, symmetric, 51820,
         {"203.0.113.5", 40000, 51820, MappingBehavior::Symmetric, 99}},
        {"invalid answers are ignored", {"203.0.113.5:0", "203.0.113.5:70000", ":40000", "nocolon", "", "203.0.113.6:7"},
         {}, 51820, {"203.0.113.6", 7, 51820, MappingBehavior::Unconfirmed, 99}},
        {"no answer, same port: kept with its time", {""}, symmetric, 51820, symmetric},
        {"no answer, new port: emptied", {}, symmetric, 51821, {}},
    };
    for (const auto& c : cases) {
        const auto result = NatTraversalManager::classifyServerMapping(c.answers, c.previous, c.localPort, 99);
        EXPECT_EQ(result.host, c.expected.host) << c.name;
        EXPECT_EQ(result.externalPort, c.expected.externalPort) << c.name;
        EXPECT_EQ(result.localPort, c.expected.localPort) << c.name;
        EXPECT_EQ(result.behavior, c.expected.behavior) << c.name;
        EXPECT_EQ(result.confirmedAtMs, c.expected.confirmedAtMs) << c.name;
    }
}

TEST(ServerMappingTest, OnlyANonSymmetricMappingForThePortIsFreshAndAForgottenOneIsNot) {
    // Null collaborators are enough here, since the test only applies answers, queries and
    // forgets.
    NatTraversalManager manager(nullptr, nullptr, {});
    manager.applyServerMappingAnswers(51820, {"203.0.113.5:40000", "203.0.113.5:40000"});
    EXPECT_TRUE(manager.hasFreshServerMapping(51820));
    // Freshness is tied to the local port the mapping was made for, so a neighbouring port gets no
    // benefit from it.
    EXPECT_FALSE(manager.hasFreshServerMapping(51821));
    manager.forgetServerMapping();
    EXPECT_FALSE(manager.hasFreshServerMapping(51820));
    manager.applyServerMappingAnswers(51820, {"203.0.113.5:40000", "203.0.113.5:40001"});
    // Checks that the mapping was stored, so the refusal on the next line comes from its behavior
    // and not from a missing entry.
    EXPECT_EQ(manager.serverMapping.behavior, MappingBehavior::Symmetric);
    EXPECT_FALSE(manager.hasFreshServerMapping(51820));
}

}  // namespace
