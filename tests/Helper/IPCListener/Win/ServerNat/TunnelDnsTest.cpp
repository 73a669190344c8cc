/*
 * Drives TunnelDns against a resolver file in a temporary directory and a command runner that
 * records instead of executing. With no resolvectl path in the settings, the tests expect DNS
 * changes to show up in the file and no command to run; with a path, they expect the commands and
 * an untouched file. A test usually sets servers for an interface, clears them, and compares the
 * file, the recorded interfaces and the recorded commands after each step.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Helper/IPCListener/Win/ServerNat/TunnelDns.h"
#include "Os/ResolverConfigFile.h"
#include "support/RecordingCommandRunner.h"

namespace {

using QuillmereTest::RecordingCommandRunner;

const std::string kOriginalContent = "nameserver 192.0.2.53\n";

class TunnelDnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so the pattern has to be a writable array and not
        // a string literal.
        char pattern[] = "/tmp/quillmere-tunneldns-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        resolverFile = directory + "/resolv.conf";
        std::ofstream(resolverFile) << kOriginalContent;
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    NameResolutionPolicy::Settings fileSettings() const { return {directory, resolverFile, {}}; }
    std::string resolverContent() const { return Os::ResolverConfigFile::read(resolverFile).value_or("<none>"); }

    std::string directory;
    std::string resolverFile;
    RecordingCommandRunner runner;
};

TEST_F(TunnelDnsTest, FullTunnelOwnsTheRuleUntilItsDnsIsCleared) {
    TunnelDns dns(runner, fileSettings());
    ASSERT_TRUE(dns.setDns(u"utun0", {u"10.8.0.1", u"10.8.0.2"}, true));
    ASSERT_TRUE(dns.setDns(u"utun0", {u"10.8.0.1"}, true));
    EXPECT_EQ(dns.dnsInterfaces(), std::vector<std::u16string>{u"utun0"});
    EXPECT_TRUE(dns.hasNameResolutionPolicy());
    EXPECT_NE(resolverContent().find("nameserver 10.8.0.1\n"), std::string::npos);
    EXPECT_EQ(resolverContent().find("10.8.0.2"), std::string::npos);

    dns.clearDns(u"utun0");
    EXPECT_EQ(resolverContent(), kOriginalContent);
    EXPECT_FALSE(dns.hasNameResolutionPolicy());
    EXPECT_TRUE(dns.dnsInterfaces().empty());
    EXPECT_TRUE(runner.commands.empty());
}

TEST_F(TunnelDnsTest, TunnelWithoutFullTunnelRoutingWritesNoRule) {
    TunnelDns dns(runner, fileSettings());
    // With false as the last argument the interface is recorded, but the resolver file keeps its
    // content.
    ASSERT_TRUE(dns.setDns(u"utun1", {u"10.8.0.1"}, false));
    EXPECT_EQ(resolverContent(), kOriginalContent);
    EXPECT_FALSE(dns.hasNameResolutionPolicy());
    EXPECT_EQ(dns.dnsInterfaces(), std::vector<std::u16string>{u"utun1"});
}

TEST_F(TunnelDnsTest, RefusedRequestsChangeNothing) {
    struct Case {
        const char* name;
        std::u16string interfaceName;
        std::vector<std::u16string> servers;
    };
    // Each entry breaks one rule. The one with two servers starts with a valid address, so a
    // refusal must come before anything is written; its second string would otherwise add a
    // nameserver line of its own. 0xD800 alone is half a UTF-16 pair and has no UTF-8 form.
    const std::vector<Case> cases = {
        {"no servers", u"utun0", {}},
        {"not a tunnel name", u"eth0", {u"10.8.0.1"}},
        {"four digits", u"utun1234", {u"10.8.0.1"}},
        {"second server is a line", u"utun0", {u"10.8.0.1", u"10.8.0.2\nnameserver 203.0.113.66"}},
        {"octet out of range", u"utun0", {u"10.8.0.256"}},
        {"IPv6", u"utun0", {u"fd00::1"}},
        {"lone surrogate", u"utun0", {std::u16string(1, char16_t(0xD800))}},
    };
    // One object serves all the cases, so anything a refused request left behind would also show
    // in the next round.
    TunnelDns dns(runner, fileSettings());
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_FALSE(dns.setDns(testCase.interfaceName, testCase.servers, true));
        EXPECT_EQ(resolverContent(), kOriginalContent);
        EXPECT_TRUE(dns.dnsInterfaces().empty());
        EXPECT_FALSE(dns.hasNameResolutionPolicy());
    }
    EXPECT_TRUE(runner.commands.empty());
}

TEST_F(TunnelDnsTest, ASecondFullTunnelTakesTheRuleOver) {
    TunnelDns dns(runner, fileSettings());
    ASSERT_TRUE(dns.setDns(u"utun0", {u"10.8.0.1"}, true));
    ASSERT_TRUE(dns.setDns(u"utun1", {u"10.9.0.1"}, true));
    // The rule belongs to utun1 by now, so clearing its former owner must leave the file alone.
    // Only clearing utun1 brings back the content from before both tunnels.
    dns.clearDns(u"utun0");
    EXPECT_NE(resolverContent().find("nameserver 10.9.0.1"), std::string::npos);
    EXPECT_TRUE(dns.hasNameResolutionPolicy());
    dns.clearDns(u"utun1");
    EXPECT_EQ(resolverContent(), kOriginalContent);
}

TEST_F(TunnelDnsTest, ANewHelperRemovesTheRuleACrashedOneLeft) {
    {
        TunnelDns crashed(runner, fileSettings());
        ASSERT_TRUE(crashed.setDns(u"utun0", {u"10.8.0.1"}, true));
    }
    ASSERT_NE(resolverContent(), kOriginalContent);
    TunnelDns next(runner, fileSettings());
    next.removeNameResolutionPolicy("left by a previous helper");
    EXPECT_EQ(resolverContent(), kOriginalContent);
}

TEST_F(TunnelDnsTest, WithSystemdResolvedEachLinkGetsItsServers) {
    TunnelDns dns(runner, {directory, resolverFile, "/usr/bin/resolvectl"});
    ASSERT_TRUE(dns.setDns(u"utun0", {u"10.8.0.1", u"10.8.0.2"}, true));
    EXPECT_EQ(runner.commands.front(), "/usr/bin/resolvectl dns utun0 10.8.0.1 10.8.0.2");
    // The routing domain "~." makes systemd-resolved send lookups for all names to this link.
    EXPECT_EQ(runner.matching("domain utun0 ~.").size(), 1u);
    EXPECT_EQ(resolverContent(), kOriginalContent);

    // Emptying the record first makes sure that the revert found below comes from clearDns.
    runner.commands.clear();
    dns.clearDns(u"utun0");
    EXPECT_FALSE(runner.matching("revert utun0").empty());
    EXPECT_TRUE(dns.dnsInterfaces().empty());
}

TEST_F(TunnelDnsTest, WithSystemdResolvedARefusedLinkIsNotRecorded) {
    runner.fail("dns utun0", "Failed to set DNS configuration: Link utun0 not known");
    TunnelDns dns(runner, {directory, resolverFile, "/usr/bin/resolvectl"});
    EXPECT_FALSE(dns.setDns(u"utun0", {u"10.8.0.1"}, true));
    EXPECT_TRUE(dns.dnsInterfaces().empty());
    EXPECT_FALSE(dns.hasNameResolutionPolicy());
    // The domain command follows only a successful dns command; after a refusal it must not run.
    EXPECT_TRUE(runner.matching("domain").empty());
}

}  // namespace
