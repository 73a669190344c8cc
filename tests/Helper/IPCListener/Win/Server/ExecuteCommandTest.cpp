/*
 * Runs real programs through executeCommand and checks its result, true for exit status 0, and the
 * captured text.
 */
#include <gtest/gtest.h>

#include "Helper/IPCListener/Win/Server/ExecuteCommand.h"

namespace {

TEST(ExecuteCommandTest, ReturnsInterleavedOutputAndTheExitStatus) {
    std::string output;
    EXPECT_TRUE(executeCommand({"sh", "-c", "echo out; echo err >&2"}, output));
    EXPECT_EQ(output, "out\nerr\n");
    // Reuses output, so text left from the first call would show up here.
    EXPECT_FALSE(executeCommand({"sh", "-c", "echo only-error >&2; exit 3"}, output));
    EXPECT_EQ(output, "only-error\n");
}

TEST(ExecuteCommandTest, ArgumentsAreNeverInterpretedByAShell) {
    std::string output;
    // Both arguments must reach echo as they stand; echo itself adds the space between them.
    EXPECT_TRUE(executeCommand({"echo", "a; touch /tmp/should-not-exist", "$(id)"}, output));
    EXPECT_EQ(output, "a; touch /tmp/should-not-exist $(id)\n");
}

TEST(ExecuteCommandTest, MissingProgramFails) {
    std::string output = "stale";
    EXPECT_FALSE(executeCommand({"/nonexistent/quillmere-no-such-tool"}, output));
    EXPECT_TRUE(output.empty() || output.find("stale") == std::string::npos);
}

}  // namespace
