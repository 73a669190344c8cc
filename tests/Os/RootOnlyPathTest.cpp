/*
 * Builds a small tree of directories, files and links with chosen modes and owners, then asks for
 * each path whether root alone can change what it leads to. The fixture makes a fresh directory
 * per test and removes it afterwards; its helpers create the entries and return their paths. One
 * table pairs each path with the expected verdict, and a refusal must also come with a reason.
 * Changing owners needs root, so the test is skipped for other users.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Os/RootOnlyPath.h"

namespace {

namespace fs = std::filesystem;

class RootOnlyPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned and foreign-owned files";
        char pattern[] = "/tmp/quillmere-rootonly-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ::chmod(root_.c_str(), 0755);
    }
    void TearDown() override {
        // The path is still empty when SetUp skipped the test or could not make the directory.
        if (!root_.empty()) fs::remove_all(root_);
    }

    // The mode is set by a separate chmod because the umask would clear bits from a mode given at
    // creation: with umask 022, 0775 would become 0755.
    std::string makeDirectory(const std::string& name, mode_t mode, uid_t owner = 0) {
        const std::string path = root_ + "/" + name;
        fs::create_directories(path);
        ::chmod(path.c_str(), mode);
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        return path;
    }
    std::string makeFile(const std::string& directory, mode_t mode, uid_t owner = 0) {
        const std::string path = directory + "/QuillmereHelper";
        std::ofstream(path) << "binary";
        ::chmod(path.c_str(), mode);
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        return path;
    }

    std::string root_;
};

TEST_F(RootOnlyPathTest, AcceptsOnlyPathsNobodyButRootCanChange) {
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* description;
        std::string path;
        bool expected;
    };
    const std::string safe = makeDirectory("safe", 0755);
    const std::string sticky = makeDirectory("sticky", 01777);
    const std::string stickyInside = makeDirectory("sticky/inside", 0755);
    const std::string everybody = makeDirectory("everybody", 0777);
    // The inner directory is itself root's with mode 0755, so a refusal below it can come from its
    // parent alone. The group and foreign directories are used the same way.
    const std::string everybodyInside = makeDirectory("everybody/inside", 0755);
    const std::string groupWritable = makeDirectory("group", 0775);
    const std::string foreign = makeDirectory("foreign", 0755, kNobody);
    const std::string linked = root_ + "/linked";
    fs::create_directory_symlink(everybodyInside, linked);
    const std::string safeFile = makeFile(safe, 0755);
    // Root's own link to a safe place: a path is judged as the kernel walks it, and a link on the way is no part
    // of that judgement.
    const std::string linkedSafe = root_ + "/linked-safe";
    fs::create_directory_symlink(safe, linkedSafe);
    // The rows are evaluated from top to bottom and create their files as they go. The row through
    // the unsafe link relies on this: its file was made by the earlier row for everybodyInside, so
    // that path exists.
    const Case cases[] = {
        {"root-owned file in root-owned directories", safeFile, true},
        {"through root's link to a safe place", linkedSafe + "/QuillmereHelper", false},
        // Read as text, the magic link says "/"; the kernel follows it into the process's own mount namespace.
        {"through /proc/PID/root", "/proc/" + std::to_string(::getpid()) + "/root" + safeFile, false},
        {"below a root-owned sticky directory", makeFile(stickyInside, 0755), true},
        {"the sticky directory itself", sticky, false},
        {"a file others may write", makeFile(makeDirectory("safe/writable", 0755), 0757), false},
        {"a file of another user", makeFile(makeDirectory("safe/foreign-file", 0755), 0755, kNobody), false},
        {"below a directory everybody may write", makeFile(everybodyInside, 0755), false},
        {"below a group-writable directory", makeFile(makeDirectory("group/inside", 0755), 0755), false},
        {"below a directory of another user", makeFile(makeDirectory("foreign/inside", 0755), 0755), false},
        {"through a link into an unsafe place", linked + "/QuillmereHelper", false},
        {"a path that does not exist", safe + "/missing", false},
    };
    (void)groupWritable;
    (void)foreign;
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        std::string reason;
        EXPECT_EQ(Os::RootOnlyPath::check(testCase.path, reason), testCase.expected) << reason;
        // The reason stays empty exactly when the path is accepted.
        EXPECT_EQ(reason.empty(), testCase.expected);
    }
}

}  // namespace
