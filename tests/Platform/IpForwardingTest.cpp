/*
 * Checks that IpForwarding saves the kernel's forwarding value before changing it and can put it
 * back later. Commands go to a recording runner with canned answers, so the tests judge the code
 * by the commands it issued, by the state file and by the message. The order they pin down is
 * read, record, switch: a failure at one step must leave the later ones undone. The record goes
 * away only after a successful restore.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "Platform/IpForwarding.h"
#include "Platform/SystemNetworkState.h"
#include "support/RecordingCommandRunner.h"

namespace {

using QuillmereTest::RecordingCommandRunner;

class IpForwardingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array.
        char pattern[] = "/tmp/quillmere-forwarding-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        runner.answer("sysctl -n net.ipv4.ip_forward", "0\n");
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    // Builds a new StateFile on the same path at each call, so a test's checks use a different
    // object from the one IpForwarding holds.
    Os::StateFile state() const { return Os::StateFile(SystemNetworkState::stateFilePath(directory)); }

    std::string directory;
    RecordingCommandRunner runner;
    std::string message;
};

TEST_F(IpForwardingTest, RecordsTheOriginalValueOnceAndRestoresIt) {
    IpForwarding forwarding(runner, state());
    ASSERT_TRUE(forwarding.enable(message)) << message;
    EXPECT_EQ(state().read(IpForwarding::kBackupKey), "0");
    ASSERT_EQ(runner.matching("-w net.ipv4.ip_forward=1").size(), 1u);

    // Forwarding is on now; a second enable must not take the helper's own 1 for the original.
    RecordingCommandRunner forwardingOn;
    forwardingOn.answer("sysctl -n net.ipv4.ip_forward", "1\n");
    IpForwarding again(forwardingOn, state());
    ASSERT_TRUE(again.enable(message)) << message;
    EXPECT_TRUE(forwardingOn.matching("-n net.ipv4.ip_forward").empty());
    EXPECT_EQ(state().read(IpForwarding::kBackupKey), "0");

    ASSERT_TRUE(again.restore(message)) << message;
    EXPECT_EQ(forwardingOn.matching("-w net.ipv4.ip_forward=0").size(), 1u);
    EXPECT_FALSE(state().read(IpForwarding::kBackupKey));

    // With the record gone, restore still succeeds but must run no command, so the count stays the
    // same.
    const auto before = forwardingOn.commands.size();
    EXPECT_TRUE(again.restore(message));
    EXPECT_EQ(message, "No recorded net.ipv4.ip_forward value; nothing to restore.");
    EXPECT_EQ(forwardingOn.commands.size(), before);
}

TEST_F(IpForwardingTest, ReadFailureChangesNothing) {
    RecordingCommandRunner unreadable;
    unreadable.fail("sysctl -n");
    IpForwarding forwarding(unreadable, state());
    EXPECT_FALSE(forwarding.enable(message));
    EXPECT_TRUE(unreadable.matching("-w").empty());
    EXPECT_FALSE(state().read(IpForwarding::kBackupKey));
}

TEST_F(IpForwardingTest, UnwritableStateFileChangesNothing) {
    // The parent folder doesn't exist, so saving fails even for root, while the value itself reads
    // as "0".
    IpForwarding forwarding(runner, Os::StateFile(directory + "/missing/network.state"));
    EXPECT_FALSE(forwarding.enable(message));
    EXPECT_NE(message.find("not enabling IP forwarding"), std::string::npos) << message;
    EXPECT_TRUE(runner.matching("-w").empty());
}

TEST_F(IpForwardingTest, FailedSwitchKeepsTheRecordForALaterRestore) {
    // Only the write fails; the read still answers "0", which is recorded before the switch is
    // tried.
    runner.fail("-w net.ipv4.ip_forward=1");
    IpForwarding forwarding(runner, state());
    EXPECT_FALSE(forwarding.enable(message));
    EXPECT_EQ(state().read(IpForwarding::kBackupKey), "0");
}

TEST_F(IpForwardingTest, FailedRestoreKeepsTheRecord) {
    IpForwarding forwarding(runner, state());
    ASSERT_TRUE(forwarding.enable(message));
    // Set after enable, so only writing the 0 back fails; keeping the record lets a later restore
    // try again.
    runner.fail("-w net.ipv4.ip_forward=0");
    EXPECT_FALSE(forwarding.restore(message));
    EXPECT_EQ(state().read(IpForwarding::kBackupKey), "0");
}

}  // namespace
