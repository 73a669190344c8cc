/*
 * Tests, on Linux and as root, the install, update, start, stop and removal of a privileged helper
 * daemon through WindowsServiceManager. A fixture builds a temporary root with a copy of the
 * helper, points the environment at it and lets each test run the real daemon there. The tests
 * then compare what the manager returned with the files on disk, the process behind the socket and
 * the number of matching log lines. Checks of access switch user, either in a fresh process or in
 * a short-lived thread. Teardown has to end the daemons before it deletes the root they write
 * into. One test outside the fixture covers file hashing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "IsolatedAppEnvironment.h"
#include "NetworkNamespaceFixture.h"
#include "Os/CommandRunner.h"
#include "Os/GroupDatabase.h"
#include "Os/ServiceControl.h"
#include "Os/StateFile.h"
#include "Platform/HelperServiceLocations.h"
#include "Platform/HelperServicePolkitRule.h"
#include "Platform/HelperSocketProblem.h"
#include "Platform/WindowsServiceManager.h"
#include "Platform/WireGuardProgramRecord.h"
#include "support/AdoptedDaemons.h"
#include "support/HelperServiceVariables.h"
#include "support/PrivateNetwork.h"
#include "support/TestAccountRemoval.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string instead of throwing, so a comparison with
// expected text fails and the test goes on to its other checks.
std::string readText(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// One extra newline at the end is enough to change the file's SHA-256, while everything that was
// in the file stays as it was. Append mode matters: opening without it would truncate the program.
void appendByte(const std::string& path) {
    std::ofstream file(path, std::ios::binary | std::ios::app);
    file.put('\n');
}

// Installs into a temporary root with the real helper daemon as the shipped binary. systemd is not PID 1
// on these machines, so "start" launches the installed daemon directly.
class WindowsServiceManagerTest : public ::testing::Test {
protected:
    // The checks run before anything is created, so a skipped or failed setup leaves root_ empty
    // and TearDown has nothing to undo. Without root the result depends on the CI variable: the
    // exact value "true" turns the skip into a failure, so that a pipeline cannot pass by skipping
    // these tests.
    void SetUp() override {
        if (::geteuid() != 0) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string(ci) == "true") FAIL() << "installing the helper needs root";
            GTEST_SKIP() << "installing the helper needs root";
        }
        if (Os::ServiceControl::systemdIsRunning()) GTEST_SKIP() << "would register a unit with the running systemd";
        ASSERT_TRUE(network_.entered()) << network_.error();
        char pattern[] = "/tmp/quillmere-service-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // mkdtemp has replaced the X characters in the array and created the directory with mode
        // 0700. The chmod that follows opens it for passing through, because pingAs and the
        // threads that change user have to reach the socket below it without being root.
        root_ = pattern;
        ::chmod(root_.c_str(), 0755);
        // A group of the test's own, removed afterwards; nobody asked for these installs unless a test says so.
        group_ = "qmtest" + std::to_string(::getpid());
        // Sets the variables that lead the service manager into the temporary root and returns the
        // same places as paths for the tests. The group name carries the process id, for example
        // qmtest4321 for process 4321, so test processes running side by side do not share a
        // group.
        locations_ = QuillmereTest::pointHelperServiceUnder(environment_, root_, group_);
        // The helper as it ships beside the program.
        fs::create_directories(root_ + "/program");
        shipped_ = root_ + "/program/QuillmereHelper";
        // Tests append bytes to the shipped helper, so they work on a copy and leave the built
        // binary alone.
        fs::copy_file(QUILLMERE_HELPER_PATH, shipped_);
        // A stand-alone script is enough here, since the tests only look at this program's
        // presence, owner, mode, text and hash.
        std::ofstream(root_ + "/program/quillmere-wireguard-go") << "#!/bin/sh\n";
        // polkit's folder of local rules as its package leaves it.
        fs::create_directories(locations_.polkitRulesDirectory);
        ::chmod(locations_.polkitRulesDirectory.c_str(), 0700);
    }

    // An empty root_ means that SetUp stopped before it made anything. Otherwise the order counts:
    // daemons first, then the files, then the accounts.
    void TearDown() override {
        if (root_.empty()) return;
        // Every helper the test started, whether or not it still serves its socket: it writes into the root until
        // it has ended.
        daemons_.endAll();
        fs::remove_all(root_);
        if (!user_.empty()) QuillmereTest::removeTestUser(user_);
        QuillmereTest::removeTestGroup(group_);
    }

    // Goes from the socket path to the process serving it, so it finds nothing once the socket
    // file is gone, even if the helper still lives. A test that needs the id after a stop or
    // removal has to ask for it beforehand.
    std::optional<pid_t> helperPid() const {
        int error = 0;
        return Os::ServiceControl::socketServerProcess(locations_.socketPath, error);
    }
    // Polls for up to five seconds, since a helper that was just launched may not listen yet.
    // Checks that nobody answers call socketAnswers directly, as they would otherwise use up the
    // whole wait.
    bool helperAnswers() const {
        return QuillmereTest::waitUntil([&] { return Os::ServiceControl::socketAnswers(locations_.socketPath); }, 5s);
    }
    int logged(const char* text) const { return environment_.countInLog(QString::fromLatin1(text)); }
    // Takes the digest from the sha256sum tool, so that the manager's own hashing is checked
    // against a second implementation. The output starts with 64 hex digits, followed by the file
    // name, which substr cuts off.
    std::string sha256Of(const std::string& path) const {
        const auto result = Os::CommandRunner::run({"sha256sum", path});
        EXPECT_TRUE(result.succeeded()) << result.output;
        return result.output.substr(0, 64);
    }

    // "PONG" when a fresh process of that user reaches the helper (its groups as a login would give them).
    std::string pingAs(uid_t user) const {
        // A message is a four-byte little-endian length followed by UTF-16LE text. PING has four
        // characters, so the length is 8 and the client sends 12 bytes; it reads until it has 12
        // bytes back and drops the first four. A refused connect prints the system's error text
        // and exits with 0, so a refusal comes back as an ordinary result and does not trip the
        // check on the command.
        const char* client =
            "import socket, struct, sys\n"
            "s = socket.socket(socket.AF_UNIX)\n"
            "s.settimeout(5)\n"
            "try:\n"
            "    s.connect(sys.argv[1])\n"
            "except OSError as error:\n"
            "    print(error.strerror)\n"
            "    sys.exit(0)\n"
            "payload = 'PING'.encode('utf-16-le')\n"
            "s.sendall(struct.pack('<I', len(payload)) + payload)\n"
            "reply = b''\n"
            "while len(reply) < 4 + 8:\n"
            "    chunk = s.recv(64)\n"
            "    if not chunk: break\n"
            "    reply += chunk\n"
            "print(reply[4:].decode('utf-16-le') if reply else 'CLOSED')\n";
        // The supplementary groups are read from the group database when this process starts, so a
        // membership added a moment ago already counts. The test process itself keeps its
        // credentials.
        const auto result = Os::CommandRunner::run({"/usr/bin/setpriv", "--reuid=" + std::to_string(user),
                                                    "--regid=" + std::to_string(user), "--init-groups",
                                                    "/usr/bin/python3", "-c", client, locations_.socketPath});
        EXPECT_TRUE(result.succeeded()) << result.output;
        std::string output = result.output;
        while (!output.empty() && output.back() == '\n') output.pop_back();
        return output;
    }

    // Before SetUp, so that every helper a test starts runs in it.
    QuillmereTest::PrivateNetwork network_;
    // Before SetUp, so that every helper a test starts is adopted by it.
    QuillmereTest::AdoptedDaemons daemons_;
    IsolatedAppEnvironment environment_;
    std::string group_;
    // Stays empty unless a test makes an account. Such a test sets it before running useradd, so
    // that TearDown removes the account even if a later assertion ends the test early.
    std::string user_;
    std::string root_;
    // Filled once in SetUp. A test that changes one of the variables later still finds the first
    // paths here.
    HelperServiceLocations locations_;
    std::string shipped_;
};

TEST_F(WindowsServiceManagerTest, InstallsARootOnlyCopyRegistersTheUnitAndStartsIt) {
    // With nothing installed the service also counts as needing an update, so a caller can decide
    // by NeedsUpdate alone.
    EXPECT_FALSE(WindowsServiceManager::IsServiceInstalled());
    EXPECT_TRUE(WindowsServiceManager::NeedsUpdate(shipped_));

    ASSERT_TRUE(WindowsServiceManager::InstallService(shipped_));
    ASSERT_TRUE(helperAnswers());
    // helperPid may be dereferenced here because the helper has just answered on its socket.
    EXPECT_TRUE(network_.keepsOutside(*helperPid())) << "the helper runs in the machine's network namespace";

    const std::string installed = root_ + "/opt/quillmere/QuillmereHelper";
    struct stat status {};
    ASSERT_EQ(::stat(installed.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits: a regular file's
    // 0100755 becomes 0755, while a setuid copy would give 04755 and fail.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((root_ + "/opt/quillmere").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    // The WireGuard program the helper starts from its own directory comes along.
    const std::string wireguardProgram = root_ + "/opt/quillmere/quillmere-wireguard-go";
    ASSERT_EQ(::stat(wireguardProgram.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(readText(wireguardProgram), "#!/bin/sh\n");

    // The unit is compared as a whole, so any change to its text has to be made here too. The
    // arguments in ExecStart show that socket, logs, state and group all follow the redirected
    // locations.
    EXPECT_EQ(readText(root_ + "/etc/systemd/system/quillmere-helper.service"),
              "# Manages your Quillmere VPN connection\n"
              "[Unit]\n"
              "Description=Quillmere Helper\n"
              "After=network.target\n"
              "StartLimitIntervalSec=0\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "ExecStart=" +
                  installed + " --socket " + root_ + "/run/quillmere/helper.sock --log-dir " + root_ +
                  "/var/log/quillmere --state-dir " + root_ + "/var/lib/quillmere --group " + group_ +
                  "\n"
                  "KillSignal=SIGTERM\n"
                  "KillMode=mixed\n"
                  "TimeoutStopSec=30s\n"
                  "Restart=on-failure\n"
                  "RestartSec=500ms\n"
                  "\n"
                  "[Install]\n"
                  "WantedBy=multi-user.target\n");
    // read_symlink returns the link's own text without following it. The target is relative, one
    // directory up from the wants folder, so it leads to the unit inside the temporary root as
    // well.
    EXPECT_EQ(fs::read_symlink(root_ + "/etc/systemd/system/multi-user.target.wants/quillmere-helper.service"),
              "../quillmere-helper.service");
    // The group's start and stop without an administrator.
    const std::string rule = root_ + "/etc/polkit-1/rules.d/50-quillmere-helper.rules";
    // Compares with what render returns, so this proves that the rule was written completely and
    // not what the rule allows.
    EXPECT_EQ(readText(rule), HelperServicePolkitRule::render(locations_));
    ASSERT_EQ(::stat(rule.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(WindowsServiceManager::GetServiceBinaryPath(), installed);
    // The record holds the shipped file's hash, read once through the manager and once from the
    // raw state file, which pins the key's name as well.
    EXPECT_EQ(WindowsServiceManager::ReadStoredBinaryHash(), sha256Of(shipped_));
    EXPECT_THAT(readText(root_ + "/var/lib/quillmere/quillmere.state"),
                HasSubstr("ServiceBinaryHash=" + sha256Of(shipped_)));

    ASSERT_TRUE(helperAnswers());
    const auto pid = helperPid();
    ASSERT_TRUE(pid.has_value());
    // The running program must be the installed copy and not the shipped file it was made from.
    EXPECT_EQ(Os::ServiceControl::processExecutable(*pid), installed);
    EXPECT_TRUE(WindowsServiceManager::IsServiceInstalled());
    EXPECT_FALSE(WindowsServiceManager::NeedsUpdate(shipped_));
    // The count covers the whole test, so 1 also shows that the NeedsUpdate call before the
    // install did not end in this message.
    EXPECT_EQ(logged("Service is up to date (path and hash match)"), 1);
    EXPECT_TRUE(WindowsServiceManager::EnsureServiceRunning());
    EXPECT_EQ(logged("Service is already running."), 1);
    // A second install leaves the existing service alone.
    EXPECT_TRUE(WindowsServiceManager::InstallService(shipped_));
    EXPECT_EQ(logged("Service already exists. Skipping creation."), 1);
}

TEST_F(WindowsServiceManagerTest, TheUserWhoAskedForTheInstallIsAddedToTheGroupAndReachesTheHelper) {
    user_ = "qmtestu" + std::to_string(::getpid());
    const auto added = Os::CommandRunner::run(
        {"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin", user_});
    ASSERT_TRUE(added.succeeded()) << added.output;
    const auto userId = Os::CommandRunner::run({"/usr/bin/id", "-u", user_});
    ASSERT_TRUE(userId.succeeded());
    // id prints a newline after the number; stoul stops at it, so "998\n" becomes 998.
    const auto uid = static_cast<uid_t>(std::stoul(userId.output));
    // As pkexec starts the elevated install for that user.
    environment_.setEnvironment("PKEXEC_UID", std::to_string(uid).c_str());

    ASSERT_TRUE(WindowsServiceManager::InstallService(shipped_));
    ASSERT_TRUE(helperAnswers());
    ASSERT_TRUE(Os::GroupDatabase::groupIdByName(group_).has_value());
    EXPECT_THAT(Os::CommandRunner::run({"/usr/bin/id", "-nG", user_}).output, HasSubstr(group_));
    // pingAs starts a new process after the install, which is why it sees the new membership
    // without a new login.
    EXPECT_EQ(pingAs(uid), "PONG");
    // Not everyone: a user outside the group is still kept out.
    EXPECT_NE(pingAs(65534), "PONG");
}

// Found through its socket no more, a helper the test started still ends with the test, by its own id.
TEST_F(WindowsServiceManagerTest, AHelperThatLostItsSocketStillEndsWithTheTestThatStartedIt) {
    ASSERT_TRUE(WindowsServiceManager::InstallService(shipped_));
    ASSERT_TRUE(helperAnswers());
    const auto pid = helperPid();
    ASSERT_TRUE(pid.has_value());
    // Removing the file takes away only the name. The process keeps running with its listening
    // socket open, but nobody can find it by path any more.
    fs::remove(locations_.socketPath);
    ASSERT_FALSE(helperPid().has_value());

    // TearDown calls endAll again, so a second call with this helper already ended has to be
    // harmless.
    EXPECT_THAT(daemons_.endAll(), Contains(*pid));
    EXPECT_FALSE(Os::ServiceControl::processIsAlive(*pid));
}

// What keeps a user from the helper, told from that user's side: its login's groups against the group database, and
// the socket itself.
TEST_F(WindowsServiceManagerTest, WhatKeepsAUserFromTheHelperIsToldAsThatUserSeesIt) {
    user_ = "qmtestu" + std::to_string(::getpid());
    const auto added = Os::CommandRunner::run(
        {"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin", user_});
    ASSERT_TRUE(added.succeeded()) << added.output;
    const auto uid = static_cast<uid_t>(std::stoul(Os::CommandRunner::run({"/usr/bin/id", "-u", user_}).output));
    const auto gid = static_cast<gid_t>(std::stoul(Os::CommandRunner::run({"/usr/bin/id", "-g", user_}).output));
    ASSERT_TRUE(WindowsServiceManager::InstallService(shipped_));
    ASSERT_TRUE(helperAnswers());
    const gid_t helperGroup = *Os::GroupDatabase::groupIdByName(group_);
    // The raw system calls change the credentials of this one thread only, as a login of the user would set them.
    const auto seenBy = [&](std::vector<gid_t> groups) {
        // Other is the value that stays if the thread cannot change its credentials. No
        // expectation below asks for it, so a failed switch shows up as a failed test.
        auto kind = HelperSocketProblem::Kind::Other;
        // Each call gets its own thread, which ends with the changed credentials, so nothing has
        // to be restored. Groups and group id are set before the user id, because the thread loses
        // the right to change them once it is no longer root.
        std::thread([&] {
            if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
                ::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0)
                return;
            int error = 0;
            kind = HelperSocketProblem::diagnose(locations_, error);
        }).join();
        return kind;
    };
    using Kind = HelperSocketProblem::Kind;

    // Three states of the same user follow: the group is in neither the database nor the login,
    // then in the database only, then in both.
    EXPECT_EQ(seenBy({gid}), Kind::NotInGroup);
    ASSERT_TRUE(Os::CommandRunner::run({"/usr/sbin/usermod", "--append", "--groups", group_, "--", user_}).succeeded());
    EXPECT_EQ(seenBy({gid}), Kind::NotInGroupInThisLogin) << "a login from before the user was added";
    EXPECT_EQ(seenBy({gid, helperGroup}), Kind::None) << "a new login";

    // The id is taken while the socket still leads to the helper. SIGKILL leaves it no chance to
    // remove its socket file, so the path remains with nobody behind it, which is a different
    // answer from a path that is gone.
    const auto pid = helperPid();
    ASSERT_TRUE(pid.has_value());
    ::kill(*pid, SIGKILL);
    // The socket closes with the helper's last thread, which may be after its first.
    EXPECT_TRUE(QuillmereTest::waitUntil([&] { return seenBy({gid, helperGroup}) == Kind::NobodyListens; }, 5s));
    fs::remove(locations_.socketPath);
    EXPECT_EQ(seenBy({gid, helperGroup}), Kind::Missing);
    EXPECT_THAT(HelperSocketProblem::find(locations_).toStdString(), HasSubstr(locations_.socketPath + " is missing"));
}

TEST_F(WindowsServiceManagerTest, AChangedShippedHelperMakesTheInstallStaleAndReinstallReplacesIt) {
    ASSERT_TRUE(WindowsServiceManager::InstallService(shipped_));
    ASSERT_TRUE(helperAnswers());
    // Kept from before the reinstall, to prove below that the old process ended and another one
    // took over the socket.
    const auto oldPid = helperPid();

    appendByte(shipped_);
    EXPECT_TRUE(WindowsServiceManager::NeedsUpdate(shipped_));
    EXPECT_EQ(logged("Service binary has changed (hash mismatch)."), 1);

    // Starts as true, so the false expected below must have been written by ReinstallService.
    bool restartedExisting = true;
    ASSERT_TRUE(WindowsServiceManager::ReinstallService(shipped_, &restartedExisting));
    EXPECT_FALSE(restartedExisting);
    EXPECT_FALSE(WindowsServiceManager::NeedsUpdate(shipped_));
    EXPECT_EQ(WindowsServiceManager::ReadStoredBinaryHash(), sha256Of(shipped_));
    EXPECT_EQ(sha256Of(locations_.installedBinaryPath()), sha256Of(shipped_));
    ASSERT_TRUE(helperAnswers());
    EXPECT_NE(helperPid(), oldPid);
    EXPECT_FALSE(Os::ServiceControl::processIsAlive(*oldPid));
}

TEST_F(WindowsServiceManagerTest, TheInstalledWireGuardProgramIsRecordedAndAChangedOneMakesTheInstallStale) {
    const std::string wireGuardProgram = root_ + "/program/quillmere-wireguard-go";
    ASSERT_TRUE(WindowsServiceManager::InstallService(shipped_));
    // The same object is read again after each reinstall and has to return the new content, not
    // what the file held when it was constructed.
    const Os::StateFile state(locations_.stateFilePath());
    EXPECT_EQ(state.read(WireGuardProgramRecord::kHashKey), sha256Of(wireGuardProgram));
    EXPECT_EQ(sha256Of(locations_.installedWireGuardProgramPath()), sha256Of(wireGuardProgram));
    EXPECT_FALSE(WindowsServiceManager::NeedsUpdate(shipped_));

    // The helper itself is unchanged here, so only the WireGuard program's record can make the
    // install stale.
    appendByte(wireGuardProgram);
    EXPECT_TRUE(WindowsServiceManager::NeedsUpdate(shipped_));
    ASSERT_TRUE(WindowsServiceManager::ReinstallService(shipped_));
    EXPECT_EQ(state.read(WireGuardProgramRecord::kHashKey), sha256Of(wireGuardProgram));

    // The program is optional: a reinstall without it succeeds and must also drop the old hash, so
    // that the record does not describe a program that is no longer shipped.
    fs::remove(wireGuardProgram);
    ASSERT_TRUE(WindowsServiceManager::ReinstallService(shipped_));
    EXPECT_EQ(state.read(WireGuardProgramRecord::kHashKey), std::nullopt);
}

TEST_F(WindowsServiceManagerTest, UninstallStopsTheHelperAndLeavesOnlyItsHashOnRecord) {
    ASSERT_TRUE(WindowsServiceManager::InstallService(shipped_));
    ASSERT_TRUE(helperAnswers());
    const auto pid = helperPid();
    ASSERT_TRUE(pid.has_value());

    ASSERT_TRUE(WindowsServiceManager::UninstallService());

    EXPECT_EQ(logged("Service stopped successfully."), 1);
    EXPECT_FALSE(Os::ServiceControl::processIsAlive(*pid));
    EXPECT_FALSE(Os::ServiceControl::socketAnswers(locations_.socketPath));
    EXPECT_FALSE(fs::exists(root_ + "/opt/quillmere"));
    EXPECT_FALSE(fs::exists(root_ + "/etc/systemd/system/quillmere-helper.service"));
    // The wants folder came with the install and goes with it, whereas the polkit rules folder was
    // there before and has to stay.
    EXPECT_FALSE(fs::exists(root_ + "/etc/systemd/system/multi-user.target.wants"));
    EXPECT_FALSE(fs::exists(locations_.polkitRulePath()));
    EXPECT_TRUE(fs::exists(locations_.polkitRulesDirectory));
    // The hash outlives the uninstall and still matches the shipped file, yet an update is needed:
    // a matching hash does not count without an installed service.
    EXPECT_EQ(WindowsServiceManager::ReadStoredBinaryHash(), sha256Of(shipped_));
    EXPECT_FALSE(WindowsServiceManager::IsServiceInstalled());
    EXPECT_TRUE(WindowsServiceManager::NeedsUpdate(shipped_));

    // Uninstalling twice is a success, with a log line as the only effect.
    EXPECT_TRUE(WindowsServiceManager::UninstallService());
    EXPECT_EQ(logged("Service does not exist. Nothing to uninstall."), 1);
}

TEST_F(WindowsServiceManagerTest, RefusesToStartAnInstalledHelperThatNoLongerMatchesItsHash) {
    ASSERT_TRUE(WindowsServiceManager::InstallService(shipped_));
    ASSERT_TRUE(helperAnswers());
    // The helper has to be stopped first; with one still running, EnsureServiceRunning would have
    // nothing to start and would not reach the hash check.
    ASSERT_TRUE(WindowsServiceManager::StopService());
    ASSERT_FALSE(Os::ServiceControl::socketAnswers(locations_.socketPath));

    // Changes the installed copy, not the shipped one, so the stored hash stays right for the
    // shipped file and wrong for what would be started.
    appendByte(locations_.installedBinaryPath());

    EXPECT_FALSE(WindowsServiceManager::EnsureServiceRunning());
    EXPECT_EQ(logged("does not match its stored hash"), 1);
    // A helper launched by mistake would need a moment to open its socket, so checking at once
    // could pass too early.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(Os::ServiceControl::socketAnswers(locations_.socketPath));
}

TEST_F(WindowsServiceManagerTest, AUnitThatRunsAnotherBinaryIsStaleAndNeverStarted) {
    ASSERT_TRUE(WindowsServiceManager::InstallService(shipped_));
    ASSERT_TRUE(helperAnswers());
    ASSERT_TRUE(WindowsServiceManager::StopService());
    const std::string unitFile = locations_.unitFilePath();
    std::string unit = readText(unitFile);
    // The installed path occurs once in the unit, in ExecStart. The shipped file put in its place
    // has the same content, so a hash alone would not tell the two apart and the path has to
    // decide.
    unit.replace(unit.find(locations_.installedBinaryPath()), locations_.installedBinaryPath().size(), shipped_);
    // The temporary stream is closed at the end of the statement, so the new text is on disk
    // before NeedsUpdate reads the unit.
    std::ofstream(unitFile) << unit;

    EXPECT_TRUE(WindowsServiceManager::NeedsUpdate(shipped_));
    EXPECT_EQ(logged("Service path mismatch."), 1);
    EXPECT_FALSE(WindowsServiceManager::EnsureServiceRunning());
    EXPECT_EQ(logged("the unit does not run"), 1);
}

TEST_F(WindowsServiceManagerTest, NeverInstallsIntoAPlaceOthersCanChange) {
    struct Case {
        const char* description;
        std::string installDirectory;
    };
    const std::string open = root_ + "/open";
    // The mode is set by a separate chmod, since the umask may take write bits away from a newly
    // created directory.
    fs::create_directories(open);
    ::chmod(open.c_str(), 0777);
    // In the first case the target itself does not exist yet, but anyone could replace it through
    // its open parent. In the second, the space would split the path in ExecStart into two
    // arguments.
    const Case cases[] = {
        {"a directory writable by everybody on the way", open + "/quillmere"},
        {"a path that cannot stand in the unit file", root_ + "/with space"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        environment_.setEnvironment(HelperServiceLocations::kInstallDirectoryVariable,
                                    testCase.installDirectory.c_str());
        EXPECT_FALSE(WindowsServiceManager::InstallService(shipped_));
        EXPECT_FALSE(fs::exists(testCase.installDirectory + "/QuillmereHelper"));
        EXPECT_FALSE(WindowsServiceManager::IsServiceInstalled());
        EXPECT_FALSE(Os::ServiceControl::socketAnswers(locations_.socketPath));
    }
    // One message for each of the two cases, counted over the whole loop.
    EXPECT_EQ(logged("Failed to create service. Error: "), 2);
}

// Only an administrator starts the helper then; the install itself goes on.
TEST_F(WindowsServiceManagerTest, WithoutASoundPolkitRulesFolderTheInstallWorksAndWritesNoRule) {
    struct Case {
        const char* description;
        std::function<void()> prepare;
    };
    const std::string folder = locations_.polkitRulesDirectory;
    // The order matters: the first case removes the folder while it is still empty, as fs::remove
    // requires, and the second creates it again with open permissions.
    const Case cases[] = {
        {"polkit is not installed", [&] { fs::remove(folder); }},
        {"a rules folder others can write",
         [&] {
             fs::create_directories(folder);
             ::chmod(folder.c_str(), 0777);
         }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.description);
        testCase.prepare();
        ASSERT_TRUE(WindowsServiceManager::InstallService(shipped_));
        EXPECT_TRUE(helperAnswers());
        EXPECT_FALSE(fs::exists(locations_.polkitRulePath()));
        // Without this uninstall the next case would find an existing service and skip the
        // creation it is meant to test.
        ASSERT_TRUE(WindowsServiceManager::UninstallService());
    }
    EXPECT_EQ(logged("Failed to configure user-space permissions for service."), 2);
}

TEST_F(WindowsServiceManagerTest, ChangingTheServiceNeedsRoot) {
    ASSERT_TRUE(WindowsServiceManager::InstallService(shipped_));
    ASSERT_TRUE(helperAnswers());
    // Starts as true, so that a thread that could not change its credentials, and returned early,
    // fails the expectation below.
    bool uninstalled = true;
    // The raw system call changes the credentials of this one thread only.
    std::thread([&] {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
            ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0)
            return;
        uninstalled = WindowsServiceManager::UninstallService();
    }).join();

    EXPECT_FALSE(uninstalled);
    // The error is logged as a number, so the expected text is built from EACCES, which is 13 on
    // Linux.
    EXPECT_EQ(logged(("Failed to query service status. Error: " + std::to_string(EACCES)).c_str()), 1);
    EXPECT_EQ(logged("Removing the helper service requires elevation."), 1);
    EXPECT_TRUE(fs::exists(locations_.installedBinaryPath()));
    EXPECT_TRUE(Os::ServiceControl::socketAnswers(locations_.socketPath));
}

// A running helper whose socket refuses the user is not started again: that would not let the user in, and the
// log said only root could start it.
TEST_F(WindowsServiceManagerTest, ARunningHelperThatRefusesTheUserIsNotStartedAgain) {
    ASSERT_TRUE(WindowsServiceManager::InstallService(shipped_));
    ASSERT_TRUE(helperAnswers());
    // The other way round from the uninstall test: false stays if the credentials could not be
    // changed, and true is the expected answer.
    bool running = false;
    // The raw system call changes the credentials of this one thread only.
    std::thread([&] {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
            ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0)
            return;
        running = WindowsServiceManager::EnsureServiceRunning();
    }).join();

    // A refused connection still proves that a helper is there, so it counts as running even
    // though this user cannot use it.
    EXPECT_TRUE(running);
    EXPECT_EQ(logged("refuses this user (permission denied)"), 1);
    EXPECT_EQ(logged("Failed to start service."), 0);
}

// Uses no fixture, so it also runs without root and without a private network.
TEST(WindowsServiceManagerHashTest, HashesWholeFilesAndNothingForUnreadableOnes) {
    char pattern[] = "/tmp/quillmere-hash-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string directory = pattern;
    const std::string empty = directory + "/empty";
    std::ofstream(empty).close();
    // Longer than one read chunk and not a multiple of it.
    const std::string large = directory + "/large";
    std::ofstream(large) << std::string(20000, 'q');

    // An empty file has a real digest, the well-known SHA-256 of no input. It must stay distinct
    // from the empty string that stands for a file that could not be read.
    EXPECT_EQ(WindowsServiceManager::ComputeFileHash(empty),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(WindowsServiceManager::ComputeFileHash(large),
              Os::CommandRunner::run({"sha256sum", large}).output.substr(0, 64));
    EXPECT_EQ(WindowsServiceManager::ComputeFileHash(directory + "/missing"), "");
    fs::remove_all(directory);
}

}  // namespace
