/*
 * Runs Os::DirectoryCreator::createPath on real folders below a fresh temporary root and reads
 * modes and groups back with stat. The tests set apart what a call may change, the new leaf, from
 * what it must leave alone: folders already there and the usual modes of parents. Failures are
 * checked by their error text, and the group test needs root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Os/DirectoryCreator.h"
#include "Os/GroupDatabase.h"

namespace {

namespace fs = std::filesystem;

class DirectoryCreatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/quillmere-dirs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    static mode_t modeOf(const std::string& path) {
        // The mask drops the file type bits; a path that cannot be read gives 0, which no test
        // here expects.
        struct stat status {};
        return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }

    std::string root;
};

TEST_F(DirectoryCreatorTest, CreatesParentsAndGivesOnlyTheLeafItsModeWhateverTheUmask) {
    // This umask would cut 0750 down to 0700, so the leaf's mode shows whether it was set
    // explicitly. The umask belongs to the whole process and is put back before any assertion can
    // leave the test.
    const mode_t previousMask = umask(077);
    std::string error;
    const bool created = Os::DirectoryCreator::createPath(root + "/var/log/quillmere/", 0750, "", error);
    umask(previousMask);
    ASSERT_TRUE(created) << error;
    EXPECT_EQ(modeOf(root + "/var/log/quillmere"), 0750u);
    EXPECT_EQ(modeOf(root + "/var/log"), 0700u);  // parents follow the umask like any mkdir -p
}

TEST_F(DirectoryCreatorTest, ExistingDirectoryIsLeftAsItIs) {
    fs::create_directory(root + "/logs");
    // 0711 differs from the requested 0750, so any change to the existing folder would show.
    fs::permissions(root + "/logs", fs::perms(0711));
    std::string error;
    EXPECT_TRUE(Os::DirectoryCreator::createPath(root + "/logs", 0750, "", error)) << error;
    EXPECT_EQ(modeOf(root + "/logs"), 0711u);
}

TEST_F(DirectoryCreatorTest, FileInTheWayIsAClearError) {
    std::ofstream(root + "/file") << "x";
    std::string error;
    EXPECT_FALSE(Os::DirectoryCreator::createPath(root + "/file/logs", 0750, "", error));
    EXPECT_NE(error.find(root + "/file"), std::string::npos) << error;
    EXPECT_FALSE(Os::DirectoryCreator::createPath("", 0750, "", error));
    EXPECT_EQ(error, "empty directory path");
}

TEST_F(DirectoryCreatorTest, NewLeafGetsTheGroupWhenItExists) {
    if (geteuid() != 0) GTEST_SKIP() << "changing a directory's group needs root";
    const std::optional<gid_t> group = Os::GroupDatabase::groupIdByName("nogroup");
    if (!group) GTEST_SKIP() << "no group nogroup here";
    std::string error;
    ASSERT_TRUE(Os::DirectoryCreator::createPath(root + "/grouped", 0750, "nogroup", error)) << error;
    struct stat status {};
    ASSERT_EQ(stat((root + "/grouped").c_str(), &status), 0);
    EXPECT_EQ(status.st_gid, *group);

    // An unknown group does not fail the call: the folder is made and keeps the group of this
    // process.
    ASSERT_TRUE(Os::DirectoryCreator::createPath(root + "/ungrouped", 0750, "no-such-group-here", error)) << error;
    ASSERT_EQ(stat((root + "/ungrouped").c_str(), &status), 0);
    EXPECT_EQ(status.st_gid, getegid());
}

}  // namespace
