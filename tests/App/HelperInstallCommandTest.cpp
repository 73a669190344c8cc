// The elevated install command and the repair against a per-user install signed with the build's signing lab,
// as the development build's install makes it, in a temporary root (needs root).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "InternalCommands.h"
#include "IsolatedAppEnvironment.h"
#include "NetworkNamespaceFixture.h"
#include "Os/CommandRunner.h"
#include "Os/GroupDatabase.h"
#include "Os/RootOnlyPath.h"
#include "Os/ServiceControl.h"
#include "Os/StateFile.h"
#include "Platform/FileSha256.h"
#include "Platform/HelperInstall.h"
#include "Platform/HelperServiceLocations.h"
#include "Platform/WindowsServiceManager.h"
#include "Platform/WireGuardProgramRecord.h"
#include "UpdatePackageLab.h"
#include "support/AdoptedDaemons.h"
#include "support/HelperServiceVariables.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class HelperInstallCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string(ci) == "true") FAIL() << "installing the helper needs root";
            GTEST_SKIP() << "installing the helper needs root";
        }
        if (Os::ServiceControl::systemdIsRunning()) GTEST_SKIP() << "would register a unit with the running systemd";
        const std::string machine = environment_.root().toStdString() + "/machine";
        fs::create_directories(machine);
        ::chmod(environment_.root().toUtf8().constData(), 0755);
        ::chmod(machine.c_str(), 0755);
        group_ = "qmtest" + std::to_string(::getpid());
        locations_ = QuillmereTest::pointHelperServiceUnder(environment_, machine, group_);

        // The per-user install, the user's (nobody's): ROOT/current/ with the updater beside it, every program
        // signed by the maker. Its Quillmere only leaves a mark that it ran.
        user_ = environment_.root().toStdString() + "/user";
        current_ = user_ + "/current";
        fs::create_directories(current_);
        std::ofstream(user_ + "/Update") << "updater";
        fs::copy_file(QUILLMERE_HELPER_BUILD_PATH, current_ + "/QuillmereHelper");
        fs::copy_file(QUILLMERE_WIREGUARD_GO_BUILD_PATH, current_ + "/quillmere-wireguard-go");
        fs::copy_file(QUILLMERE_HELPER_INSTALLER_BUILD_PATH, current_ + "/quillmere-helper-installer");
        std::ofstream(current_ + "/Quillmere") << "#!/bin/sh\ntouch " << ranMark() << "\n";
        ::chmod((current_ + "/Quillmere").c_str(), 0755);
        for (const char* name : {"QuillmereHelper", "quillmere-wireguard-go", "quillmere-helper-installer"}) {
            ASSERT_TRUE(UpdatePackageLab::sign(QString::fromStdString(current_ + "/" + name),
                                               UpdatePackageLab::signer("maker")));
        }
        ASSERT_TRUE(Os::CommandRunner::run({"/usr/bin/chown", "-R", "nobody:nogroup", user_}).succeeded());
        commands_.executablePath = current_ + "/Quillmere";
        commands_.sleep = [](std::chrono::milliseconds) {};
    }

    void TearDown() override {
        if (current_.empty()) return;
        WindowsServiceManager::UninstallService();
        // A helper that no longer holds its socket is not found by the uninstall.
        daemons_.endAll();
        if (Os::GroupDatabase::groupIdByName(group_)) Os::CommandRunner::run({"/usr/sbin/groupdel", "--", group_});
    }

    bool helperAnswers() const {
        return QuillmereTest::waitUntil([&] { return Os::ServiceControl::socketAnswers(locations_.socketPath); }, 5s);
    }
    std::optional<std::string> recordedWireGuardProgram() const {
        return Os::StateFile(locations_.stateFilePath()).read(WireGuardProgramRecord::kHashKey);
    }

    std::string ranMark() const { return environment_.root().toStdString() + "/the-users-program-ran"; }
    // A program of the user's in the place of the shipped one: the same bytes with some added, so unsigned.
    void replaceUnsigned(const std::string& name) const {
        const std::string shipped = current_ + "/" + name;
        std::ofstream(shipped, std::ios::app) << "not the maker's";
        fs::remove(shipped + ".p7s");
    }

    // Before SetUp, so that every helper a test starts is adopted by it.
    QuillmereTest::AdoptedDaemons daemons_;
    IsolatedAppEnvironment environment_;
    HelperServiceLocations locations_;
    InternalCommands::Environment commands_;
    std::string group_;
    std::string user_;
    std::string current_;
};

TEST_F(HelperInstallCommandTest, AnUnsignedWireGuardProgramIsRefusedAndTheInstalledOneStays) {
    ASSERT_EQ(InternalCommands::run({"--install-service"}, commands_), 0);
    ASSERT_TRUE(helperAnswers());
    const std::string installed = sha256HexOfFile(locations_.installedWireGuardProgramPath());
    EXPECT_EQ(installed, sha256HexOfFile(current_ + "/quillmere-wireguard-go"));
    EXPECT_EQ(recordedWireGuardProgram(), installed);

    const std::string shipped = current_ + "/quillmere-wireguard-go";
    replaceUnsigned("quillmere-wireguard-go");
    EXPECT_EQ(InternalCommands::run({"--install-service"}, commands_), 1);
    EXPECT_EQ(environment_.countInLog(QString::fromStdString("Refusing to install " + shipped + ": it is not signed")),
              1);
    EXPECT_EQ(sha256HexOfFile(locations_.installedWireGuardProgramPath()), installed);
    EXPECT_EQ(recordedWireGuardProgram(), installed);
    EXPECT_TRUE(helperAnswers());
}

TEST_F(HelperInstallCommandTest, TheProgramOfASignedPerUserInstallRepairsAKilledHelper) {
    ASSERT_EQ(InternalCommands::run({"--install-service"}, commands_), 0);
    ASSERT_TRUE(helperAnswers());
    int error = 0;
    const auto pid = Os::ServiceControl::socketServerProcess(locations_.socketPath, error);
    ASSERT_TRUE(pid.has_value()) << error;
    ::kill(*pid, SIGKILL);
    ASSERT_TRUE(QuillmereTest::waitUntil([&] { return !Os::ServiceControl::processIsAlive(*pid); }, 5s));

    EXPECT_TRUE(HelperInstall::reinstall(current_, nullptr));
    EXPECT_TRUE(helperAnswers());
    EXPECT_EQ(WindowsServiceManager::ReadStoredBinaryHash(), sha256HexOfFile(current_ + "/QuillmereHelper"));
}

// Deleting the updater beside current/ makes it no less the user's: the helper still needs the maker's signature.
TEST_F(HelperInstallCommandTest, WithoutItsUpdaterTheUsersInstallStillNeedsTheMakersSignature) {
    fs::remove(user_ + "/Update");
    for (const char* name : {"QuillmereHelper", "quillmere-wireguard-go"}) {
        SCOPED_TRACE(name);
        fs::copy_file(current_ + "/" + name, current_ + "/" + name + ".good");
        fs::copy_file(current_ + "/" + name + ".p7s", current_ + "/" + name + ".good.p7s");
        replaceUnsigned(name);
        EXPECT_EQ(InternalCommands::run({"--install-service"}, commands_), 1);
        EXPECT_EQ(environment_.countInLog(
                      QString::fromStdString("Refusing to install " + current_ + "/" + name + ": it is not signed")),
                  1);
        EXPECT_FALSE(WindowsServiceManager::IsServiceInstalled());
        fs::rename(current_ + "/" + name + ".good", current_ + "/" + name);
        fs::rename(current_ + "/" + name + ".good.p7s", current_ + "/" + name + ".p7s");
    }
}

// Once a helper is installed, root runs only the installer it keeps beside the helper, named by a polkit action;
// that installer checks the user's files as the first install did, and never runs the user's program.
TEST_F(HelperInstallCommandTest, LaterInstallsRunTheInstallerRootKeepsBesideTheHelper) {
    ASSERT_EQ(InternalCommands::run({"--install-service"}, commands_), 0);
    ASSERT_TRUE(helperAnswers());
    const std::string installer = locations_.installedInstallerPath();
    std::string reason;
    EXPECT_TRUE(Os::RootOnlyPath::check(installer, reason)) << reason;
    EXPECT_EQ(HelperInstall::installedInstaller(), installer);
    const QByteArray action = UpdatePackageLab::readFile(QString::fromStdString(locations_.installerActionPath()));
    EXPECT_TRUE(action.contains(QByteArray::fromStdString("<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                                                          installer + "</annotate>")))
        << action.toStdString();

    int exitCode = -1;
    ASSERT_TRUE(HelperInstall::runElevated(current_, true, &exitCode, 120000));
    EXPECT_EQ(exitCode, HelperInstall::kDone);
    EXPECT_TRUE(helperAnswers());
    const std::string installed = WindowsServiceManager::ReadStoredBinaryHash();
    EXPECT_EQ(installed, sha256HexOfFile(current_ + "/QuillmereHelper"));

    replaceUnsigned("QuillmereHelper");
    ASSERT_TRUE(HelperInstall::runElevated(current_, true, &exitCode, 120000));
    EXPECT_EQ(exitCode, HelperInstall::kFailed);
    EXPECT_EQ(WindowsServiceManager::ReadStoredBinaryHash(), installed);
    EXPECT_FALSE(fs::exists(ranMark())) << "root ran the user's program";
}

}  // namespace
