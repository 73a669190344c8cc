// The elevated install command and the repair against a per-user install signed with the build's signing lab
// (PerUserInstallFixture), in a temporary root (needs root).

#include "Os/RootOnlyPath.h"
#include "PerUserInstallFixture.h"
#include "Platform/HelperInstall.h"

namespace {

using HelperInstallCommandTest = QuillmereTest::PerUserInstallFixture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
