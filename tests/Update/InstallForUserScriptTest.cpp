// The development install for a desktop user (scripts/install-for-user.sh, run as root at every start of
// scripts/run.sh) against that user, who owns the folders it installs into and can change them at any moment, and
// its removal (scripts/uninstall.sh), which takes away what the install put there and nothing of anyone else's,
// the session in the user's keyring among it.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "Os/CommandRunner.h"
#include "UpdatePackageLab.h"
#include "support/TestAccountRemoval.h"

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
        QuillmereTest::removeTestUser(user_);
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

std::string readText(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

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

// A run with nothing changed since the last replaces nothing and says so; a changed program or updater is installed.
TEST_F(InstallForUserScriptTest, InstallsOnlyWhatTheBuildChanged) {
    ASSERT_TRUE(install().succeeded());
    const auto inodeOf = [](const std::string& path) {
        struct stat status {};
        return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
    };
    const std::string current = installRoot() + "/current";
    const auto installedFolder = inodeOf(current);
    const auto again = install();
    ASSERT_TRUE(again.succeeded()) << again.describe() << again.output;
    EXPECT_EQ(inodeOf(current), installedFolder) << "current/ was replaced";
    EXPECT_NE(
        again.output.find("run: Quillmere for " + user_ + " in " + current + " is this build's; nothing to install."),
        std::string::npos)
        << again.output;
    EXPECT_EQ(again.output.find("installing"), std::string::npos) << again.output;

    for (const auto& [name, installed] :
         {std::pair<std::string, std::string>{"QuillmereHelper", "current/QuillmereHelper"}, {"Update", "Update"}}) {
        SCOPED_TRACE(name + " rebuilt");
        const QByteArray rebuilt = QByteArray("#!/bin/sh\n# ") + name.c_str() + " rebuilt\n";
        ASSERT_TRUE(UpdatePackageLab::writeFile(QString::fromStdString(build_ + "/bin/" + name), rebuilt));
        const auto changed = install();
        ASSERT_TRUE(changed.succeeded()) << changed.describe() << changed.output;
        EXPECT_NE(changed.output.find("run: installing Quillmere for " + user_ + " into " + current + "."),
                  std::string::npos)
            << changed.output;
        EXPECT_EQ(readText(installRoot() + "/" + installed), rebuilt.toStdString());
    }
}

// The helper service is installed from the build only when the installed helper is not the build's, and the run
// says which it found: a run with nothing changed installs and restarts nothing, and does not say it does.
TEST_F(InstallForUserScriptTest, TheHelperServiceIsInstalledOnlyWhenItChangedAndTheRunSaysWhich) {
    const std::string installDirectory = work_.filePath("opt").toStdString();
    const std::string installed = installDirectory + "/QuillmereHelper";
    // The program's install command as the run meets it: the signed helper beside it goes in when it differs, as a
    // new file; FAIL in the environment makes it fail.
    ASSERT_TRUE(UpdatePackageLab::writeFile(
        QString::fromStdString(build_ + "/bin/Quillmere"),
        "#!/bin/sh\nhere=$(dirname \"$0\")\n"
        "[ \"$1\" = --install-service ] && [ -s \"$here/QuillmereHelper.p7s\" ] || exit 2\n[ -z \"$FAIL\" ] || exit 3\n"
        "cmp -s \"$here/QuillmereHelper\" \"$QUILLMERE_HELPER_INSTALL_DIR/QuillmereHelper\" && exit 0\n"
        "mkdir -p \"$QUILLMERE_HELPER_INSTALL_DIR\" && cp \"$here/QuillmereHelper\" "
        "\"$QUILLMERE_HELPER_INSTALL_DIR/new\" "
        "&& mv \"$QUILLMERE_HELPER_INSTALL_DIR/new\" \"$QUILLMERE_HELPER_INSTALL_DIR/QuillmereHelper\"\n"));
    const auto installService = [&](const std::string& fail = {}) {
        Os::CommandOptions options;
        options.timeout = std::chrono::seconds(60);
        return Os::CommandRunner::run(
            {"/usr/bin/env", "QUILLMERE_HELPER_INSTALL_DIR=" + installDirectory, "QUILLMERE_HELPER_LOG_DIR=/logs",
             "FAIL=" + fail, QUILLMERE_SOURCE_DIR "/scripts/install-helper-service.sh", build_},
            options);
    };
    const std::string installedLine =
        "run: installed and started the helper service from " + build_ + "/bin as " + installed + " (logs in /logs).\n";
    const std::string unchangedLine = "run: the helper service in " + installed +
                                      " is this build's; nothing to install or restart (logs in /logs).\n";
    struct Case {
        const char* what;
        const char* helper;  // the build's helper, its content
        std::string said;
    };
    for (const Case& run : {Case{"first install", "#!/bin/sh\n# QuillmereHelper\n", installedLine},
                            Case{"nothing changed", "#!/bin/sh\n# QuillmereHelper\n", unchangedLine},
                            Case{"helper rebuilt", "#!/bin/sh\n# QuillmereHelper rebuilt\n", installedLine}}) {
        SCOPED_TRACE(run.what);
        ASSERT_TRUE(UpdatePackageLab::writeFile(QString::fromStdString(build_ + "/bin/QuillmereHelper"), run.helper));
        const auto ran = installService();
        ASSERT_TRUE(ran.succeeded()) << ran.describe() << ran.output;
        EXPECT_EQ(ran.output, run.said);
        EXPECT_EQ(readText(installed), run.helper);
    }
    // A failed install ends the run with its status and claims nothing.
    ASSERT_TRUE(UpdatePackageLab::writeFile(QString::fromStdString(build_ + "/bin/QuillmereHelper"), "# again\n"));
    const auto failed = installService("yes");
    EXPECT_EQ(failed.exitCode, 3) << failed.output;
    EXPECT_EQ(failed.output, "");
}

// The user links current.new to a folder of root's the moment it appears: root must not write into it.
TEST_F(InstallForUserScriptTest, AUserWhoSwapsTheNewFolderForALinkGetsNothingWrittenOutsideTheirRights) {
    ASSERT_TRUE(install().succeeded());
    const pid_t swapper = startSwapping();
    ASSERT_GT(swapper, 0);
    for (int run = 0; run < kRuns; ++run) {
        // A build of its own each time: an install with nothing changed makes no current.new.
        ASSERT_TRUE(UpdatePackageLab::writeFile(QString::fromStdString(build_ + "/bin/Quillmere"),
                                                QByteArray("#!/bin/sh\n# build ") + QByteArray::number(run) + "\n"));
        install();
    }
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    EXPECT_TRUE(fs::is_empty(rootOnly_)) << "root wrote " << fs::directory_iterator(rootOnly_)->path();
}

// The machine's side of an install, in folders of the test's own, the helper running from its place, and the
// helper's group with the installed user in it.
class UninstallScriptTest : public InstallForUserScriptTest {
protected:
    void SetUp() override {
        InstallForUserScriptTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        group_ = "qmunin" + std::to_string(::getpid());
        ASSERT_TRUE(Os::CommandRunner::run({"/usr/sbin/groupadd", group_}).succeeded());
        ASSERT_TRUE(Os::CommandRunner::run({"/usr/sbin/usermod", "-aG", group_, user_}).succeeded());
        machine_ = work_.filePath("machine").toStdString();
        for (const char* folder : {"/opt/quillmere", "/units/multi-user.target.wants", "/state", "/log", "/run",
                                   "/service/tls", "/etc/quillmere", "/polkit", "/polkit-rules", "/tmp"}) {
            fs::create_directories(machine_ + folder);
        }
        // The machine's shared temporary folder, where an earlier version of the program logged.
        ::chmod((machine_ + "/tmp").c_str(), 01777);
        fs::create_directories(machine_ + "/tmp/Quillmere/logs");
        std::ofstream(machine_ + "/tmp/Quillmere/logs/quillmere_main_1.log") << "an earlier version's log\n";
        ASSERT_TRUE(
            Os::CommandRunner::run({"chown", "-R", user_ + ":" + user_, machine_ + "/tmp/Quillmere"}).succeeded());
        std::ofstream(machine_ + "/units/quillmere-helper.service") << "[Unit]\n";
        fs::create_symlink("../quillmere-helper.service",
                           machine_ + "/units/multi-user.target.wants/quillmere-helper.service");
        std::ofstream(machine_ + "/polkit/app.quillmere.install-helper.policy") << "<policyconfig/>\n";
        std::ofstream(machine_ + "/polkit/another.policy") << "<policyconfig/>\n";
        std::ofstream(machine_ + "/polkit-rules/50-quillmere-helper.rules") << "polkit.addRule(function() {});\n";
        std::ofstream(machine_ + "/polkit-rules/49-another.rules") << "polkit.addRule(function() {});\n";
        std::ofstream(machine_ + "/etc/quillmere/deployment.ini") << "[Service]\n";
        std::ofstream(machine_ + "/run/helper.sock");
        fs::copy_file("/usr/bin/sleep", machine_ + "/opt/quillmere/QuillmereHelper");
        startHelper(false);

        ASSERT_TRUE(install().succeeded());
        // What the program and the lab's browser set-up leave in the home, beside what the user has of their own.
        for (const char* folder : {"/.config/Ombrel", "/.config/Quillmere", "/.cache/Ombrel/Quillmere",
                                   "/.local/share/applications", "/.config/autostart"}) {
            fs::create_directories(home_ + folder);
        }
        std::ofstream(home_ + "/.config/Ombrel/Quillmere.conf") << "[General]\n";
        std::ofstream(home_ + "/.config/Quillmere/QuillmereApp.conf") << "[General]\nbackend=prod\n";
        std::ofstream(home_ + "/.local/share/applications/quillmere.desktop") << "[Desktop Entry]\n";
        std::ofstream(home_ + "/.local/share/applications/editor.desktop") << "[Desktop Entry]\n";
        std::ofstream(home_ + "/.config/autostart/quillmere.desktop") << "[Desktop Entry]\n";
        std::ofstream(home_ + "/.config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/quillmere=quillmere.desktop\ntext/plain=editor.desktop\n";
        ASSERT_TRUE(Os::CommandRunner::run({"chown", "-R", user_ + ":" + user_, home_}).succeeded());
    }

    // The installed helper, run by root; ignoringTerm: it does not stop at SIGTERM.
    void startHelper(bool ignoringTerm) {
        endHelper();
        const std::string program = machine_ + "/opt/quillmere/QuillmereHelper";
        helper_ = ::fork();
        if (helper_ == 0) {
            if (ignoringTerm) ::signal(SIGTERM, SIG_IGN);
            ::execl(program.c_str(), "QuillmereHelper", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Reaped the moment it ends, so that the removal sees it gone.
        reaper_ = std::thread([helper = helper_] { ::waitpid(helper, nullptr, 0); });
    }
    void endHelper() {
        if (helper_ > 0) ::kill(helper_, SIGKILL);
        if (reaper_.joinable()) reaper_.join();
        helper_ = -1;
    }

    void TearDown() override {
        endHelper();
        if (!group_.empty()) QuillmereTest::removeTestGroup(group_);
        InstallForUserScriptTest::TearDown();
    }

    // around: a command that runs the removal's command line it is given.
    Os::CommandResult uninstall(std::vector<std::string> around = {}) const {
        Os::CommandOptions options;
        options.timeout = std::chrono::seconds(60);
        // The places run.sh and the helper's install take from these, here the test's own.
        around.insert(
            around.end(),
            {"/usr/bin/env", "QUILLMERE_HELPER_INSTALL_DIR=" + machine_ + "/opt/quillmere",
             "QUILLMERE_SYSTEMD_UNIT_DIR=" + machine_ + "/units", "QUILLMERE_HELPER_STATE_DIR=" + machine_ + "/state",
             "QUILLMERE_HELPER_LOG_DIR=" + machine_ + "/log",
             "QUILLMERE_HELPER_SOCKET=" + machine_ + "/run/helper.sock", "QUILLMERE_HELPER_GROUP=" + group_,
             "QUILLMERE_POLKIT_ACTION_DIR=" + machine_ + "/polkit",
             "QUILLMERE_POLKIT_RULES_DIR=" + machine_ + "/polkit-rules",
             "QUILLMERE_SERVICE_DIR=" + machine_ + "/service",
             "QUILLMERE_DEPLOYMENT_FILE=" + machine_ + "/etc/quillmere/deployment.ini", "TMPDIR=" + machine_ + "/tmp",
             QUILLMERE_SOURCE_DIR "/scripts/uninstall.sh", user_});
        return Os::CommandRunner::run(around, options);
    }

    // Every path below the machine's folders and the user's home, but the user's own that were there before.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> left;
        for (const std::string& top : {machine_, home_}) {
            for (const auto& entry : fs::recursive_directory_iterator(top)) {
                const std::string path = entry.path().string();
                if (!fs::is_directory(entry.symlink_status())) left.push_back(path);
            }
        }
        std::erase(left, home_ + "/.local/share/applications/editor.desktop");
        std::erase(left, home_ + "/.config/mimeapps.list");
        std::erase(left, machine_ + "/polkit/another.policy");
        std::erase(left, machine_ + "/polkit-rules/49-another.rules");
        return left;
    }

    bool inGroup(const std::string& user) const {
        const auto groups = Os::CommandRunner::run({"/usr/bin/id", "-nG", user});
        return (" " + groups.output).find(" " + group_ + "\n") != std::string::npos ||
               (" " + groups.output).find(" " + group_ + " ") != std::string::npos;
    }
    bool groupExists() const { return Os::CommandRunner::run({"/usr/bin/getent", "group", group_}).succeeded(); }

    std::string machine_;
    std::string group_;
    pid_t helper_ = -1;
    std::thread reaper_;
};

TEST_F(UninstallScriptTest, RemovesWhatTheInstallPutThereAndStopsTheHelper) {
    const auto removed = uninstall();
    ASSERT_TRUE(removed.succeeded()) << removed.describe() << removed.output;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << removed.output;
    EXPECT_EQ(readText(home_ + "/.config/mimeapps.list"), "[Default Applications]\ntext/plain=editor.desktop\n");
    EXPECT_TRUE(fs::exists(machine_ + "/polkit/another.policy"));
    EXPECT_TRUE(fs::exists(machine_ + "/polkit-rules/49-another.rules"));
    EXPECT_FALSE(fs::exists(machine_ + "/opt/quillmere"));
    EXPECT_FALSE(fs::exists(machine_ + "/run"));
    EXPECT_NE(::kill(helper_, 0), 0) << "the helper still runs";
    EXPECT_FALSE(groupExists()) << "nobody else was in the group";
    const auto again = uninstall();
    EXPECT_TRUE(again.succeeded()) << "a second removal finds nothing to do\n" << again.describe() << again.output;
}

TEST_F(UninstallScriptTest, AnAssociationListThatHeldOnlyTheLinkHandlerGoesWithIt) {
    std::ofstream(home_ + "/.config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/quillmere=quillmere.desktop\n\n[Added Associations]\n";
    const auto removed = uninstall();
    ASSERT_TRUE(removed.succeeded()) << removed.describe() << removed.output;
    EXPECT_FALSE(fs::exists(home_ + "/.config/mimeapps.list")) << readText(home_ + "/.config/mimeapps.list");
}

// A Quillmere folder another user made in the shared temporary folder is theirs.
TEST_F(UninstallScriptTest, AnotherUsersFolderInTheTemporaryFolderStays) {
    ASSERT_TRUE(Os::CommandRunner::run({"chown", "-R", "nobody:nogroup", machine_ + "/tmp/Quillmere"}).succeeded());
    const auto removed = uninstall();
    ASSERT_TRUE(removed.succeeded()) << removed.describe() << removed.output;
    EXPECT_TRUE(fs::exists(machine_ + "/tmp/Quillmere/logs/quillmere_main_1.log"));
}

// Another person in the helper's group (on a machine that runs the suite: its lab users) keeps it and the helper.
TEST_F(UninstallScriptTest, TheGroupStaysWhileAnotherUserIsInIt) {
    const std::string other = "qmother" + std::to_string(::getpid());
    ASSERT_TRUE(
        Os::CommandRunner::run({"/usr/sbin/useradd", "-M", "-N", "-G", group_, "-s", "/usr/sbin/nologin", other})
            .succeeded());
    const auto removed = uninstall();
    const bool otherStays = inGroup(other);
    QuillmereTest::removeTestUser(other);
    ASSERT_TRUE(removed.succeeded()) << removed.describe() << removed.output;
    EXPECT_TRUE(groupExists());
    EXPECT_TRUE(otherStays);
    EXPECT_FALSE(inGroup(user_));
    EXPECT_NE(removed.output.find("the group " + group_ + " stays: its members are " + other), std::string::npos)
        << removed.output;
}

// The helper's group as the user's primary group: no listed member for gpasswd to drop, and the removal goes on
// to root's part all the same.
TEST_F(UninstallScriptTest, AUserWhosePrimaryGroupIsTheHelpersIsRemovedAllTheSame) {
    ASSERT_TRUE(Os::CommandRunner::run({"/usr/sbin/usermod", "-g", group_, "-G", "", user_}).succeeded());
    const auto removed = uninstall();
    Os::CommandRunner::run({"/usr/sbin/usermod", "-g", user_, user_});
    ASSERT_TRUE(removed.succeeded()) << removed.describe() << removed.output;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << removed.output;
    EXPECT_FALSE(fs::exists(machine_ + "/opt/quillmere"));
}

// A helper that was killed with ports reserved: the removal gives back those its network state records for this boot,
// and only them. In a network namespace of the removal's own, whose reserved-port list it starts with and prints.
TEST_F(UninstallScriptTest, ThePortsAKilledHelperHadReservedGoBack) {
    std::string boot = readText("/proc/sys/kernel/random/boot_id");
    boot.pop_back();
    struct Case {
        const char* name;
        std::string record;
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {"this boot's record",
         "ReservedListenPorts=" + boot + " 51000,51002\nReservedNatPorts=" + boot + " 30000-34999,35001-40000\n",
         "80,30000-40000,50000-51002", "80,35000,50000-50999,51001"},
        {"an earlier boot's record", "ReservedNatPorts=0d6c2a3e-8f41-4b9a-b7e2-6a5d1c9f3e27 30000-40000\n",
         "30000-40000", "30000-40000"},
        {"no record", "IpForwardBackup=0\n", "30000-40000", "30000-40000"},
    };
    const std::string listReserved =
        "sysctl -qw net.ipv4.ip_local_reserved_ports=\"$1\" && shift && \"$@\" && "
        "echo \"reserved: $(sysctl -n net.ipv4.ip_local_reserved_ports)\"";
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::create_directories(machine_ + "/state");
        std::ofstream(machine_ + "/state/network.state") << testCase.record;
        const auto removed =
            uninstall({"/usr/bin/unshare", "--net", "/bin/sh", "-c", listReserved, "sh", testCase.before});
        ASSERT_TRUE(removed.succeeded()) << removed.describe() << removed.output;
        EXPECT_NE(removed.output.find(std::string("reserved: ") + testCase.after + "\n"), std::string::npos)
            << removed.output;
        EXPECT_FALSE(fs::exists(machine_ + "/state"));
    }
}

// A user's process that reads as the helper: in a mount namespace of its own, a program of the user's at the
// helper's path, ignoring SIGTERM. The removal must neither take it for the helper nor wait on it; and a helper that
// ignores SIGTERM itself is killed after a while, not waited on for ever.
TEST_F(UninstallScriptTest, NoProcessKeepsTheRemovalWaitingAndOnlyTheInstalledHelperIsStopped) {
    for (const bool helperIgnoresTerm : {false, true}) {
        SCOPED_TRACE(helperIgnoresTerm ? "the helper ignores SIGTERM" : "a user's look-alike ignores SIGTERM");
        const std::string installDir = machine_ + "/opt/quillmere";
        if (helperIgnoresTerm) {
            fs::create_directories(installDir);
            fs::copy_file("/usr/bin/sleep", installDir + "/QuillmereHelper");
            startHelper(true);
        }
        const std::string lookAlikeScript =
            "mount -t tmpfs tmpfs \"$1\" && cp /usr/bin/sleep \"$1/QuillmereHelper\" && trap '' TERM && "
            "exec \"$1/QuillmereHelper\" 600";
        const pid_t lookAlike = ::fork();
        if (lookAlike == 0) {
            if (::setgroups(0, nullptr) == 0 && ::setgid(gid_) == 0 && ::setuid(uid_) == 0) {
                ::execl("/usr/bin/unshare", "unshare", "-Urm", "/bin/sh", "-c", lookAlikeScript.c_str(), "sh",
                        installDir.c_str(), static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        ASSERT_GT(lookAlike, 0);
        const std::string lookAlikeProgram = "/proc/" + std::to_string(lookAlike) + "/exe";
        for (int tries = 0; tries < 100; ++tries) {
            std::error_code notYet;
            if (fs::read_symlink(lookAlikeProgram, notYet) == installDir + "/QuillmereHelper") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::error_code unreadable;
        EXPECT_EQ(fs::read_symlink(lookAlikeProgram, unreadable), installDir + "/QuillmereHelper");

        const auto removed = uninstall();
        const bool lookAlikeRuns = ::kill(lookAlike, 0) == 0;
        ::kill(lookAlike, SIGKILL);
        ::waitpid(lookAlike, nullptr, 0);
        ASSERT_TRUE(removed.succeeded()) << removed.describe() << removed.output;
        EXPECT_NE(::kill(helper_, 0), 0) << "the helper still runs";
        EXPECT_TRUE(lookAlikeRuns) << "the removal took the user's process for the helper";
        EXPECT_EQ(removed.output.find("process " + std::to_string(lookAlike)), std::string::npos) << removed.output;
        EXPECT_EQ(removed.output.find("did not stop in 10 s; killing it") != std::string::npos, helperIgnoresTerm)
            << removed.output;
    }
}

// The user's session bus where uninstall.sh looks for it (/run/user/UID/bus), and Debian's gnome-keyring on it with
// the user's keyrings in their home, each run as the user in a process group of its own; all ends with the object.
class UsersSessionKeyring {
public:
    UsersSessionKeyring(uid_t uid, gid_t gid, const std::string& home)
        : uid_(uid), gid_(gid), home_(home), runtime_("/run/user/" + std::to_string(uid)) {
        if (fs::exists(fs::symlink_status(runtime_))) {
            failure = runtime_ + " belongs to someone else";
            return;
        }
        fs::create_directories("/run/user");
        fs::create_directory(runtime_);
        madeRuntime_ = true;
        ::chmod(runtime_.c_str(), 0700);
        if (::chown(runtime_.c_str(), uid_, gid_) != 0) failure = "cannot give " + runtime_ + " to the user";
        bus_ =
            spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + runtime_ + "/bus"});
        if (!waitUntil([this] { return fs::exists(runtime_ + "/bus"); })) failure = "the session bus did not start";
    }
    ~UsersSessionKeyring() {
        end(keyring_);
        end(bus_);
        if (madeRuntime_) fs::remove_all(runtime_);
    }
    UsersSessionKeyring(const UsersSessionKeyring&) = delete;
    UsersSessionKeyring& operator=(const UsersSessionKeyring&) = delete;

    // Started with the password, the login keyring is made or unlocked, as a desktop sign-in does; a keyring
    // started without one stays locked.
    bool startKeyring(const std::string& loginPassword) {
        const std::string daemon = "exec gnome-keyring-daemon --foreground --components=secrets";
        keyring_ = spawn({"bash", "-c",
                          loginPassword.empty() ? daemon + " </dev/null" : "printf %s \"$1\" | " + daemon + " --unlock",
                          "bash", loginPassword});
        return waitUntil([this] { return secretServiceOnTheBus(); });
    }
    bool stopKeyring() {
        end(keyring_);
        return waitUntil([this] { return !secretServiceOnTheBus(); });
    }

    // An entry as a Secret Service client writes it, and what a search for the attributes finds (unlocked only).
    Os::CommandResult store(const std::vector<std::string>& attributes, const std::string& secret) const {
        std::vector<std::string> command{"secret-tool", "store", "--label=entry"};
        command.insert(command.end(), attributes.begin(), attributes.end());
        Os::CommandOptions options;
        options.input = secret;
        return Os::CommandRunner::run(asUser(command), options);
    }
    std::string found(const std::vector<std::string>& attributes) const {
        std::vector<std::string> command{"secret-tool", "search", "--all"};
        command.insert(command.end(), attributes.begin(), attributes.end());
        return Os::CommandRunner::run(asUser(command)).output;
    }

    std::string failure;

private:
    std::vector<std::string> asUser(const std::vector<std::string>& command) const {
        std::vector<std::string> argv{"/usr/bin/setpriv",
                                      "--reuid=" + std::to_string(uid_),
                                      "--regid=" + std::to_string(gid_),
                                      "--init-groups",
                                      "--",
                                      "/usr/bin/env",
                                      "-i",
                                      "PATH=/usr/bin:/bin",
                                      "HOME=" + home_,
                                      "XDG_RUNTIME_DIR=" + runtime_,
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_ + "/bus"};
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }
    pid_t spawn(const std::vector<std::string>& command) const {
        const std::vector<std::string> argv = asUser(command);
        std::vector<char*> pointers;
        for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
        pointers.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::execv(pointers[0], pointers.data());
            ::_exit(127);
        }
        return pid;
    }
    static void end(pid_t& group) {
        if (group <= 0) return;
        ::kill(-group, SIGTERM);
        ::waitpid(group, nullptr, 0);
        group = -1;
    }
    bool secretServiceOnTheBus() const {
        const auto owner = Os::CommandRunner::run(asUser(
            {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
             "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"}));
        return owner.output.find("true") != std::string::npos;
    }
    static bool waitUntil(const std::function<bool()>& condition) {
        for (int tries = 0; tries < 300; ++tries) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return condition();
    }

    uid_t uid_;
    gid_t gid_;
    std::string home_;
    std::string runtime_;
    bool madeRuntime_ = false;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
};

// The session the program kept in the user's keyring goes with the removal, another program's entry stays; where
// the keyring cannot be reached (locked, or no session at all) the removal says so and what the person can do; a
// user who never had a keyring hears nothing of one. The session's file goes in every case.
TEST_F(UninstallScriptTest, TheSessionLeavesTheUsersKeyringOrTheRemovalSaysWhatToDo) {
    enum class Keyring { None, NoneAndNoSession, Unlocked, Locked, NoSession };
    struct Case {
        const char* name;
        Keyring keyring;
        std::string said;
    };
    const std::string advice = "in " + user_ + "'s session: secret-tool clear server Quillmere";
    // The cases without a keyring come first: the others leave one in the home.
    const std::vector<Case> cases{
        {"no keyring, a session bus", Keyring::None, ""},
        {"no keyring, no session", Keyring::NoneAndNoSession, ""},
        {"an unlocked keyring", Keyring::Unlocked, "the keyring of " + user_ + " holds no session of Quillmere now"},
        {"a locked keyring", Keyring::Locked,
         "the keyring of " + user_ + " is locked and holds the session; unlock it and remove it " + advice},
        {"no session", Keyring::NoSession,
         user_ +
             " has no session bus now, so their keyring cannot be reached; if it holds Quillmere's session, "
             "remove it " +
             advice},
    };
    const std::vector<std::string> session{"server", "Quillmere"};
    const std::vector<std::string> other{"server", "Another program", "user", "account"};
    const std::string sessionFile = home_ + "/.local/share/Ombrel/Quillmere/session/tokens.json";
    for (const Case& at : cases) {
        SCOPED_TRACE(at.name);
        fs::create_directories(fs::path(sessionFile).parent_path());
        std::ofstream(sessionFile) << R"({"token": "session-token-7f3a9c"})"
                                   << "\n";
        ASSERT_TRUE(Os::CommandRunner::run({"chown", "-R", user_ + ":" + user_, home_}).succeeded());
        std::optional<UsersSessionKeyring> keyring;
        if (at.keyring != Keyring::NoSession && at.keyring != Keyring::NoneAndNoSession) {
            keyring.emplace(uid_, gid_, home_);
            ASSERT_EQ(keyring->failure, "");
        }
        if (at.keyring == Keyring::Unlocked || at.keyring == Keyring::Locked) {
            ASSERT_TRUE(keyring->startKeyring("login password")) << "gnome-keyring did not take the bus's name";
            for (const char* key : {"authToken", "refreshToken"}) {
                const auto stored = keyring->store({"server", "Quillmere", "user", key, "type", "plaintext"}, "token");
                ASSERT_TRUE(stored.succeeded()) << stored.describe() << stored.output;
            }
            ASSERT_TRUE(keyring->store(other, "other-secret").succeeded());
            ASSERT_NE(keyring->found(session), "");
            if (at.keyring == Keyring::Locked) {
                ASSERT_TRUE(keyring->stopKeyring());
                ASSERT_TRUE(keyring->startKeyring(""));
            }
        }

        const auto removed = uninstall();
        ASSERT_TRUE(removed.succeeded()) << removed.describe() << removed.output;
        if (at.said.empty())
            EXPECT_EQ(removed.output.find("keyring"), std::string::npos) << removed.output;
        else
            EXPECT_NE(removed.output.find("uninstall: " + at.said), std::string::npos) << removed.output;
        EXPECT_EQ(fs::exists(home_ + "/.local/share/keyrings"),
                  at.keyring != Keyring::None && at.keyring != Keyring::NoneAndNoSession)
            << "the removal made a keyring";
        EXPECT_FALSE(fs::exists(sessionFile));
        if (at.keyring == Keyring::Unlocked) {
            EXPECT_EQ(keyring->found(session), "") << removed.output;
            EXPECT_NE(keyring->found(other), "") << "another program's entry went too";
        }
    }
}

}  // namespace
