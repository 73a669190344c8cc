/*
 * Checks which command line starts the WireGuard program, both for a given path and for the
 * default choice on this machine.
 */
#include <gtest/gtest.h>

#include "Helper/IPCListener/Win/WireGuardProcess/WireGuardProgram.h"

namespace {

// The decision rests on the exact file name: "quillmere-wireguard-go" merely ends in the same
// words, and in the third case only a directory bears the name, so neither gets "-f".
TEST(WireGuardProgramTest, OnlyProgramsNamedWireguardGoAreAskedToStayInTheForeground) {
    const struct {
        std::string path;
        std::vector<std::string> command;
    } cases[] = {
        {"/usr/lib/quillmere/quillmere-wireguard-go", {"/usr/lib/quillmere/quillmere-wireguard-go"}},
        {"/usr/bin/wireguard-go", {"/usr/bin/wireguard-go", "-f"}},
        {"/opt/wireguard-go/bin/wg-userspace", {"/opt/wireguard-go/bin/wg-userspace"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.path);
        EXPECT_EQ(WireGuardProgram::commandFor(testCase.path), testCase.command);
    }
}

TEST(WireGuardProgramTest, WithoutItsOwnProgramBesideItTheHelperFallsBackToTheSystemsWireguardGo) {
    // Nothing named quillmere-wireguard-go lies beside this test program.
    const auto command = WireGuardProgram::defaultCommand();
    if (command.empty()) GTEST_SKIP() << "no wireguard-go installed";
    // Stops the test here on a wrong size, since the lines below index both elements.
    ASSERT_EQ(command.size(), 2u);
    EXPECT_EQ(command[0].rfind("/", 0), 0u);
    EXPECT_TRUE(command[0].ends_with("/wireguard-go"));
    EXPECT_EQ(command[1], "-f");
}

}  // namespace
