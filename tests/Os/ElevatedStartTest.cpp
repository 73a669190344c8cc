/*
 * Checks which folder Os::ElevatedStart::home() returns to root when the environment names one.
 * The fixture saves the variable and builds folders of chosen mode and owner under a temporary
 * root; the test then sets the variable for one case after another and expects either the named
 * folder or the home in root's account entry. It needs root, as folders are given to another user.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Os/ElevatedStart.h"
#include "support/Nobody.h"

namespace {

namespace fs = std::filesystem;

class ElevatedHomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "root's home is moved only for root";
        if (const char* named = std::getenv(Os::ElevatedStart::kElevatedHomeVariable)) saved_ = named;
        char pattern[] = "/tmp/quillmere-elevated-home-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ::chmod(root_.c_str(), 0755);
    }
    void TearDown() override {
        if (saved_) {
            ::setenv(Os::ElevatedStart::kElevatedHomeVariable, saved_->c_str(), 1);
        } else {
            ::unsetenv(Os::ElevatedStart::kElevatedHomeVariable);
        }
        // A skipped or failed SetUp leaves root_ empty, and then there is nothing to remove.
        if (!root_.empty()) fs::remove_all(root_);
    }

    // The mode is set by chmod because the umask would trim a mode given at creation. Mode and
    // owner apply to the last folder of the path only; the group is always 0.
    std::string folder(const std::string& name, mode_t mode, uid_t owner = 0) const {
        const std::string path = root_ + "/" + name;
        fs::create_directories(path);
        ::chmod(path.c_str(), mode);
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        return path;
    }

    std::optional<std::string> saved_;
    std::string root_;
};

// Root takes the home the test suite names only when nobody else can have made it, entered it or swapped it: sudo
// may keep a caller's variable, and the caller's folder would give them root's settings and logs.
TEST_F(ElevatedHomeTest, RootTakesTheNamedHomeOnlyWhenItIsRootsAloneToEnterAndChange) {
    const passwd* account = ::getpwuid(0);
    ASSERT_NE(account, nullptr);
    // Copied at once, since getpwuid returns a shared record that a later lookup may overwrite.
    const std::string rootsOwn = account->pw_dir;
    const std::string privateFolder = folder("private", 0700);
    const std::string file = root_ + "/file";
    std::ofstream(file) << "";
    ::chmod(file.c_str(), 0600);
    fs::create_directory_symlink(privateFolder, root_ + "/linked");
    // Must come before the table, whose "foreign/private" entry is created inside it; otherwise
    // that parent would be made as root's own and the case would test nothing.
    folder("foreign", 0755, QuillmereTest::kNobody);
    struct Case {
        const char* description;
        std::string named;
        bool taken;
    };
    const Case cases[] = {
        {"root's folder, 0700", privateFolder, true},
        {"group may enter and read", folder("group", 0750), false},
        {"others may enter", folder("others", 0701), false},
        {"others may write", folder("writable", 0707), false},
        {"another user's folder", folder("nobodys", 0700, QuillmereTest::kNobody), false},
        {"root's folder in another user's folder", folder("foreign/private", 0700), false},
        {"a link to root's folder", root_ + "/linked", false},
        {"a file", file, false},
        {"a folder that is not there", root_ + "/missing", false},
        {"a relative path", "private", false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        ::setenv(Os::ElevatedStart::kElevatedHomeVariable, testCase.named.c_str(), 1);
        // A refused name yields the account's home, not an empty path. The cases share one
        // process, so home() has to read the variable on each call.
        EXPECT_EQ(Os::ElevatedStart::home(), testCase.taken ? testCase.named : rootsOwn);
    }
}

}  // namespace
