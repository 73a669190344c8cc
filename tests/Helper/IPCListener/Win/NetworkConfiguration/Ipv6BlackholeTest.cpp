#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helper/IPCListener/Win/NetworkConfiguration/Ipv6Blackhole.h"
#include "Os/IpCommand.h"

namespace {

// Records each command as one line; the command whose text begins with failPrefix fails.
struct CommandRecorder {
    std::vector<std::string> commands;
    std::string failPrefix = "(none)";

    CommandExecution execution() {
        return [this](const std::vector<std::string>& argv, std::string& output) {
            std::string line = commandText(argv);
            const std::string tool = Os::IpCommand::toolPath();
            if (line.rfind(tool, 0) == 0) line.replace(0, tool.size(), "ip");
            commands.push_back(line);
            output = "output of " + line;
            return line.rfind(failPrefix, 0) != 0;
        };
    }
};

TEST(Ipv6BlackholeTest, ClearsThenAddsAddressAndRoutesAsSingleArguments) {
    CommandRecorder recorder;
    Ipv6Blackhole blackhole(recorder.execution());
    EXPECT_TRUE(blackhole.blackholeIpv6(u"utun0", u"fd7e:5c09:e1a5::2/128", {u"::/1", u"8000::/1"}));
    const std::vector<std::string> expected = {
        "ip -6 address del fd7e:5c09:e1a5::2 dev utun0", "ip -6 route del ::/1 dev utun0 proto 113",
        "ip -6 route del 8000::/1 dev utun0 proto 113",  "ip -6 address add fd7e:5c09:e1a5::2/128 dev utun0 nodad",
        "ip -6 route prepend ::/1 dev utun0 proto 113",  "ip -6 route prepend 8000::/1 dev utun0 proto 113",
    };
    EXPECT_EQ(recorder.commands, expected);
    EXPECT_FALSE(Os::IpCommand::toolPath().empty());
    EXPECT_EQ(Os::IpCommand::toolPath().front(), '/');
}

TEST(Ipv6BlackholeTest, StopsAtTheFirstFailedAddition) {
    struct Case {
        std::string failPrefix;
        std::size_t commandsRun;
    };
    const Case cases[] = {
        {"ip -6 address add", 4}, {"ip -6 route prepend ::/1", 5}, {"ip -6 route prepend 8000::/1", 6}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.failPrefix);
        CommandRecorder recorder;
        recorder.failPrefix = testCase.failPrefix;
        Ipv6Blackhole blackhole(recorder.execution());
        EXPECT_FALSE(blackhole.blackholeIpv6(u"utun0", u"fd7e:5c09:e1a5::2/128", {u"::/1", u"8000::/1"}));
        EXPECT_EQ(recorder.commands.size(), testCase.commandsRun);
    }
}

TEST(Ipv6BlackholeTest, RefusesBadArgumentsWithoutRunningAnything) {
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
        const std::vector<std::u16string> routes(count, u"::/1");
        const bool withinBound = count <= Ipv6Blackhole::kMaxRoutes;
        EXPECT_EQ(blackhole.blackholeIpv6(u"utun0", u"fd7e::2/128", routes), withinBound);
        EXPECT_EQ(recorder.commands.size(), withinBound ? 2 * count + 2 : 0u);
    }
}

}  // namespace
