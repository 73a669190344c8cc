// The development install for a desktop user (scripts/install-for-user.sh, run as root at every start of
// scripts/run.sh) against that user, who owns the folders it installs into and can change them at any moment.

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>
#include <string>

#include "Os/CommandRunner.h"
#include "UpdatePackageLab.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 5;

class InstallForUserScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the install is run as root";
        ::chmod(QFile::encodeName(work_.path()).constData(), 0755);
        home_ = work_.filePath("home").toStdString();
        user_ = "qminst" + std::to_string(::getpid());
        const auto added = Os::CommandRunner::run(
            {"/usr/sbin/useradd", "--user-group", "-M", "-d", home_, "--shell", "/usr/sbin/nologin", user_});
        ASSERT_TRUE(added.succeeded()) << added.output;
        const auto id = Os::CommandRunner::run({"/usr/bin/id", "-u", user_});
        ASSERT_TRUE(id.succeeded());
        uid_ = static_cast<uid_t>(std::stoul(id.output));
        gid_ = static_cast<gid_t>(std::stoul(Os::CommandRunner::run({"/usr/bin/id", "-g", user_}).output));
        fs::create_directories(home_);
        ASSERT_EQ(::chown(home_.c_str(), uid_, gid_), 0);

        // A build: its five programs (small files do) and its signing lab.
        build_ = work_.filePath("build").toStdString();
        fs::create_directories(build_ + "/bin");
        for (const char* name :
             {"Quillmere", "QuillmereHelper", "quillmere-wireguard-go", "quillmere-helper-installer", "Update"}) {
            ASSERT_TRUE(UpdatePackageLab::writeFile(QString::fromStdString(build_ + "/bin/" + name),
                                                    QByteArray("#!/bin/sh\n# ") + name + "\n"));
        }
        fs::create_directory_symlink(QUILLMERE_UPDATE_LAB_CA_DIR, build_ + "/update-signing-lab");

        // Root's alone: what the user must never get written into.
        rootOnly_ = work_.filePath("root-only").toStdString();
        fs::create_directories(rootOnly_);
        ::chmod(rootOnly_.c_str(), 0700);
    }

    void TearDown() override {
        if (user_.empty()) return;
        Os::CommandRunner::run({"/usr/sbin/userdel", "--", user_});
    }

    Os::CommandResult install() const {
        Os::CommandOptions options;
        options.timeout = std::chrono::seconds(120);
        return Os::CommandRunner::run({QUILLMERE_SOURCE_DIR "/scripts/install-for-user.sh", user_, build_}, options);
    }
    std::string installRoot() const { return home_ + "/.local/share/Ombrel/Quillmere"; }

    // A process of the user that swaps every current.new the install makes for a link to the root-only folder.
    pid_t startSwapping() const {
        // Made before the fork: the child only makes system calls.
        const std::string next = installRoot() + "/current.new";
        const std::string taken = installRoot() + "/taken";
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(1);
        for (;;) {
            struct stat status {};
            if (::lstat(next.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
                ::rename(next.c_str(), taken.c_str()) == 0) {
                ::symlink(rootOnly_.c_str(), next.c_str());
            }
        }
    }

    QTemporaryDir work_;
    std::string home_;
    std::string user_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string build_;
    std::string rootOnly_;
};

TEST_F(InstallForUserScriptTest, InstallsTheSignedBuildAsTheUsersOwn) {
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first install" : "installed again over the first");
        const auto installed = install();
        ASSERT_TRUE(installed.succeeded()) << installed.describe() << installed.output;
        EXPECT_EQ(installed.output.substr(installed.output.rfind('\n', installed.output.size() - 2) + 1),
                  installRoot() + "/current/Quillmere\n");
        for (const char* name : {"current/Quillmere", "current/QuillmereHelper.p7s", "current/quillmere-wireguard-go",
                                 "Update", "packages"}) {
            struct stat status {};
            ASSERT_EQ(::lstat((installRoot() + "/" + name).c_str(), &status), 0) << name;
            EXPECT_EQ(status.st_uid, uid_) << name;
        }
        EXPECT_FALSE(fs::exists(installRoot() + "/current.new"));
        EXPECT_FALSE(fs::exists(installRoot() + "/current.old"));
    }
}

// The user links current.new to a folder of root's the moment it appears: root must not write into it.
TEST_F(InstallForUserScriptTest, AUserWhoSwapsTheNewFolderForALinkGetsNothingWrittenOutsideTheirRights) {
    ASSERT_TRUE(install().succeeded());
    const pid_t swapper = startSwapping();
    ASSERT_GT(swapper, 0);
    for (int run = 0; run < kRuns; ++run) install();
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    EXPECT_TRUE(fs::is_empty(rootOnly_)) << "root wrote " << fs::directory_iterator(rootOnly_)->path();
}

}  // namespace
