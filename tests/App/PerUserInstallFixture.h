// A per-user install of a throw-away user, signed with the build's signing lab as the development build's install
// makes it, and helper service management pointed at a machine of the test's own in a temporary root (needs root).
#pragma once

#include <grp.h>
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
#include "support/AdoptedDaemons.h"
#include "support/HelperServiceVariables.h"
#include "support/PrivateNetwork.h"
#include "support/TestAccountRemoval.h"

namespace QuillmereTest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PerUserInstallFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string(ci) == "true") FAIL() << "installing the helper needs root";
            GTEST_SKIP() << "installing the helper needs root";
        }
        if (Os::ServiceControl::systemdIsRunning()) GTEST_SKIP() << "would register a unit with the running systemd";
        ASSERT_TRUE(network_.entered()) << network_.error();
        const std::string machine = environment_.root().toStdString() + "/machine";
        fs::create_directories(machine);
        ::chmod(environment_.root().toUtf8().constData(), 0755);
        ::chmod(machine.c_str(), 0755);
        group_ = "qmtest" + std::to_string(::getpid());
        locations_ = QuillmereTest::pointHelperServiceUnder(environment_, machine, group_);

        // The per-user install of a throw-away user: ROOT/current/ with the updater beside it, every program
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
        owner_ = "qmowner" + std::to_string(::getpid());
        const auto added = Os::CommandRunner::run({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home",
                                                   "--shell", "/usr/sbin/nologin", owner_});
        ASSERT_TRUE(added.succeeded()) << added.output;
        ownerAdded_ = true;
        ownerId_ = static_cast<uid_t>(std::stoul(Os::CommandRunner::run({"/usr/bin/id", "-u", owner_}).output));
        ownerGroupId_ = static_cast<gid_t>(std::stoul(Os::CommandRunner::run({"/usr/bin/id", "-g", owner_}).output));
        ASSERT_TRUE(Os::CommandRunner::run({"/usr/bin/chown", "-R", owner_ + ":" + owner_, user_}).succeeded());
        commands_.executablePath = current_ + "/Quillmere";
        commands_.sleep = [](std::chrono::milliseconds) {};
    }

    void TearDown() override {
        if (current_.empty()) return;
        WindowsServiceManager::UninstallService();
        // A helper that no longer holds its socket is not found by the uninstall.
        daemons_.endAll();
        if (ownerAdded_) QuillmereTest::removeTestUser(owner_);
        QuillmereTest::removeTestGroup(group_);
    }

    // Makes this (forked) process the install's owner for good; false when it could not.
    bool becomeOwner() const {
        return ::setgroups(0, nullptr) == 0 && ::setgid(ownerGroupId_) == 0 && ::setuid(ownerId_) == 0;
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

    // Before SetUp, so that every helper a test starts runs in it.
    QuillmereTest::PrivateNetwork network_;
    // Before SetUp, so that every helper a test starts is adopted by it.
    QuillmereTest::AdoptedDaemons daemons_;
    IsolatedAppEnvironment environment_;
    HelperServiceLocations locations_;
    InternalCommands::Environment commands_;
    std::string group_;
    // The throw-away user who owns the per-user install.
    std::string owner_;
    bool ownerAdded_ = false;
    uid_t ownerId_ = 0;
    gid_t ownerGroupId_ = 0;
    std::string user_;
    std::string current_;
};

}  // namespace QuillmereTest
