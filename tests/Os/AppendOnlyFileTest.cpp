/*
 * Drives Os::AppendOnlyFile against real files in a temporary directory made anew for each test.
 * One test opens the same path twice and shows that the second open keeps content and mode; the
 * other puts a symbolic link at the path and expects open to fail and the target to stay as it
 * was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Os/AppendOnlyFile.h"

namespace {

class AppendOnlyFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quillmere-appendfile-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    static std::string contentOf(const std::string& path) {
        std::ifstream file(path);
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }

    std::string directory_;
};

TEST_F(AppendOnlyFileTest, CreatesWithTheModeAndAppendsToWhatIsThere) {
    const std::string path = directory_ + "/a.log";
    // The umask would clear bits from the mode given to open; with 0, all of 0640 reaches the
    // file.
    const mode_t previous = ::umask(0);
    {
        Os::AppendOnlyFile file;
        ASSERT_TRUE(file.open(path, 0640));
        EXPECT_TRUE(file.append("one\n"));
    }
    ::umask(previous);
    Os::AppendOnlyFile file;
    ASSERT_TRUE(file.open(path, 0600));
    EXPECT_TRUE(file.append("two\n"));
    file.close();
    EXPECT_FALSE(file.append("three\n"));
    EXPECT_EQ(contentOf(path), "one\ntwo\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // Still 0640 although the second open asked for 0600: the mode counts only at creation. The
    // mask drops the file type bits.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(AppendOnlyFileTest, ALinkPlantedUnderTheNameIsNotFollowed) {
    const std::string target = directory_ + "/root-owned-file";
    std::ofstream(target) << "keep\n";
    const std::string path = directory_ + "/quillmere_helper_next.log";
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    Os::AppendOnlyFile file;
    EXPECT_FALSE(file.open(path, 0640));
    EXPECT_FALSE(file.append("planted\n"));
    EXPECT_EQ(contentOf(target), "keep\n");
}

}  // namespace
