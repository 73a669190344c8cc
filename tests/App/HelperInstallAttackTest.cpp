// What a local user does to get their own program run as root, against the install's roads (PerUserInstallFixture,
// needs root): the user's process plants, links, mounts or swaps; root must never run or install what it planted.

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <map>
#include <sstream>

#include "MainAppEnvironment.h"
#include "Os/RootOnlyPath.h"
#include "PerUserInstallFixture.h"
#include "Platform/HelperInstall.h"

namespace {

using HelperInstallAttackTest = QuillmereTest::PerUserInstallFixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The user's program in the helper's place: it leaves a mark when it runs (as root, if root runs it).
std::string plantedHelper(const std::string& mark) { return "#!/bin/sh\ntouch " + mark + "\n"; }

// A process of the owner's, ended with the test.
class OwnersProcess {
public:
    ~OwnersProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // argv is prepared before the fork: the child only changes its ids and execs.
    template <typename Become>
    bool start(const std::vector<std::string>& argv, Become become) {
        std::vector<char*> pointers;
        for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
        pointers.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (become()) ::execv(pointers.front(), pointers.data());
            ::_exit(127);
        }
        return pid_ > 0;
    }
    // Runs loop in the child, as the owner, until the test ends it.
    template <typename Become, typename Loop>
    bool run(Become become, Loop loop) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (become()) loop();
            ::_exit(127);
        }
        return pid_ > 0;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The user's own mount namespace with a tmpfs over the install folder and its program as the helper there. Through
// /proc/PID/root, the folder's name reads as root's install folder while the kernel leads into the user's.
TEST_F(HelperInstallAttackTest, TheInstallFolderSeenThroughProcRootOfTheUsersNamespaceIsNotTakenAsRoots) {
    ASSERT_EQ(InternalCommands::run({"--install-service"}, commands_), 0);
    ASSERT_TRUE(helperAnswers());
    const std::string installed = sha256HexOfFile(locations_.installedBinaryPath());

    const std::string script =
        "mount -t tmpfs tmpfs \"$1\" && printf '%s' \"$2\" > \"$1/QuillmereHelper\" && chmod 755 "
        "\"$1/QuillmereHelper\" && touch \"$1/ready\" && exec sleep 600";
    OwnersProcess namespaceHolder;
    ASSERT_TRUE(namespaceHolder.start({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", script, "sh",
                                       locations_.installDirectory, plantedHelper(ranMark())},
                                      [this] { return becomeOwner(); }));
    const std::string throughProc =
        "/proc/" + std::to_string(namespaceHolder.pid()) + "/root" + locations_.installDirectory;
    ASSERT_TRUE(QuillmereTest::waitUntil([&] { return fs::exists(throughProc + "/ready"); }, 10s));

    int exitCode = -1;
    ASSERT_TRUE(HelperInstall::runElevated(throughProc, true, &exitCode, 120000));
    EXPECT_NE(exitCode, HelperInstall::kDone);
    EXPECT_EQ(sha256HexOfFile(locations_.installedBinaryPath()), installed);
    EXPECT_FALSE(fs::exists(ranMark())) << "root ran the user's program";
}

// The user flips a link of its own between root's folder and its own: whichever way the installer looks, what it
// reads must be what it judged.
TEST_F(HelperInstallAttackTest, ALinkTheUserFlipsBetweenRootsFolderAndItsOwnNeverInstallsTheUsersHelper) {
    ASSERT_EQ(InternalCommands::run({"--install-service"}, commands_), 0);
    ASSERT_TRUE(helperAnswers());
    const std::string installed = sha256HexOfFile(locations_.installedBinaryPath());

    const std::string rootsFolder = environment_.root().toStdString() + "/machine/program";
    fs::create_directories(rootsFolder);
    ::chmod(rootsFolder.c_str(), 0755);
    fs::copy_file(QUILLMERE_HELPER_BUILD_PATH, rootsFolder + "/QuillmereHelper");
    const std::string usersFolder = user_ + "/planted";
    fs::create_directories(usersFolder);
    std::ofstream(usersFolder + "/QuillmereHelper") << plantedHelper(ranMark());
    ::chmod((usersFolder + "/QuillmereHelper").c_str(), 0755);
    const std::string links = user_ + "/links";
    fs::create_directories(links);
    const std::string named = links + "/program";
    const std::string other = links + "/other";
    fs::create_directory_symlink(rootsFolder, named);
    fs::create_directory_symlink(usersFolder, other);
    ASSERT_TRUE(Os::CommandRunner::run({"/usr/bin/chown", "-hR", owner_ + ":" + owner_, user_}).succeeded());

    OwnersProcess flipper;
    ASSERT_TRUE(flipper.run([this] { return becomeOwner(); },
                            [&] {
                                for (;;) {
                                    ::syscall(SYS_renameat2, AT_FDCWD, named.c_str(), AT_FDCWD, other.c_str(),
                                              RENAME_EXCHANGE);
                                }
                            }));
    // Before the installer decided through one descriptor, the user won within twenty tries.
    int refused = 0;
    for (int attempt = 0; attempt < 40 && !fs::exists(ranMark()); ++attempt) {
        if (HelperInstall::repair(named) != HelperInstall::kDone) ++refused;
        if (sha256HexOfFile(locations_.installedBinaryPath()) != installed) break;
    }
    EXPECT_EQ(sha256HexOfFile(locations_.installedBinaryPath()), installed) << "after " << refused << " refusals";
    EXPECT_FALSE(fs::exists(ranMark())) << "root ran the user's program";
}

// A file system the user built and mounted (udisks2 lets a desktop user mount an image without a password): every
// file on it is owned by whoever the user wrote, root included. Made with mkfs.ext4 -d and mounted read-only, nosuid,
// nodev from a loop device, as udisks2 mounts it; unmounted (and the loop device let go) with the test.
class UsersFileSystem {
public:
    // folder holds what goes into the image; the image and the mount point are made beside it.
    bool mount(const std::string& folder, std::string& error) {
        image_ = folder + ".img";
        mountPoint_ = folder + ".mnt";
        fs::create_directories(mountPoint_);
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"/usr/bin/truncate", "-s", "64M", image_},
              {"/usr/sbin/mkfs.ext4", "-q", "-F", "-d", folder, image_},
              {"/usr/bin/mount", "-t", "ext4", "-o", "loop,ro,nosuid,nodev", image_, mountPoint_}}) {
            const auto ran = Os::CommandRunner::run(step);
            if (!ran.succeeded()) {
                error = step.front() + ": " + ran.output;
                return false;
            }
        }
        mounted_ = true;
        return true;
    }
    ~UsersFileSystem() {
        if (mounted_) Os::CommandRunner::run({"/usr/bin/umount", mountPoint_});
    }
    std::string mountPoint() const { return mountPoint_; }

private:
    std::string image_;
    std::string mountPoint_;
    bool mounted_ = false;
};

// On the user's own file system the user's program and the build's companions, all owned by root and writable by
// root alone: what owner and mode say proves nothing there, so the installer asks the maker's signature of them too.
TEST_F(HelperInstallAttackTest, UnsignedProgramsOwnedByRootOnAFileSystemTheUserMountedAreNotInstalled) {
    ASSERT_EQ(InternalCommands::run({"--install-service"}, commands_), 0);
    ASSERT_TRUE(helperAnswers());
    const std::string installed = sha256HexOfFile(locations_.installedBinaryPath());

    const std::string content = environment_.root().toStdString() + "/users-disk";
    fs::create_directories(content + "/program");
    std::ofstream(content + "/program/QuillmereHelper") << plantedHelper(ranMark());
    fs::copy_file(QUILLMERE_WIREGUARD_GO_BUILD_PATH, content + "/program/quillmere-wireguard-go");
    fs::copy_file(QUILLMERE_HELPER_INSTALLER_BUILD_PATH, content + "/program/quillmere-helper-installer");
    ASSERT_TRUE(Os::CommandRunner::run({"/usr/bin/chmod", "-R", "go-w,a+rX", content}).succeeded());
    ::chmod((content + "/program/QuillmereHelper").c_str(), 0755);
    UsersFileSystem disk;
    std::string error;
    ASSERT_TRUE(disk.mount(content, error)) << error;
    const std::string program = disk.mountPoint() + "/program";
    std::string reason;
    ASSERT_TRUE(Os::RootOnlyPath::check(program + "/QuillmereHelper", reason))
        << "owner and mode say root's: " << reason;

    // What pkexec runs for the program's repair.
    const auto ran =
        Os::CommandRunner::run({locations_.installedInstallerPath(), HelperInstall::kRepairOption, program});
    EXPECT_EQ(ran.exitCode, HelperInstall::kFailed) << ran.output;
    EXPECT_NE(ran.output.find("Refusing to install " + program + "/QuillmereHelper: it is not signed"),
              std::string::npos)
        << ran.output;
    EXPECT_EQ(sha256HexOfFile(locations_.installedBinaryPath()), installed);
    EXPECT_FALSE(fs::exists(ranMark())) << "root ran the user's program";
}

// Like pkexec, but it only writes down what root would be asked to run; the test then runs that as root, as an
// administrator who approves the prompt would.
constexpr const char* kRecordingElevator = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ELEVATION_RECORD\"\n";

class ElevatedRoadsTest : public HelperInstallAttackTest {
protected:
    void SetUp() override {
        HelperInstallAttackTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(InternalCommands::run({"--install-service"}, commands_), 0);
        ASSERT_TRUE(helperAnswers());
        elevator_ = environment_.root().toStdString() + "/pkexec";
        std::ofstream(elevator_) << kRecordingElevator;
        ::chmod(elevator_.c_str(), 0755);
        record_ = user_ + "/elevation-record";
    }

    // What the program, run by the install's owner, asks root to run on this road.
    std::vector<std::string> askedOfRoot(const std::function<bool()>& road) {
        fs::remove(record_);
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv(WindowsServiceManager::kElevatorVariable, elevator_.c_str(), 1);
            ::setenv("ELEVATION_RECORD", record_.c_str(), 1);
            if (!becomeOwner()) ::_exit(250);
            ::_exit(road() ? 0 : 1);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        std::vector<std::string> argv;
        std::istringstream lines(UpdatePackageLab::readFile(QString::fromStdString(record_)).toStdString());
        for (std::string line; std::getline(lines, line);) argv.push_back(line);
        return argv;
    }

    std::string elevator_;
    std::string record_;
};

TEST_F(ElevatedRoadsTest, TheNatSetUpAndItsRestartAskRootOnlyForTheInstallerRootKeeps) {
    const std::string installer = locations_.installedInstallerPath();
    const MainAppEnvironment world = MainAppEnvironment::system();
    const std::vector<std::string> check{InternalCommands::kNatCheck, InternalCommands::kAttemptRemediation};
    const auto setUp = askedOfRoot([&] {
        int exitCode = -1;
        return world.runElevated(check, &exitCode, 60000);
    });
    ASSERT_FALSE(setUp.empty());
    ASSERT_EQ(setUp.front(), installer) << "root would run a program the user can change";
    EXPECT_EQ(std::vector<std::string>(setUp.begin() + 1, setUp.end()), check);
    const auto restart = askedOfRoot([&] {
        int exitCode = -1;
        return world.runElevated({InternalCommands::kNatRestart}, &exitCode, 5000);
    });
    EXPECT_EQ(restart, (std::vector<std::string>{installer, InternalCommands::kNatRestart}));

    // Approved: the installer does the set-up (the kernel NAT is there, so it ends Ready).
    const auto approved = Os::CommandRunner::run(setUp);
    EXPECT_EQ(approved.exitCode, 0) << approved.output;
    EXPECT_FALSE(fs::exists(ranMark())) << "root ran the user's program";
}

TEST_F(ElevatedRoadsTest, TheUninstallHookAsksRootOnlyForTheInstallerRootKeeps) {
    // The program the owner runs, as a process of its own: in a fork of this test the removal's event loop would
    // paint the windows earlier tests left, without the threads that draw them, and wait for ever.
    const auto uninstall = askedOfRoot([&] {
        ::execl(QUILLMERE_PROGRAM_PATH, QUILLMERE_PROGRAM_PATH, "--veloapp-uninstall", "1", nullptr);
        return false;
    });
    ASSERT_FALSE(uninstall.empty());
    EXPECT_EQ(uninstall.front(), locations_.installedInstallerPath()) << "root would run a program the user can change";

    // Approved: the service goes, and root runs nothing of the user's.
    const auto approved = Os::CommandRunner::run(uninstall);
    EXPECT_EQ(approved.exitCode, 0) << approved.output;
    EXPECT_FALSE(WindowsServiceManager::IsServiceInstalled());
    EXPECT_FALSE(fs::exists(ranMark())) << "root ran the user's program";
}

// Once root's helper is installed, a missing installer is no reason to run the user's program as root: the program
// asks root for nothing, and what root installed stays.
TEST_F(HelperInstallAttackTest, WithoutAnInstalledInstallerRootRunsNothingOfTheUsers) {
    fs::remove(current_ + "/Quillmere");
    fs::copy_file(QUILLMERE_PROGRAM_PATH, current_ + "/Quillmere");
    ASSERT_EQ(InternalCommands::run({"--install-service"}, commands_), 0);
    ASSERT_TRUE(helperAnswers());
    const std::string installed = sha256HexOfFile(locations_.installedBinaryPath());
    fs::remove(locations_.installedInstallerPath());

    int exitCode = -1;
    EXPECT_FALSE(HelperInstall::runElevated(current_, true, &exitCode, 120000));
    EXPECT_EQ(exitCode, -1) << "something ran as root";
    EXPECT_EQ(sha256HexOfFile(locations_.installedBinaryPath()), installed);
    EXPECT_TRUE(helperAnswers());
}

// Root's installed programs, by their hashes.
std::map<std::string, std::string> installedPrograms(const HelperServiceLocations& locations) {
    std::map<std::string, std::string> hashes;
    for (const std::string& path : {locations.installedBinaryPath(), locations.installedInstallerPath(),
                                    locations.installedWireGuardProgramPath()}) {
        hashes[path] = sha256HexOfFile(path);
    }
    return hashes;
}

// Every user of a per-user install holds the desktop program with the maker's signature. Copied with it under the
// helper's or the installer's name into a folder of the user's and given to root's installer (as pkexec runs it
// for a repair, approved): refused, and root's programs stay as they were. A signed helper shipped alone installs
// and keeps root's installer.
TEST_F(HelperInstallAttackTest, TheSignedDesktopProgramIsTakenNeitherAsTheHelperNorAsTheInstaller) {
    ASSERT_EQ(InternalCommands::run({"--install-service"}, commands_), 0);
    ASSERT_TRUE(helperAnswers());
    const std::string desktop = user_ + "/desktop";
    fs::copy_file(QUILLMERE_PROGRAM_PATH, desktop);
    ASSERT_TRUE(UpdatePackageLab::sign(QString::fromStdString(desktop), UpdatePackageLab::signer("maker")));

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // shipped name, from
        const char* refusal;                                     // empty: installed
    };
    const std::string helper = current_ + "/QuillmereHelper";
    const std::string wireGuard = current_ + "/quillmere-wireguard-go";
    const Case cases[] = {
        {"the desktop program as the installer",
         {{"QuillmereHelper", helper}, {"quillmere-wireguard-go", wireGuard}, {"quillmere-helper-installer", desktop}},
         "quillmere-helper-installer: the maker signed it as Quillmere, not as quillmere-helper-installer"},
        {"the desktop program as the helper, no installer beside it",
         {{"QuillmereHelper", desktop}, {"quillmere-wireguard-go", wireGuard}},
         "QuillmereHelper: the maker signed it as Quillmere, not as QuillmereHelper"},
        {"the signed helper, no installer beside it",
         {{"QuillmereHelper", helper}, {"quillmere-wireguard-go", wireGuard}},
         ""},
    };
    int folderNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = installedPrograms(locations_);
        const std::string folder = user_ + "/planted-" + std::to_string(++folderNumber);
        fs::create_directories(folder);
        for (const auto& [name, from] : c.files) {
            fs::copy_file(from, folder + "/" + name);
            fs::copy_file(from + ".p7s", folder + "/" + name + ".p7s");
        }
        ASSERT_TRUE(Os::CommandRunner::run({"/usr/bin/chown", "-R", owner_ + ":" + owner_, folder}).succeeded());

        const auto ran =
            Os::CommandRunner::run({locations_.installedInstallerPath(), HelperInstall::kRepairOption, folder});
        if (*c.refusal) {
            EXPECT_EQ(ran.exitCode, HelperInstall::kFailed) << ran.output;
            EXPECT_NE(ran.output.find("Refusing to install " + folder + "/" + c.refusal), std::string::npos)
                << ran.output;
        } else {
            EXPECT_EQ(ran.exitCode, HelperInstall::kDone) << ran.output;
        }
        EXPECT_EQ(installedPrograms(locations_), before);
        EXPECT_TRUE(helperAnswers());
    }
}

// A Qt platform plugin of the user's: loaded, it leaves a mark naming the user it ran as.
std::string platformProbeFolder(const std::string& into) {
    fs::create_directories(into);
    fs::copy_file(QUILLMERE_PLATFORM_PROBE_PATH, into + "/libquillmereprobe.so");
    return into;
}

// Qt reads -platformpluginpath and -platform itself, and loads the library named. Neither the installer nor the
// desktop program that root runs for another user (pkexec's PKEXEC_UID) hands the caller's arguments to Qt: each
// refuses what it does not know before Qt is started, and the user's library never runs as root.
TEST_F(HelperInstallAttackTest, AQtPluginTheCallerNamesNeverLoadsInAProgramRootRuns) {
    ASSERT_EQ(InternalCommands::run({"--install-service"}, commands_), 0);
    const std::string plugins = platformProbeFolder(user_ + "/plugins");
    ASSERT_TRUE(Os::CommandRunner::run({"/usr/bin/chown", "-R", owner_ + ":" + owner_, user_}).succeeded());
    const std::vector<std::string> qtOptions{"-platformpluginpath", plugins, "-platform", "quillmereprobe"};
    const std::string asker = "PKEXEC_UID=" + std::to_string(ownerId_);
    const std::vector<std::vector<std::string>> runs{
        {"/usr/bin/env", asker, locations_.installedInstallerPath()},
        {"/usr/bin/env", asker, locations_.installedInstallerPath(), current_},
        {"/usr/bin/env", asker, QUILLMERE_PROGRAM_PATH},
    };
    for (std::vector<std::string> run : runs) {
        SCOPED_TRACE(run.back());
        run.insert(run.end(), qtOptions.begin(), qtOptions.end());
        const auto ran = Os::CommandRunner::run(run);
        EXPECT_NE(ran.exitCode, 0) << ran.output;
        EXPECT_FALSE(fs::exists(plugins + "/loaded-as-0")) << "the user's library ran as root\n" << ran.output;
    }
}

}  // namespace
