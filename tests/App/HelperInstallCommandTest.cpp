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
#include "Os/ServiceControl.h"
#include "Os/StateFile.h"
#include "Platform/FileSha256.h"
#include "Platform/HelperServiceLocations.h"
#include "Platform/WindowsServiceManager.h"
#include "Platform/WireGuardProgramRecord.h"
#include "UpdatePackageLab.h"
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

        // The per-user install: ROOT/current/ with the updater beside it, every program signed by the maker.
        const std::string user = environment_.root().toStdString() + "/user";
        current_ = user + "/current";
        fs::create_directories(current_);
        std::ofstream(user + "/Update") << "updater";
        fs::copy_file(QUILLMERE_HELPER_BUILD_PATH, current_ + "/QuillmereHelper");
        fs::copy_file(QUILLMERE_WIREGUARD_GO_BUILD_PATH, current_ + "/quillmere-wireguard-go");
        for (const char* name : {"QuillmereHelper", "quillmere-wireguard-go"}) {
            ASSERT_TRUE(UpdatePackageLab::sign(QString::fromStdString(current_ + "/" + name),
                                               UpdatePackageLab::signer("maker")));
        }
        commands_.executablePath = current_ + "/Quillmere";
        commands_.sleep = [](std::chrono::milliseconds) {};
    }

    void TearDown() override {
        if (current_.empty()) return;
        WindowsServiceManager::UninstallService();
        if (Os::GroupDatabase::groupIdByName(group_)) Os::CommandRunner::run({"/usr/sbin/groupdel", "--", group_});
    }

    bool helperAnswers() const {
        return QuillmereTest::waitUntil([&] { return Os::ServiceControl::socketAnswers(locations_.socketPath); }, 5s);
    }
    std::optional<std::string> recordedWireGuardProgram() const {
        return Os::StateFile(locations_.stateFilePath()).read(WireGuardProgramRecord::kHashKey);
    }

    IsolatedAppEnvironment environment_;
    HelperServiceLocations locations_;
    InternalCommands::Environment commands_;
    std::string group_;
    std::string current_;
};

TEST_F(HelperInstallCommandTest, AnUnsignedWireGuardProgramIsRefusedAndTheInstalledOneStays) {
    ASSERT_EQ(InternalCommands::run({"--install-service"}, commands_), 0);
    ASSERT_TRUE(helperAnswers());
    const std::string installed = sha256HexOfFile(locations_.installedWireGuardProgramPath());
    EXPECT_EQ(installed, sha256HexOfFile(current_ + "/quillmere-wireguard-go"));
    EXPECT_EQ(recordedWireGuardProgram(), installed);

    const std::string shipped = current_ + "/quillmere-wireguard-go";
    std::ofstream(shipped, std::ios::app) << "not the maker's";
    fs::remove(shipped + ".p7s");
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

    EXPECT_TRUE(InternalCommands::reinstallCheckedService(current_ + "/QuillmereHelper", nullptr));
    EXPECT_TRUE(helperAnswers());
    EXPECT_EQ(WindowsServiceManager::ReadStoredBinaryHash(), sha256HexOfFile(current_ + "/QuillmereHelper"));
}

}  // namespace
