#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helper/IPCListener/Win/NetworkConfiguration/Ipv6Blackhole.h"
#include "Os/IpCommand.h"

namespace {

// Records each command as one line; a command whose text begins with failPrefix fails, every time or only the
// first time.
struct CommandRecorder {
    std::vector<std::string> commands;
    std::string failPrefix = "(none)";
    bool failOnce = false;

    // The returned function captures this, so the recorder has to stay in place and outlive the
    // Ipv6Blackhole that holds the function. The tests therefore declare the recorder first.
    CommandExecution execution() {
        return [this](const std::vector<std::string>& argv, std::string& output) {
            std::string line = commandText(argv);
            const std::string tool = Os::IpCommand::toolPath();
            // The tool's full path becomes plain "ip" before the line is stored and matched, so
            // the expected lines and failPrefix hold wherever the tool is installed.
            if (line.rfind(tool, 0) == 0) line.replace(0, tool.size(), "ip");
            commands.push_back(line);
            output = "output of " + line;
            // rfind from position 0 can match at the start only, which makes this a prefix test.
            // The line is already recorded by now, so failed commands appear in the expected lists
            // too.
            const bool fails = line.rfind(failPrefix, 0) == 0;
            // The prefix is reset after fails has been computed: this call still fails, and the
            // same command succeeds next time.
            if (fails && failOnce) failPrefix = "(none)";
            return !fails;
        };
    }
};

const std::vector<std::string> kAdditions = {
    "ip -6 address add fd7e:5c09:e1a5::2/128 dev utun0 nodad",
    "ip -6 route prepend ::/1 dev utun0 proto 113",
    "ip -6 route prepend 8000::/1 dev utun0 proto 113",
};
// The address is deleted without its /128, while the routes are named with the same proto as when
// added. All three deletions are expected even if the very first addition failed.
const std::vector<std::string> kClearing = {
    "ip -6 address del fd7e:5c09:e1a5::2 dev utun0",
    "ip -6 route del ::/1 dev utun0 proto 113",
    "ip -6 route del 8000::/1 dev utun0 proto 113",
};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(Ipv6BlackholeTest, AddsAddressAndRoutesAsSingleArgumentsToANewTunnel) {
    CommandRecorder recorder;
    Ipv6Blackhole blackhole(recorder.execution());
    EXPECT_TRUE(blackhole.blackholeIpv6(u"utun0", u"fd7e:5c09:e1a5::2/128", {u"::/1", u"8000::/1"}));
    EXPECT_EQ(recorder.commands, kAdditions);
    EXPECT_FALSE(Os::IpCommand::toolPath().empty());
    EXPECT_EQ(Os::IpCommand::toolPath().front(), '/');
}

TEST(Ipv6BlackholeTest, AFailedAdditionClearsTheInterfaceAndAddsOnceMore) {
    struct Case {
        std::string failPrefix;
        bool failOnce;
        bool result;
        std::vector<std::string> commands;
    };
    const std::vector<std::string> upToFirstRoute(kAdditions.begin(), kAdditions.begin() + 2);
    // The expected totals are additions tried, three deletions, additions tried again: 1+3+3,
    // 3+3+3, 1+3+1 and 2+3+2 commands. No prefix here matches a "del" line, so the clearing itself
    // succeeds in each case.
    const Case cases[] = {
        // The set made again on the same interface: what is there already stands in the way once.
        {"ip -6 address add", true, true, joined({{kAdditions.front()}, kClearing, kAdditions})},
        {"ip -6 route prepend 8000::/1", true, true, joined({kAdditions, kClearing, kAdditions})},
        // An addition that fails again ends the set there.
        {"ip -6 address add", false, false, joined({{kAdditions.front()}, kClearing, {kAdditions.front()}})},
        {"ip -6 route prepend ::/1", false, false, joined({upToFirstRoute, kClearing, upToFirstRoute})},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.failPrefix + (testCase.failOnce ? " once" : " always"));
        CommandRecorder recorder;
        recorder.failPrefix = testCase.failPrefix;
        recorder.failOnce = testCase.failOnce;
        Ipv6Blackhole blackhole(recorder.execution());
        EXPECT_EQ(blackhole.blackholeIpv6(u"utun0", u"fd7e:5c09:e1a5::2/128", {u"::/1", u"8000::/1"}), testCase.result);
        EXPECT_EQ(recorder.commands, testCase.commands);
    }
}

TEST(Ipv6BlackholeTest, RefusesBadArgumentsWithoutRunningAnything) {
    // Each row is interface, address, then routes; the third row has no route at all. In the last
    // row a good route comes before the bad one, so the whole list must be checked before the
    // first command runs.
    const std::vector<std::vector<std::u16string>> cases = {
        {u"", u"fd7e::2/128", u"::/1"},      {u"utun0", u"", u"::/1"},
        {u"utun0", u"fd7e::2/128"},          {u"eth0", u"fd7e::2/128", u"::/1"},
        {u"utun0", u"10.0.0.1", u"::/1"},    {u"utun0", u"fd7e::2/128", u"::/1;"},
        {u"utun0", u"fd7e::2/129", u"::/1"}, {u"utun0", u"fd7e::2/128", u"::/1", u"--help"},
    };
    for (const auto& words : cases) {
        CommandRecorder recorder;
        Ipv6Blackhole blackhole(recorder.execution());
        const std::vector<std::u16string> routes(words.begin() + 2, words.end());
        EXPECT_FALSE(blackhole.blackholeIpv6(words[0], words[1], routes));
        EXPECT_TRUE(recorder.commands.empty());
    }
}

TEST(Ipv6BlackholeTest, RefusesMoreRoutesThanItsBoundWithoutRunningAnything) {
    // Each route runs ip twice while every other request waits: a long list would hold the helper up for minutes.
    for (const std::size_t count : {Ipv6Blackhole::kMaxRoutes, Ipv6Blackhole::kMaxRoutes + 1}) {
        SCOPED_TRACE(count);
        CommandRecorder recorder;
        Ipv6Blackhole blackhole(recorder.execution());
        // The same route is repeated, so the number of entries alone decides the outcome.
        const std::vector<std::u16string> routes(count, u"::/1");
        const bool withinBound = count <= Ipv6Blackhole::kMaxRoutes;
        EXPECT_EQ(blackhole.blackholeIpv6(u"utun0", u"fd7e::2/128", routes), withinBound);
        // One command adds the address and one adds each route, hence count + 1. Nothing fails
        // here, so no clearing is added to the total.
        EXPECT_EQ(recorder.commands.size(), withinBound ? count + 1 : 0u);
    }
}

}  // namespace
