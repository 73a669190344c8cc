/*
 * Checks that HelperOptions::parse starts from defaults, replaces those for which an option and
 * its value are given, and on bad arguments returns nothing and sets an error text.
 */
#include <gtest/gtest.h>

#include "Helper/IPCListener/Common/HelperOptions.h"

namespace {

TEST(HelperOptionsTest, DefaultsAndOverrides) {
    std::string error;
    const auto defaults = HelperOptions::parse({}, error);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->settings.socketPath, "/run/quillmere/helper.sock");
    EXPECT_EQ(defaults->logDirectory, "/var/log/quillmere");
    EXPECT_EQ(defaults->settings.stateDirectory, "/var/lib/quillmere");
    EXPECT_EQ(defaults->settings.allowedGroup, "quillmere");
    // Without --uid no single user is named, and access is described by the group alone.
    EXPECT_FALSE(defaults->settings.allowedUser);

    const auto set = HelperOptions::parse(
        {"--socket", "/tmp/s.sock", "--log-dir", "/tmp/log", "--state-dir", "/tmp/state", "--group", "users"}, error);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->settings.socketPath, "/tmp/s.sock");
    EXPECT_EQ(set->logDirectory, "/tmp/log");
    EXPECT_EQ(set->settings.stateDirectory, "/tmp/state");
    EXPECT_EQ(set->settings.allowedGroup, "users");

    const auto oneUser = HelperOptions::parse({"--uid", "1001"}, error);
    ASSERT_TRUE(oneUser) << error;
    EXPECT_EQ(oneUser->settings.allowedUser, 1001u);
}

TEST(HelperOptionsTest, RefusesUnknownOptionsAndMissingValues) {
    // 4294967295 is refused although it fits in 32 bits: as a uid it equals -1, which Linux
    // reserves for no user. A user and a group together are refused as well.
    const std::vector<std::vector<std::string>> bad = {
        {"--socket"},     {"--verbose"},   {"--log-dir", ""},       {"socket"},
        {"--uid", "bob"}, {"--uid", "-1"}, {"--uid", "4294967295"}, {"--uid", "1001", "--group", "users"}};
    for (const auto& arguments : bad) {
        SCOPED_TRACE(arguments.front());
        // New for each case, so a message left by an earlier one cannot satisfy the check below.
        std::string error;
        EXPECT_FALSE(HelperOptions::parse(arguments, error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
