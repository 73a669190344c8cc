/*
 * Drives ServerNat with a command runner that records instead of executing and with fake
 * user-space NAT handlers, then checks which NAT each tunnel gets and which commands were issued.
 * The fixture owns the runner, the handler log and the public address, and ServerNat reaches them
 * through references and lambdas, so a test changes one of them and calls setUp again to see the
 * reaction. Because the log outlives each handler, its counters run across restarts. The last
 * tests cover log messages and the firewall rules, which live in a different nftables table from
 * the kernel NAT.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "Helper/IPCListener/Win/Server/WideText.h"
#include "Helper/IPCListener/Win/ServerNat/ServerNat.h"
#include "Platform/SystemNetworkState.h"
#include "support/RecordingCommandRunner.h"

namespace {

using QuillmereTest::RecordingCommandRunner;

// What the fake user-space NATs of one test did.
struct HandlerLog {
    std::string startFailure;      // empty: start succeeds
    std::u16string refusedSubnet;  // addSubnet throws for it
    // Counted by the factory in makeServerNat(), not by the fake itself, so a handler that then
    // fails to start counts too.
    int made = 0;
    int starts = 0;
    int stops = 0;
    std::vector<std::u16string> subnets;  // what the running handler translates
    // Counts calls, even for a subnet that is not in the list, so zero shows that nothing was
    // taken out and put back.
    int subnetRemovals = 0;
    std::vector<NATHandler::OwnTunnel> ownTunnels;  // what the running handler lets by
};

// A NATHandler that translates nothing and writes its state to the shared HandlerLog. Failures are
// read from the log at the moment of each call, so a test can let one handler start and make its
// successor fail. Both lists keep insertion order and ignore duplicates, and the tests compare
// them as ordered vectors.
class FakeNatHandler : public NATHandler {
public:
    explicit FakeNatHandler(HandlerLog& log) : log_(log) {}
    void start() override {
        ++log_.starts;
        if (!log_.startFailure.empty()) throw std::runtime_error(log_.startFailure);
    }
    void stop() override { ++log_.stops; }
    void addSubnet(const std::u16string& subnet) override {
        if (!log_.startFailure.empty()) throw std::runtime_error(log_.startFailure);
        // Compared as text, so a test must give the subnet in the same form as it gives setUp,
        // host bits included. The subnet a handler is created with arrives in its Config and does
        // not pass here.
        if (subnet == log_.refusedSubnet) throw std::runtime_error("subnet refused");
        if (std::find(log_.subnets.begin(), log_.subnets.end(), subnet) == log_.subnets.end()) {
            log_.subnets.push_back(subnet);
        }
    }
    void removeSubnet(const std::u16string& subnet) override {
        ++log_.subnetRemovals;
        std::erase(log_.subnets, subnet);
    }
    void exemptOwnTunnel(const OwnTunnel& tunnel) override {
        if (std::find(log_.ownTunnels.begin(), log_.ownTunnels.end(), tunnel) == log_.ownTunnels.end()) {
            log_.ownTunnels.push_back(tunnel);
        }
    }
    void removeOwnTunnel(const OwnTunnel& tunnel) override { std::erase(log_.ownTunnels, tunnel); }

private:
    // Refers to the fixture's member. A ServerNat made in a test body is destroyed before the
    // fixture, so the log is still there for its handler's last calls.
    HandlerLog& log_;
};

// Gives each test its own temporary state directory, a fresh runner and a fresh handler log. Tests
// that loop over cases must reset the runner and log themselves.
class ServerNatTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/quillmere-servernat-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        // Reports forwarding as switched off, so a set-up has to switch it on.
        runner.answer("sysctl -n net.ipv4.ip_forward", "0\n");
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    // Builds a ServerNat whose lambdas read publicIp and handlers through this, so a change made
    // between two setUp calls is seen by the next one.
    std::unique_ptr<ServerNat> makeServerNat() {
        return std::make_unique<ServerNat>(
            runner, Os::StateFile(SystemNetworkState::stateFilePath(directory)), [this] { return publicIp; },
            [this](const NATHandler::Config& config) {
                ++handlers.made;
                lastConfig = config;
                // A new handler knows just the subnet of its configuration and no own tunnels.
                // Anything else in the lists afterwards was passed to it again by ServerNat, which
                // is how the restart tests tell that nothing was lost.
                handlers.subnets = {config.vpnSubnet};
                handlers.ownTunnels.clear();
                return std::make_unique<FakeNatHandler>(handlers);
            });
    }
    // Counts commands, not rules: a single script with several masquerade rules counts once.
    std::size_t natTablesCreated() const { return runner.matching("masquerade").size(); }
    // Creation and removal each list the table first; these are the removals on their own.
    std::size_t natTableRemovals() const {
        // For example, three listings and one creation give two removals. The counts are unsigned,
        // so this relies on a listing for each creation; clearing runner.commands resets both
        // together.
        return runner.matching("list table ip quillmere_nat").size() - natTablesCreated();
    }

    std::string directory;
    RecordingCommandRunner runner;
    HandlerLog handlers;
    // The configuration of the most recently made handler.
    NATHandler::Config lastConfig;
    // What ServerNat learns as its public address; changing it before a setUp call makes that call
    // restart the handler.
    std::u16string publicIp = u"192.0.2.1";
};

// With a working handler no masquerade rule may be created, and the one-time clean-up must not be
// repeated by a second identical set-up.
TEST_F(ServerNatTest, UserSpaceNatFirstAndTheKernelNatUntouched) {
    auto nat = makeServerNat();
    ASSERT_TRUE(nat->setUp(u"utun0", u"10.8.0.1/24", u"10.8.0.1"));
    // In these tests WinDivert is the mode of a tunnel on the user-space handler, and WinNat that
    // of a tunnel on the nftables masquerade rule.
    EXPECT_EQ(nat->mode(u"utun0"), NatMode::WinDivert);
    EXPECT_TRUE(nat->unavailableReason().empty());
    EXPECT_EQ(lastConfig, (NATHandler::Config{u"10.8.0.1/24", u"192.0.2.1"}));
    EXPECT_EQ(natTablesCreated(), 0u);
    EXPECT_EQ(runner.matching("-w net.ipv4.ip_forward=1").size(), 1u);
    // A kernel NAT left by an earlier helper is removed once, at the first server set-up.
    EXPECT_EQ(natTableRemovals(), 1u);
    ASSERT_TRUE(nat->setUp(u"utun0", u"10.8.0.1/24", u"10.8.0.1"));
    EXPECT_EQ(natTableRemovals(), 1u);
}

TEST_F(ServerNatTest, EachServerTunnelsOwnTrafficPassesItsNatAcrossRestartsAndGoesWithTheTunnel) {
    using Own = std::vector<NATHandler::OwnTunnel>;
    auto nat = makeServerNat();
    ASSERT_TRUE(nat->setUp(u"utun0", u"10.8.0.0/24", u"10.8.0.1"));
    ASSERT_TRUE(nat->setUp(u"utun1", u"10.9.0.0/24", u"10.9.0.1"));
    // Its address from the start, its port once it is known.
    EXPECT_EQ(handlers.ownTunnels, (Own{{u"10.8.0.1", 0}, {u"10.9.0.1", 0}}));
    nat->tunnelListensOn(u"utun0", 33535);
    nat->tunnelListensOn(u"utun1", 51821);
    // A tunnel without a NAT of its own has nothing to let by.
    nat->tunnelListensOn(u"utun7", 40000);
    // Each entry with port 0 must be gone, not merely joined by one with the real port; the fake
    // would hold both, since they differ.
    EXPECT_EQ(handlers.ownTunnels, (Own{{u"10.8.0.1", 33535}, {u"10.9.0.1", 51821}}));

    // The same configuration again keeps the port; a new port replaces the old one.
    ASSERT_TRUE(nat->setUp(u"utun0", u"10.8.0.0/24", u"10.8.0.1"));
    nat->tunnelListensOn(u"utun0", 33536);
    // The fake appends, so replacing 33535 by 33536 moves utun0's entry behind utun1's.
    EXPECT_EQ(handlers.ownTunnels, (Own{{u"10.9.0.1", 51821}, {u"10.8.0.1", 33536}}));

    // A new public address restarts the NAT with every tunnel's own traffic.
    publicIp = u"192.0.2.7";
    ASSERT_TRUE(nat->setUp(u"utun1", u"10.9.0.0/24", u"10.9.0.1"));
    EXPECT_EQ(handlers.made, 2);
    // The factory emptied the list, so both entries were passed to the second handler, with the
    // ports learned before the restart.
    EXPECT_EQ(handlers.ownTunnels, (Own{{u"10.8.0.1", 33536}, {u"10.9.0.1", 51821}}));

    // A new address on the same subnet is a new configuration: the old address is let by no longer.
    ASSERT_TRUE(nat->setUp(u"utun1", u"10.9.0.0/24", u"10.9.0.9"));
    // The port 51821 belonged to the old configuration, so the new address starts again at 0 until
    // tunnelListensOn is called.
    EXPECT_EQ(handlers.ownTunnels, (Own{{u"10.8.0.1", 33536}, {u"10.9.0.9", 0}}));

    nat->removeInterface(u"utun0");
    EXPECT_EQ(handlers.ownTunnels, (Own{{u"10.9.0.9", 0}}));
}

TEST_F(ServerNatTest, EachServerTunnelHasTheNatOfItsOwnSubnet) {
    using Subnets = std::vector<std::u16string>;
    auto nat = makeServerNat();
    ASSERT_TRUE(nat->setUp(u"utun0", u"10.8.0.1/24", u"10.8.0.1"));
    ASSERT_TRUE(nat->setUp(u"utun1", u"10.9.0.1/24", u"10.9.0.1"));
    // The second tunnel joins the running handler through addSubnet instead of getting a handler
    // of its own.
    EXPECT_EQ(handlers.made, 1);
    EXPECT_EQ(handlers.subnets, (Subnets{u"10.8.0.1/24", u"10.9.0.1/24"}));
    EXPECT_EQ(nat->mode(u"utun0"), NatMode::WinDivert);
    EXPECT_EQ(nat->mode(u"utun1"), NatMode::WinDivert);
    // The same configuration again keeps the tunnel's clients' mappings.
    ASSERT_TRUE(nat->setUp(u"utun0", u"10.8.0.1/24", u"10.8.0.1"));
    // The subnet list could look the same after a removal and a new addition; the call count tells
    // the two apart.
    EXPECT_EQ(handlers.subnetRemovals, 0);
    EXPECT_EQ(handlers.made, 1);

    // A new public address restarts the NAT with every tunnel's subnet.
    publicIp = u"192.0.2.7";
    ASSERT_TRUE(nat->setUp(u"utun1", u"10.9.0.1/24", u"10.9.0.1"));
    EXPECT_EQ(handlers.made, 2);
    EXPECT_EQ(handlers.stops, 1);
    EXPECT_EQ(lastConfig.publicIp, u"192.0.2.7");
    // The order shows the route taken: utun1, whose set-up caused the restart, is in the new
    // handler's Config, and utun0's subnet is added afterwards.
    EXPECT_EQ(handlers.subnets, (Subnets{u"10.9.0.1/24", u"10.8.0.1/24"}));

    // Removing one tunnel leaves the other's NAT running.
    nat->removeInterface(u"utun0");
    EXPECT_EQ(handlers.subnets, (Subnets{u"10.9.0.1/24"}));
    EXPECT_EQ(handlers.stops, 1);
    EXPECT_EQ(nat->mode(u"utun0"), NatMode::None);
    EXPECT_EQ(nat->mode(u"utun1"), NatMode::WinDivert);

    // A tunnel that takes another's subnet takes its NAT over.
    ASSERT_TRUE(nat->setUp(u"utun2", u"10.9.0.1/25", u"10.9.0.1"));
    EXPECT_EQ(nat->mode(u"utun1"), NatMode::None);
    EXPECT_EQ(handlers.subnets, (Subnets{u"10.9.0.1/25"}));

    nat->removeInterface(u"utun2");
    // utun2 was the last tunnel on the handler, so its removal stops it. Destroying ServerNat
    // afterwards must not stop it a second time.
    EXPECT_EQ(handlers.stops, 2);
    nat.reset();
    EXPECT_EQ(handlers.stops, 2);
}

TEST_F(ServerNatTest, TheKernelNatKeepsOneRuleForEachTunnelAndRemovesOnlyItsOwn) {
    handlers.startFailure = "unavailable";
    // The runner gives this same listing to each list command, whatever was added or deleted
    // meanwhile. Handle 4 is the rule of utun0's subnet and handle 5 that of utun1's; ServerNat
    // has to pick the handle by subnet.
    runner.answer("list table ip quillmere_nat",
                  "table ip quillmere_nat { # handle 3\n\tchain postrouting { # handle 1\n\t\ttype nat hook "
                  "postrouting priority srcnat; policy accept;\n\t\tip saddr 10.8.0.0/24 ip daddr != 10.8.0.0/24 "
                  "masquerade comment \"QuillmereWireGuardNat\" # handle 4\n\t\tip saddr 10.9.0.0/24 ip daddr != "
                  "10.9.0.0/24 masquerade comment \"QuillmereWireGuardNat\" # handle 5\n\t}\n}\n");
    auto nat = makeServerNat();
    ASSERT_TRUE(nat->setUp(u"utun0", u"10.8.0.1/24", u"10.8.0.1"));
    // Drops the record of utun0's set-up, so the checks below see just what utun1's set-up issued.
    runner.commands.clear();
    ASSERT_TRUE(nat->setUp(u"utun1", u"10.9.0.1/24", u"10.9.0.1"));
    EXPECT_EQ(nat->mode(u"utun0"), NatMode::WinNat);
    EXPECT_EQ(nat->mode(u"utun1"), NatMode::WinNat);
    const auto created = runner.matching("masquerade");
    ASSERT_EQ(created.size(), 1u);
    // Only a rule of its own subnet is replaced.
    EXPECT_EQ(created[0].find("handle 4"), std::string::npos) << created[0];
    EXPECT_NE(created[0].find("delete rule ip quillmere_nat postrouting handle 5"), std::string::npos) << created[0];

    runner.commands.clear();
    nat->removeInterface(u"utun0");
    const auto removed = runner.matching("delete");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_NE(removed[0].find("delete rule ip quillmere_nat postrouting handle 4"), std::string::npos) << removed[0];
    EXPECT_EQ(removed[0].find("handle 5"), std::string::npos) << removed[0];
    // Deleting the whole table would take utun1's rule with it.
    EXPECT_EQ(removed[0].find("delete table"), std::string::npos) << removed[0];
    EXPECT_EQ(nat->mode(u"utun1"), NatMode::WinNat);
}

// The reason given for a tunnel without NAT is the user-space NAT's failure, whichever way the kernel NAT failed.
TEST_F(ServerNatTest, FallsBackToTheKernelNatThenToNoneWithTheUserSpaceNatsReason) {
    struct Case {
        const char* name;
        const char* failingCommand;  // nullptr: nft works
        NatMode mode;
        const char16_t* reason;
        std::size_t natRemovals;  // the stale removal plus the clean-up after a failed creation
    };
    // The failing commands mark two stages: --check makes nft validate a script without applying
    // it, while masquerade appears in the script that creates the rule.
    const Case cases[] = {
        {"kernel NAT created", nullptr, NatMode::WinNat, u"", 1},
        {"kernel refuses nat chains", "--check", NatMode::None, u"no packet interception", 1},
        {"kernel NAT creation fails", "masquerade", NatMode::None, u"no packet interception", 2},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Replacing the runner also drops the sysctl answer given in SetUp, so it is given again.
        // The previous case's ServerNat is already destroyed at this point.
        runner = RecordingCommandRunner();
        runner.answer("sysctl -n net.ipv4.ip_forward", "0\n");
        if (testCase.failingCommand) runner.fail(testCase.failingCommand, "no nat\nhere");
        handlers = HandlerLog{};
        handlers.startFailure = "no packet interception";
        auto nat = makeServerNat();

        // A tunnel without any NAT is still a successful set-up; the mode and the reason carry the
        // bad news. Compare NoForwardingNoNat, where setUp returns false.
        ASSERT_TRUE(nat->setUp(u"utun0", u"10.8.0.1/24", u"10.8.0.1"));
        EXPECT_EQ(nat->mode(u"utun0"), testCase.mode);
        EXPECT_EQ(nat->unavailableReason(), std::u16string(testCase.reason));
        // A handler whose start threw is still stopped, once.
        EXPECT_EQ(handlers.stops, 1);
        EXPECT_EQ(natTableRemovals(), testCase.natRemovals);
        if (testCase.mode == NatMode::WinNat) {
            const auto created = runner.matching("masquerade");
            ASSERT_EQ(created.size(), 1u);
            EXPECT_NE(created[0].find("add rule ip quillmere_nat postrouting ip saddr 10.8.0.0/24 ip daddr != "
                                      "10.8.0.0/24 masquerade comment \"QuillmereWireGuardNat\""),
                      std::string::npos)
                << created[0];
        }
        // A later configuration that reaches the NAT stage starts with a clean reason.
        nat->clearUnavailableReason();
        EXPECT_TRUE(nat->unavailableReason().empty());
    }
}

// A restart for a new public address that leaves a tunnel without the user-space NAT gives it the kernel NAT, or
// none when there is no kernel NAT either, whichever tunnel's configuration restarted it.
TEST_F(ServerNatTest, ATunnelThatLosesTheUserSpaceNatInARestartFallsBackLikeTheConfiguredOne) {
    struct Case {
        const char* name;
        const char* startFailure;       // of the new handler
        const char16_t* refusedSubnet;  // by the new handler
        const char* failingCommand;     // nullptr: nft works
        NatMode otherMode;
        NatMode configuredMode;
    };
    // In the last case utun1 keeps the user-space NAT because its subnet comes with the handler's
    // Config, while utun0's goes through addSubnet and is refused there.
    const Case cases[] = {
        {"the new handler does not start", "queue busy", u"", nullptr, NatMode::WinNat, NatMode::WinNat},
        {"nor does the kernel NAT", "queue busy", u"", "--check", NatMode::None, NatMode::None},
        {"the new handler refuses the other subnet", "", u"10.8.0.1/24", nullptr, NatMode::WinNat, NatMode::WinDivert},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        runner = RecordingCommandRunner();
        runner.answer("sysctl -n net.ipv4.ip_forward", "0\n");
        if (testCase.failingCommand) runner.fail(testCase.failingCommand, "no nat");
        handlers = HandlerLog{};
        publicIp = u"192.0.2.1";
        auto nat = makeServerNat();
        ASSERT_TRUE(nat->setUp(u"utun0", u"10.8.0.1/24", u"10.8.0.1"));
        ASSERT_TRUE(nat->setUp(u"utun1", u"10.9.0.1/24", u"10.9.0.1"));
        runner.commands.clear();

        publicIp = u"192.0.2.7";
        // Set only now, because the first handler had to start and accept both subnets.
        handlers.startFailure = testCase.startFailure;
        handlers.refusedSubnet = testCase.refusedSubnet;
        ASSERT_TRUE(nat->setUp(u"utun1", u"10.9.0.1/24", u"10.9.0.1"));
        EXPECT_EQ(nat->mode(u"utun0"), testCase.otherMode);
        EXPECT_EQ(nat->mode(u"utun1"), testCase.configuredMode);
        // One masquerade rule for each tunnel on the kernel NAT.
        std::vector<std::string> masqueraded;
        // Collects the subnets in command order, whether their rules come in one script or in
        // separate ones. A rule added twice would appear twice and fail the comparison.
        for (const auto& command : runner.matching("masquerade")) {
            for (const char* subnet : {"10.8.0.0/24", "10.9.0.0/24"}) {
                if (command.find(std::string("add rule ip quillmere_nat postrouting ip saddr ") + subnet) !=
                    std::string::npos) {
                    masqueraded.push_back(subnet);
                }
            }
        }
        std::vector<std::string> expected;
        if (testCase.otherMode == NatMode::WinNat) expected.push_back("10.8.0.0/24");
        if (testCase.configuredMode == NatMode::WinNat) expected.push_back("10.9.0.0/24");
        EXPECT_EQ(masqueraded, expected);
        // The reason follows the configured tunnel: it is the handler's start failure if utun1
        // ends without NAT, and empty if utun1 has either kind.
        EXPECT_EQ(toUtf8(nat->unavailableReason()),
                  testCase.configuredMode == NatMode::None ? testCase.startFailure : "");
    }
}

TEST_F(ServerNatTest, NoForwardingNoNat) {
    runner.fail("-w net.ipv4.ip_forward=1");
    auto nat = makeServerNat();
    EXPECT_FALSE(nat->setUp(u"utun0", u"10.8.0.1/24", u"10.8.0.1"));
    // Forwarding is dealt with before the NAT: if it cannot be switched on, no handler is even
    // made.
    EXPECT_EQ(handlers.made, 0);
    EXPECT_EQ(nat->mode(u"utun0"), NatMode::None);
}

TEST_F(ServerNatTest, RemovingTheNatInterfaceRemovesTheKernelNatAndKeepsTheFirewallRules) {
    handlers.startFailure = "unavailable";
    auto nat = makeServerNat();
    ASSERT_TRUE(nat->setUp(u"utun0", u"10.8.0.1/24", u"10.8.0.1"));
    ASSERT_EQ(nat->mode(u"utun0"), NatMode::WinNat);
    runner.commands.clear();

    // utun1 was never set up, so its removal must run no command at all and leave utun0's NAT
    // alone.
    nat->removeInterface(u"utun1");
    EXPECT_TRUE(runner.commands.empty());
    EXPECT_EQ(nat->mode(u"utun0"), NatMode::WinNat);

    nat->removeInterface(u"utun0");
    EXPECT_EQ(nat->mode(u"utun0"), NatMode::None);
    // The record was cleared after the creation, so this one listing belongs to the removal.
    EXPECT_EQ(natTableRemovals(), 1u);
    // The firewall rules are in the table "inet quillmere", the NAT in "ip quillmere_nat";
    // removing a tunnel must not touch the former.
    EXPECT_TRUE(runner.matching("inet quillmere").empty());
}

// The log names the NAT that went with a server tunnel, and says the user-space NAT stops only when one runs.
TEST_F(ServerNatTest, TheLogNamesTheNatThatStopped) {
    // Returns what the work prints to standard output. GoogleTest allows one such capture at a
    // time, so each has to be read before the next begins.
    const auto logOf = [](const std::function<void()>& work) {
        ::testing::internal::CaptureStdout();
        work();
        return ::testing::internal::GetCapturedStdout();
    };
    const std::string userSpaceStopped = "Server interface using WinDivert NAT handler stopped; shutting down handler.";
    const std::string kernelStopped = "Server interface using WinNAT stopped; cleaning up WinNAT rule.";
    const std::string stopping = "Stopping NAT handler.";
    auto nat = makeServerNat();
    ASSERT_TRUE(nat->setUp(u"utun0", u"10.8.0.0/24", u"10.8.0.1"));
    ASSERT_TRUE(nat->setUp(u"utun1", u"10.9.0.0/24", u"10.9.0.1"));
    // The user-space NAT still serves utun1.
    EXPECT_EQ(logOf([&] { nat->removeInterface(u"utun0"); }).find(userSpaceStopped), std::string::npos);
    EXPECT_NE(logOf([&] { nat->removeInterface(u"utun1"); }).find(userSpaceStopped), std::string::npos);
    // The handler went with utun1, so there is nothing to stop and the message passed in must not
    // be logged.
    EXPECT_EQ(logOf([&] { nat->stopNatHandler(stopping); }).find(stopping), std::string::npos);

    ASSERT_TRUE(nat->setUp(u"utun0", u"10.8.0.0/24", u"10.8.0.1"));
    EXPECT_NE(logOf([&] { nat->stopNatHandler(stopping); }).find(stopping), std::string::npos);
    // One stop came from removing utun1, the other from the stopNatHandler call that found a
    // running handler.
    EXPECT_EQ(handlers.stops, 2);

    // From here on a new handler cannot start, which puts utun2 on the kernel NAT and lets its
    // removal log the other message.
    handlers.startFailure = "unavailable";
    ASSERT_TRUE(nat->setUp(u"utun2", u"10.10.0.0/24", u"10.10.0.1"));
    ASSERT_EQ(nat->mode(u"utun2"), NatMode::WinNat);
    const std::string kernelLog = logOf([&] { nat->removeInterface(u"utun2"); });
    EXPECT_NE(kernelLog.find(kernelStopped), std::string::npos);
    EXPECT_EQ(kernelLog.find(userSpaceStopped), std::string::npos);
}

// Checks that rules already listed are left alone and that the rest go to nft in one script, after
// a single listing for the whole request.
TEST_F(ServerNatTest, FirewallRulesAreFoundByTheirCommentAndTheMissingOnesAddedInOneTransaction) {
    auto nat = makeServerNat();
    // Holds a rule for Quillmere-Helper in the input chain alone; one rule with the right comment
    // is enough for the name to count as present.
    runner.answer("list table inet quillmere",
                  "table inet quillmere { # handle 4\n\tchain input { # handle 1\n\t\tmeta l4proto udp accept "
                  "comment \"Quillmere-Helper\" # handle 2\n\t}\n}\n");
    EXPECT_EQ(nat->ensureFirewallRules({{u"Quillmere-Helper", u"/usr/sbin/QuillmereHelper"}}), std::vector<bool>{true});
    // With "-f -" nft reads a script from standard input, so no match means that nothing was
    // submitted.
    EXPECT_TRUE(runner.matching("-f -").empty());

    runner.commands.clear();
    // The name already present stands between two missing ones, so a result of true covers both a
    // rule that was found and a rule that was added.
    EXPECT_EQ(nat->ensureFirewallRules({{u"Quillmere-WireGuard-Go", u"/usr/bin/quillmere-wireguard-go"},
                                        {u"Quillmere-Helper", u"/usr/sbin/QuillmereHelper"},
                                        {u"Quillmere-Other", u"/usr/bin/other"}}),
              (std::vector<bool>{true, true, true}));
    EXPECT_EQ(runner.matching("list table inet quillmere").size(), 1u);
    const auto added = runner.matching("add rule inet quillmere");
    // Four rules, an input and an output one for each of the two missing names, arrive in one
    // command.
    ASSERT_EQ(added.size(), 1u);
    for (const char* rule :
         {"add rule inet quillmere input meta l4proto udp accept comment \"Quillmere-WireGuard-Go\"",
          "add rule inet quillmere output meta l4proto udp accept comment \"Quillmere-WireGuard-Go\"",
          "add rule inet quillmere input meta l4proto udp accept comment \"Quillmere-Other\"",
          "add rule inet quillmere output meta l4proto udp accept comment \"Quillmere-Other\""}) {
        EXPECT_NE(added[0].find(rule), std::string::npos) << added[0];
    }
    EXPECT_EQ(added[0].find("comment \"Quillmere-Helper\""), std::string::npos) << added[0];
    // The rules cannot change a verdict, so no packet runs through them.
    EXPECT_EQ(added[0].find("hook"), std::string::npos) << added[0];
}

TEST_F(ServerNatTest, FirewallRuleFailuresAndRefusedNames) {
    auto nat = makeServerNat();
    // Refused are an empty name, one with a quotation mark, one with a space and one of 65
    // characters. The name is written between quotation marks in the nft script, where a mark of
    // its own would end the comment and turn the rest into rule text.
    for (const std::u16string& name :
         std::vector<std::u16string>{u"", u"rule\" accept; drop", u"a b", std::u16string(65, u'x')}) {
        EXPECT_EQ(nat->ensureFirewallRules({{name, u"/usr/sbin/QuillmereHelper"}}), std::vector<bool>{false});
    }
    // The names are checked before nft is called, so not even the listing is run for a request
    // with no usable name.
    EXPECT_TRUE(runner.commands.empty());
    // A refused name leaves the others' rules to be added.
    EXPECT_EQ(nat->ensureFirewallRules({{u"a b", u"/usr/sbin/QuillmereHelper"}, {u"Quillmere-Helper", u"/x"}}),
              (std::vector<bool>{false, true}));
    // The input and output rules of the name share one script, hence one matching command.
    EXPECT_EQ(runner.matching("comment \"Quillmere-Helper\"").size(), 1u);

    runner.commands.clear();
    // Makes the command fail that contains an output rule. Since both names are in that one
    // transaction, neither gets its rules and both report false.
    runner.fail("quillmere output");
    EXPECT_EQ(nat->ensureFirewallRules({{u"Quillmere-Other", u"/usr/bin/other"},
                                        {u"Quillmere-WireGuard-Go", u"/usr/bin/quillmere-wireguard-go"}}),
              (std::vector<bool>{false, false}));
    // One attempt is made for the whole request; the rules are not tried again one by one after
    // the failure.
    EXPECT_EQ(runner.matching("quillmere input").size(), 1u);
}

}  // namespace
