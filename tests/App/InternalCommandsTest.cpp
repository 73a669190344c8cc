// The program's internal commands and their exit codes, run in process against a temporary root; a second
// start of the real program handing its quillmere:// link to the running instance, or asking it for its window;
// and the real program confirming the version on trial once its first screen is up, with its helper down, and
// removing what an update from its former name left beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>

#include "ISession.h"
#include "InternalCommands.h"
#include "IsolatedAppEnvironment.h"
#include "MainApp.h"
#include "Os/CommandRunner.h"
#include "Os/ExecutableImage.h"
#include "Platform/AutoStartManager.h"
#include "Platform/HelperInstall.h"
#include "Platform/HelperServiceLocations.h"
#include "Platform/UserDesktopEntries.h"
#include "Platform/WindowsServiceManager.h"
#include "SingleInstanceGuard.h"
#include "Update/UpdateTrial.h"
#include "WireGuard/IWireGuardWrapper.h"
#include "support/FixedSession.h"
#include "support/HelperServiceVariables.h"
#include "support/NetworkNamespaceFixture.h"
#include "support/Nobody.h"
#include "support/PrivateMounts.h"
#include "support/ScriptTestUser.h"
#include "support/TestAccountRemoval.h"

namespace {

struct CommandCase {
    QStringList arguments;
    std::optional<int> exitCode;
};

class InternalCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string root = environment.root().toStdString();
        HelperServiceLocations places;
        places.installDirectory = root + "/opt";
        places.systemdUnitDirectory = root + "/systemd";
        places.stateDirectory = root + "/state";
        places.socketPath = root + "/helper.sock";
        places.logDirectory = root + "/log";
        places.polkitRulesDirectory = root + "/polkit-rules";
        QuillmereTest::pointHelperServiceAt(environment, places);
        std::filesystem::create_directories(root + "/bin");
        commands.executablePath = root + "/bin/Quillmere";
        commands.sleep = [](std::chrono::milliseconds) {};
        WindowsServiceManager::SetRestartHook([this](const std::string&) {
            ++restartRequests;
            return restartAccepted;
        });
    }

    void TearDown() override { WindowsServiceManager::SetRestartHook({}); }

    IsolatedAppEnvironment environment;
    InternalCommands::Environment commands;
    int restartRequests = 0;
    bool restartAccepted = true;
};

TEST_F(InternalCommandsTest, EachCommandEndsWithItsExitCodeAndOtherArgumentsStartTheProgram) {
    // The helper is not beside this program, so installing it fails.
    const CommandCase cases[] = {
        {{}, std::nullopt},
        {{"--Install-Service"}, std::nullopt},
        {{"--attempt-remediation", "--winnat-check"}, std::nullopt},
        {{"quillmere://auth?token=secret"}, std::nullopt},
        {{"--install-service"}, 1},
        {{"--winnat-check"}, 0},
        {{"--winnat-check", "extra", "--auto-install"}, 0},
        {{"--winnat-restart"}, 0},
        {{"--veloapp-install", "2026.1"}, 0},
        {{"--veloapp-obsolete", "2026.1"}, 0},
        {{"--veloapp-updated", "2026.2"}, 0},
        {{"--veloapp-uninstall", "2026.2"}, 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.arguments.join(' ').toStdString());
        EXPECT_EQ(InternalCommands::run(testCase.arguments, commands), testCase.exitCode);
    }
    EXPECT_EQ(restartRequests, 1);
    restartAccepted = false;
    EXPECT_EQ(InternalCommands::run({"--winnat-restart"}, commands), 1);
}

// A console piped into a reader that has gone: the real program's warnings no longer reach it, and the program goes on
// to its end instead of dying of the broken pipe.
TEST_F(InternalCommandsTest, TheRealProgramOutlivesAConsoleReaderThatHasGone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as an ordinary user";
    const std::string home = environment.root().toStdString() + "/nobody-home";
    std::filesystem::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), QuillmereTest::kNobody, QuillmereTest::kNobody), 0);
    int console[2];
    ASSERT_EQ(::pipe(console), 0);
    ::close(console[0]);
    const pid_t program = ::fork();
    if (program == 0) {
        ::dup2(console[1], STDOUT_FILENO);
        ::dup2(console[1], STDERR_FILENO);
        // As a shell starts it.
        ::signal(SIGPIPE, SIG_DFL);
        for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR"})
            ::setenv(variable, home.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        if (!QuillmereTest::becomeNobody()) ::_exit(250);
        // Refused to an ordinary user, with an error on the console.
        ::execl(QUILLMERE_PROGRAM_PATH, "Quillmere", InternalCommands::kInstallService, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(console[1]);
    int status = 0;
    const bool ended = QuillmereTest::waitUntil([&] { return ::waitpid(program, &status, WNOHANG) == program; },
                                                std::chrono::seconds(60));
    if (!ended) {
        ::kill(program, SIGKILL);
        ::waitpid(program, &status, 0);
    }
    ASSERT_TRUE(ended);
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

// The real program on this machine: the kernel NAT is there, so the check ends Ready and says so.
TEST_F(InternalCommandsTest, NatCheckOfTheRealProgramEndsReadyWithItsResultLines) {
    for (const QStringList& arguments :
         {QStringList{"--winnat-check"}, QStringList{"--winnat-check", "--auto-install"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        QProcess check;
        check.start(QUILLMERE_PROGRAM_PATH, arguments);
        ASSERT_TRUE(check.waitForFinished(120000));
        const QString output = QString::fromUtf8(check.readAllStandardOutput());
        EXPECT_EQ(check.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(check.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[WinNAT] Result: Ready (exit code 0)\n")) << output.toStdString();
        EXPECT_TRUE(output.contains("[WinNAT] Detail: The kernel NAT is ready")) << output.toStdString();
        EXPECT_TRUE(output.contains("[WinNAT] A masquerade NAT chain was made in a scratch network namespace.\n"))
            << output.toStdString();
    }
}

// Root uninstalling for itself: its own entries go.
TEST_F(InternalCommandsTest, InstallHookRegistersTheLinkHandlerAndUninstallRemovesIt) {
    environment.setEnvironment("PKEXEC_UID", "");
    environment.setEnvironment("SUDO_UID", "");
    ASSERT_EQ(InternalCommands::run({"--veloapp-install", "1"}, commands), 0);
    ASSERT_TRUE(AutoStartManager::setEnabled(true));
    EXPECT_TRUE(WindowsServiceManager::IsUrlProtocolRegistered());
    ASSERT_EQ(InternalCommands::run({"--veloapp-uninstall", "1"}, commands), 0);
    EXPECT_FALSE(WindowsServiceManager::IsUrlProtocolRegistered());
    EXPECT_FALSE(QFile::exists(AutoStartManager::entryPath()));
}

// Writes a desktop entry at path, with its folders, all owned by owner.
void plantEntry(const QString& home, const QString& relative, uid_t owner) {
    const QString path = home + "/" + relative;
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile entry(path);
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Quillmere\n");
    entry.close();
    for (QString part = QFileInfo(path).absoluteFilePath(); part.startsWith(home);
         part = QFileInfo(part).absolutePath())
        ASSERT_EQ(::chown(part.toUtf8().constData(), owner, owner), 0) << part.toStdString();
}

const QString kLinkHandler = ".local/share/applications/quillmere.desktop";
const QString kAutostart = ".config/autostart/quillmere.desktop";

// Like pkexec: the command runs with root's home, the asking user's id, and none of the user's folders.
constexpr const char* kPkexecLike = R"script(#!/bin/sh
export PKEXEC_UID="$(id -u)"
export HOME="$ROOT_HOME"
unset XDG_DATA_HOME XDG_CONFIG_HOME
exec "$@"
)script";

// A user uninstalls: their link handler and autostart entry go, and the elevated copy (here through a stand-in for
// pkexec that gives no rights, so the user's process stands for root) leaves root's own entries alone.
TEST_F(InternalCommandsTest, UninstallRemovesTheEntriesOfTheUserWhoAskedNotRoots) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    const QString root = environment.root();
    ::chmod(root.toUtf8().constData(), 0755);
    const QString userHome = root + "/user-home";
    const QString rootHome = root + "/root-home";
    for (const QString& home : {userHome, rootHome}) {
        for (const QString& entry : {kLinkHandler, kAutostart}) plantEntry(home, entry, QuillmereTest::kNobody);
    }
    const std::string elevator = root.toStdString() + "/pkexec";
    std::ofstream(elevator) << kPkexecLike;
    ::chmod(elevator.c_str(), 0755);

    // The program itself runs the removal as the user: in a fork of this test process the removal's event loop would
    // paint the windows earlier tests left, without the threads that draw them, and wait for ever.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("HOME", userHome.toUtf8().constData(), 1);
        ::setenv("XDG_DATA_HOME", (userHome + "/.local/share").toUtf8().constData(), 1);
        ::setenv("XDG_CONFIG_HOME", (userHome + "/.config").toUtf8().constData(), 1);
        ::setenv("ROOT_HOME", rootHome.toUtf8().constData(), 1);
        ::setenv(WindowsServiceManager::kElevatorVariable, elevator.c_str(), 1);
        if (!QuillmereTest::becomeNobody()) ::_exit(250);
        ::execl(QUILLMERE_PROGRAM_PATH, QUILLMERE_PROGRAM_PATH, "--veloapp-uninstall", "1", nullptr);
        ::_exit(251);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const QString& entry : {kLinkHandler, kAutostart}) {
        EXPECT_FALSE(QFile::exists(userHome + "/" + entry)) << entry.toStdString();
        EXPECT_TRUE(QFile::exists(rootHome + "/" + entry)) << entry.toStdString();
    }
}

// The installer says when it starts its work as root, so that the caller's time limit leaves out the approval that
// pkexec asks for first: a restart allowed 5 s still runs when the person takes 8 s to approve it.
TEST_F(InternalCommandsTest, TheInstallersTimeLimitRunsFromItsStartAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    const auto ran = Os::CommandRunner::run({QUILLMERE_HELPER_INSTALLER_BUILD_PATH, "/nonexistent-program-folder"});
    EXPECT_NE(ran.exitCode, 0) << "there is nothing to install";
    EXPECT_EQ(ran.output.rfind(std::string(WindowsServiceManager::kStartedAsRootLine) + "\n", 0), 0U) << ran.output;

    // The installed installer's stand-in, and a pkexec's that takes 8 s to be approved.
    const std::string root = environment.root().toStdString();
    ::chmod(root.c_str(), 0755);
    const std::string installer = HelperServiceLocations::fromEnvironment().installedInstallerPath();
    std::filesystem::create_directories(std::filesystem::path(installer).parent_path());
    std::ofstream(installer) << "#!/bin/sh\necho '" << WindowsServiceManager::kStartedAsRootLine << "'\nexit 0\n";
    ::chmod(installer.c_str(), 0755);
    const std::string elevator = root + "/bin/pkexec";
    std::ofstream(elevator) << "#!/bin/sh\nsleep 8\nexec \"$@\"\n";
    ::chmod(elevator.c_str(), 0755);
    ::chmod((root + "/bin").c_str(), 0755);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv(WindowsServiceManager::kElevatorVariable, elevator.c_str(), 1);
        if (!QuillmereTest::becomeNobody()) ::_exit(250);
        int exitCode = -1;
        const bool ran = HelperInstall::runElevatedCommand({"--winnat-restart"}, &exitCode, 5000);
        ::_exit(ran ? exitCode : 251);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Root removing a user's entries follows no link the user made below their home: what a link leads to stays, and so
// does the link.
TEST_F(InternalCommandsTest, RootRemovesAUsersEntriesButNothingALinkLeadsTo) {
    const QString root = environment.root();
    const QString elsewhere = root + "/elsewhere";
    for (const QString& entry : {QString("share/applications/quillmere.desktop"), QString("kept.desktop")})
        plantEntry(elsewhere, entry, 0);
    const struct {
        const char* name;
        std::function<void(const QString& home)> lay;
        bool linkHandlerGoes;
        bool autostartGoes;
    } homes[] = {
        {"plain entries",
         [](const QString& home) {
             for (const QString& entry : {kLinkHandler, kAutostart}) plantEntry(home, entry, QuillmereTest::kNobody);
         },
         true, true},
        {"a linked folder and a linked entry",
         [&](const QString& home) {
             ASSERT_TRUE(QDir().mkpath(home + "/.local"));
             ASSERT_TRUE(QDir().mkpath(home + "/.config/autostart"));
             ASSERT_TRUE(QFile::link(elsewhere + "/share", home + "/.local/share"));
             ASSERT_TRUE(QFile::link(elsewhere + "/kept.desktop", home + "/" + kAutostart));
         },
         false, false},
    };
    for (const auto& home : homes) {
        SCOPED_TRACE(home.name);
        const QString path = root + "/home-" + QString::number(&home - homes);
        home.lay(path);
        UserDesktopEntries::removeInHome(path.toStdString());
        EXPECT_EQ(!QFileInfo(path + "/" + kLinkHandler).exists(), home.linkHandlerGoes);
        EXPECT_EQ(!QFileInfo(path + "/" + kAutostart).isSymLink() && !QFileInfo::exists(path + "/" + kAutostart),
                  home.autostartGoes);
    }
    EXPECT_TRUE(QFile::exists(elsewhere + "/share/applications/quillmere.desktop"));
    EXPECT_TRUE(QFile::exists(elsewhere + "/kept.desktop"));
}

// Root uninstalling for the user who asked (sudo's caller): the file the user's session was kept in goes, a link in
// its place leads root nowhere, and the log says how the user clears their keyring, which only their session reaches.
TEST_F(InternalCommandsTest, RootsUninstallForAUserTakesTheirSessionFileAndSaysWhatToDoForTheirKeyring) {
    if (::geteuid() != 0) GTEST_SKIP() << "root's uninstall";
    const QString root = environment.root();
    ::chmod(root.toUtf8().constData(), 0755);
    const std::string user = "qmsess" + std::to_string(::getpid());
    const QString home = root + "/user-home";
    const auto added = QuillmereTest::addScriptTestUser(user, home.toStdString());
    ASSERT_TRUE(added.added) << added.output;
    const struct RemovedAtTheEnd {
        std::string name;
        ~RemovedAtTheEnd() { QuillmereTest::removeTestUser(name); }
    } removedAtTheEnd{user};
    const auto uid = static_cast<uid_t>(std::stoul(added.uid));
    const QString advice =
        QStringLiteral("The keyring of user %1 is reached only in their own session; ").arg(uid) +
        "if it holds the entries \"authToken\" and \"refreshToken\" of \"Quillmere\", remove them in the person's "
        "own session with: secret-tool clear server Quillmere";
    environment.setEnvironment("PKEXEC_UID", "");
    environment.setEnvironment("SUDO_UID", added.uid.c_str());
    const QString sessionFile = home + "/.local/share/Ombrel/Quillmere/session/tokens.json";
    const QString elsewhere = root + "/elsewhere-tokens.json";
    plantEntry(root, "elsewhere-tokens.json", 0);
    // Mounts of the test's own, in a mount namespace of this thread's that it leaves at the end: a mount on the way
    // (an NFS share, a bind mount) is another file system or place than the home, where root has nothing to remove.
    const QString mountPoint = home + "/.local/share/Ombrel";
    const QString bound = root + "/bound";
    const struct {
        const char* name;
        std::function<void()> lay;
        bool linked;
        bool kept;
    } places[] = {
        {"the session's file", [&] { plantEntry(home, ".local/share/Ombrel/Quillmere/session/tokens.json", uid); },
         false, false},
        {"a link in the file's place", [&] { ASSERT_TRUE(QFile::link(elsewhere, sessionFile)); }, true, true},
        {"a file system mounted on the way",
         [&] {
             ASSERT_TRUE(QDir().mkpath(mountPoint));
             ASSERT_EQ(::mount("tmpfs", mountPoint.toUtf8().constData(), "tmpfs", 0, "mode=0755"), 0);
             plantEntry(home, ".local/share/Ombrel/Quillmere/session/tokens.json", uid);
         },
         false, true},
        {"a folder of the same file system bound on the way",
         [&] {
             ASSERT_TRUE(QDir().mkpath(mountPoint));
             plantEntry(bound, "Quillmere/session/tokens.json", uid);
             ASSERT_EQ(::mount(bound.toUtf8().constData(), mountPoint.toUtf8().constData(), nullptr, MS_BIND, nullptr),
                       0);
         },
         false, true},
    };
    const QuillmereTest::PrivateMounts privateMounts;
    ASSERT_TRUE(privateMounts.entered()) << privateMounts.error();
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        place.lay();
        const int advised = environment.countInLog(advice);

        ASSERT_EQ(InternalCommands::run({"--veloapp-uninstall", "1"}, commands), 0);
        EXPECT_EQ(QFileInfo(sessionFile).isSymLink(), place.linked);
        EXPECT_EQ(QFileInfo::exists(sessionFile), place.kept) << "the session's file stays";
        EXPECT_TRUE(QFile::exists(elsewhere)) << "root followed the link";
        EXPECT_EQ(environment.countInLog(advice), advised + 1);
        QFile::remove(sessionFile);
        ::umount2(mountPoint.toUtf8().constData(), MNT_DETACH);
    }
}

// The updated hook and every normal start remove an executable under the former name, never the running one.
TEST_F(InternalCommandsTest, UpdatedHookAndNormalStartRemoveTheFormerProgramButNeverItself) {
    const std::string former = environment.root().toStdString() + "/bin/QuillmereDesktop";
    const std::pair<const char*, std::function<void()>> roads[] = {
        {"updated hook",
         [&] {
             ASSERT_EQ(InternalCommands::run({"--veloapp-updated", "2"}, commands), 0);
         }},
        {"normal start", [&] { InternalCommands::removeFormerProgram(commands); }},
    };
    for (const auto& [road, take] : roads) {
        SCOPED_TRACE(road);
        commands.executablePath = environment.root().toStdString() + "/bin/Quillmere";
        std::ofstream(former) << "old";
        take();
        EXPECT_FALSE(std::filesystem::exists(former));

        std::ofstream(former) << "old";
        commands.executablePath = former;
        take();
        EXPECT_TRUE(std::filesystem::exists(former));
    }
}

TEST_F(InternalCommandsTest, ASecondStartHandsItsLinkOrAsksForTheWindowAndEndsWithZero) {
    QTemporaryDir runtime;
    ::chmod(runtime.path().toUtf8().constData(), 0700);
    environment.setEnvironment("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    SingleInstanceGuard primary;
    ASSERT_FALSE(primary.isSecondary());

    MainAppEnvironment world;
    world.makeWrapper = [](auto, auto) { return std::unique_ptr<WireGuard::IWireGuardWrapper>(); };
    world.makeSession = [](QObject*) -> ISession* { return new FixedSession(false); };
    world.now = [] { return MainAppEnvironment::Clock::now(); };
    world.sleep = [](std::chrono::milliseconds) {};
    world.needsServiceUpdate = [](const std::string&) { return false; };
    world.helperPath = "/nowhere/QuillmereHelper";
    world.withUserInterface = false;
    MainApp app(std::move(world));
    QObject::connect(&primary, &SingleInstanceGuard::receivedMessage, &app,
                     &MainApp::onReceivedMessageFromSecondaryInstance);
    QSignalSpy urls(&app, &MainApp::customURLReceived);
    QSignalSpy messages(&primary, &SingleInstanceGuard::receivedMessage);

    const QString link = "quillmere://auth?token=tok-SECRET-1&refreshToken=ref-SECRET-2";
    QProcess second;
    QProcessEnvironment processEnvironment = QProcessEnvironment::systemEnvironment();
    processEnvironment.insert("QT_QPA_PLATFORM", "offscreen");
    second.setProcessEnvironment(processEnvironment);
    second.start(QUILLMERE_PROGRAM_PATH, {link});
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 15000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return urls.count() == 1; }, 5000));
    EXPECT_EQ(messages.first().at(1).toByteArray(), QByteArray("[\"") + link.toUtf8() + "\"]");
    EXPECT_EQ(urls.first().at(0).toUrl(), QUrl(link));
    EXPECT_EQ(environment.countInLog("SECRET"), 0) << "a sign-in token reached the log";

    // A second start without arguments asks for the window and ends with zero as well.
    QSignalSpy windowRequests(&app, &MainApp::windowRequested);
    second.start(QUILLMERE_PROGRAM_PATH, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 15000));
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return windowRequests.count() == 1; }, 5000));
    EXPECT_EQ(messages.last().at(1).toByteArray(), QByteArray("[]"));
    EXPECT_EQ(urls.count(), 1);
}

// Every start reads the deployment file; its extra certificates go through the TLS back end, which wants the
// application object to exist.
TEST_F(InternalCommandsTest, AStartWithExtraCertificatesInTheDeploymentGivesNoQtWarning) {
    QTemporaryDir runtime;
    ::chmod(runtime.path().toUtf8().constData(), 0700);
    environment.setEnvironment("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    SingleInstanceGuard primary;
    ASSERT_FALSE(primary.isSecondary());
    const QString root = environment.root();
    runForTest({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Deployment CA",
                "-keyout", root + "/ca.key", "-out", root + "/ca.pem"});
    QFile deployment(root + "/deployment.ini");
    ASSERT_TRUE(deployment.open(QIODevice::WriteOnly));
    deployment.write(
        "[Service]\nProduction=https://127.0.0.1:9\n[Tls]\nExtraCaCertificates=" + (root + "/ca.pem").toUtf8() + "\n");
    deployment.close();

    QProcess second;
    QProcessEnvironment processEnvironment = QProcessEnvironment::systemEnvironment();
    processEnvironment.insert("QT_QPA_PLATFORM", "offscreen");
    processEnvironment.insert("QUILLMERE_DEPLOYMENT_FILE", deployment.fileName());
    second.setProcessEnvironment(processEnvironment);
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QUILLMERE_PROGRAM_PATH, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 15000));
    EXPECT_EQ(second.exitCode(), 0);
    const QString output = QString::fromUtf8(second.readAll());
    EXPECT_FALSE(output.contains("QObject::connect")) << output.toStdString();
}

// A version on trial whose helper is down (never started, or its update not approved) still starts: once its first
// screen is up it is confirmed, and no later start takes it back. Run from a per-user install in a network
// namespace of its own, so that nothing it tries reaches beyond it.
TEST_F(InternalCommandsTest, TheRealProgramConfirmsItsVersionOnTrialAtItsFirstScreenWithItsHelperDown) {
    QTemporaryDir runtime;
    ::chmod(runtime.path().toUtf8().constData(), 0700);
    environment.setEnvironment("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    const QString install = environment.root() + "/install";
    ASSERT_TRUE(QDir().mkpath(install + "/current"));
    ASSERT_TRUE(QDir().mkpath(install + "/previous/current"));
    ASSERT_TRUE(QFile::copy(QUILLMERE_PROGRAM_PATH, install + "/current/Quillmere"));
    QFile updater(install + "/Update");
    ASSERT_TRUE(updater.open(QIODevice::WriteOnly));
    updater.write("#!/bin/sh\nexit 0\n");
    updater.close();
    // What an update from the program's former name left beside it.
    QFile former(install + "/current/QuillmereDesktop");
    ASSERT_TRUE(former.open(QIODevice::WriteOnly));
    former.close();
    for (const QString& program : {install + "/current/Quillmere", install + "/Update"})
        ASSERT_TRUE(
            QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString version = QString::fromStdString(Os::productVersionNote(QUILLMERE_PROGRAM_PATH));
    ASSERT_FALSE(version.isEmpty());
    // Its first start did not get further than its helper.
    UpdateTrial trial(install);
    ASSERT_TRUE(trial.begin(version).isEmpty());
    ASSERT_EQ(trial.recordStart(version), UpdateTrial::StartVerdict::OnTrial);
    ASSERT_FALSE(QFile::exists(QString::fromStdString(HelperServiceLocations::fromEnvironment().socketPath)));

    QProcess program;
    QProcessEnvironment processEnvironment = QProcessEnvironment::systemEnvironment();
    processEnvironment.insert("QT_QPA_PLATFORM", "offscreen");
    processEnvironment.insert("QUILLMERE_DEPLOYMENT_FILE", environment.root() + "/no-deployment.ini");
    program.setProcessEnvironment(processEnvironment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start("unshare", {"--net", install + "/current/Quillmere"});
    const bool confirmed = QTest::qWaitFor([&] { return !trial.record(); }, 60000);
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(30000));
    const QString output = QString::fromUtf8(program.readAll());
    ASSERT_TRUE(confirmed) << "on trial: " << trial.record()->starts << "\n" << output.toStdString();
    EXPECT_FALSE(QFile::exists(install + "/previous"));
    EXPECT_FALSE(former.exists()) << "the former program outlived a normal start";
}

}  // namespace
