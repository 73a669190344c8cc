// Elevation through a stand-in for pkexec, the quillmere:// desktop entry, the autostart entry and the session
// scripts/run-in-session.sh gives a program.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "IsolatedAppEnvironment.h"
#include "Os/CommandRunner.h"
#include "Platform/AutoStartManager.h"
#include "Platform/WebBrowserLauncher.h"
#include "Platform/WindowsServiceManager.h"
#include "support/NetworkNamespaceFixture.h"
#include "support/Nobody.h"
#include "support/ScriptTestUser.h"
#include "support/TestAccountRemoval.h"

namespace {

constexpr int kNotRun = 250;

// Answers like pkexec: FAKE_ELEVATOR=refuse is a dismissed prompt (126), =deny a request polkit refused and =alone one
// nobody could be asked for (127, with pkexec's words), =hang never answers, =slow is a person who takes 8 s to
// approve.
constexpr const char* kFakeElevator = R"(#!/bin/sh
case "$FAKE_ELEVATOR" in
    slow) sleep 8 ;;
    refuse) exit 126 ;;
    deny) printf 'Error executing command as another user: Not authorized\n\nThis incident has been reported.\n' >&2
        exit 127 ;;
    alone) echo "Error executing command as another user: No authentication agent found." >&2; exit 127 ;;
    hang) exec sleep 30 ;;
esac
exec "$@"
)";

struct ElevationCase {
    const char* name;
    const char* behaviour;
    long long timeoutMs;
    std::vector<std::string> arguments;
    bool expectedResult;
    int expectedExitCode;
    WindowsServiceManager::ElevatedLimit limit = WindowsServiceManager::ElevatedLimit::FromStart;
};

class DesktopIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string directory = environment.root().toStdString() + "/elevator";
        std::filesystem::create_directories(directory);
        ::chmod(environment.root().toUtf8().constData(), 0755);
        ::chmod(directory.c_str(), 0755);
        elevator = directory + "/pkexec";
        std::ofstream(elevator) << kFakeElevator;
        ::chmod(elevator.c_str(), 0755);
        environment.setEnvironment(WindowsServiceManager::kElevatorVariable, QByteArray::fromStdString(elevator));
    }

    // RunElevated as an ordinary user, in a child process: what it returned and the exit code it wrote.
    std::pair<bool, int> runElevatedUnprivileged(const ElevationCase& testCase) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("FAKE_ELEVATOR", testCase.behaviour, 1);
            if (!QuillmereTest::becomeNobody()) ::_exit(kNotRun);
            int exitCode = -7;
            const bool result = WindowsServiceManager::RunElevated("/bin/sh", testCase.arguments, &exitCode,
                                                                   testCase.timeoutMs, nullptr, testCase.limit);
            ::_exit(result ? (exitCode == -7 ? 200 : exitCode) : 100 + (exitCode == -7 ? 0 : 1));
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : kNotRun;
        if (code >= 100 && code < 102) return {false, code == 100 ? -7 : 0};
        return {true, code};
    }

    IsolatedAppEnvironment environment;
    std::string elevator;
};

TEST_F(DesktopIntegrationTest, ElevationPassesExitCodesAndRefusesOnDismissalOrTimeout) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    const ElevationCase cases[] = {
        {"exit code passed on", "", 5000, {"-c", "exit 3"}, true, 3},
        {"success", "", 5000, {"-c", "exit 0"}, true, 0},
        {"prompt dismissed", "refuse", 5000, {"-c", "exit 0"}, false, -7},
        {"no answer within the limit", "hang", 300, {"-c", "exit 0"}, false, -7},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto started = std::chrono::steady_clock::now();
        const auto [result, exitCode] = runElevatedUnprivileged(testCase);
        EXPECT_EQ(result, testCase.expectedResult);
        EXPECT_EQ(exitCode, testCase.expectedExitCode) << "the exit code was written on a refusal";
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

// pkexec asks for approval inside the run: a limit that starts once the program says it runs as root leaves the
// person the time they take, and still ends a program that hangs after that.
TEST_F(DesktopIntegrationTest, ALimitFromTheStartAsRootLeavesThePersonTheTimeTheyTakeToApprove) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    using Limit = WindowsServiceManager::ElevatedLimit;
    const std::string started = std::string("echo '") + WindowsServiceManager::kStartedAsRootLine + "'; ";
    const ElevationCase cases[] = {
        {"approved after 8 s", "slow", 5000, {"-c", started + "exit 3"}, true, 3, Limit::FromStartedAsRoot},
        {"approved after 8 s, limit from the start", "slow", 5000, {"-c", started + "exit 3"}, false, -7},
        {"hangs once started", "", 300, {"-c", started + "exec sleep 30"}, false, -7, Limit::FromStartedAsRoot},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto [result, exitCode] = runElevatedUnprivileged(testCase);
        EXPECT_EQ(result, testCase.expectedResult);
        EXPECT_EQ(exitCode, testCase.expectedExitCode);
    }
}

// pkexec runs the program as root, which its caller may then no longer signal: at the limit the run returns rather
// than wait for as long as the program takes, and the log tells how the program ended once it has.
TEST_F(DesktopIntegrationTest, AProgramRootRunsPastTheLimitIsLeftRunningAndItsEndIsLogged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to install a set-uid program";
    namespace fs = std::filesystem;
    const std::string user = "qmelev" + std::to_string(::getpid());
    const auto account = QuillmereTest::addScriptTestUser(user, environment.root().toStdString() + "/elevation-home");
    // The set-uid stand-in lies where only the case's user reaches it, for the time of the case.
    const std::string folder = environment.root().toStdString() + "/setuid-elevator";
    struct Removal {
        std::string user, folder;
        ~Removal() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
            QuillmereTest::removeTestUser(user);
        }
    } removal{user, folder};
    ASSERT_TRUE(account.added) << account.output;
    const group* userGroup = ::getgrnam(user.c_str());
    ASSERT_NE(userGroup, nullptr);
    const gid_t gid = userGroup->gr_gid;
    const auto uid = static_cast<uid_t>(std::stoul(account.uid));
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 0, gid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
    const std::string setUidElevator = folder + "/pkexec";
    fs::copy_file(QUILLMERE_SETUID_ELEVATOR_PATH, setUidElevator);
    ASSERT_EQ(::chown(setUidElevator.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(setUidElevator.c_str(), 04755), 0);
    // Root's program waits for a line on this pipe, then ends with a status of its own.
    const std::string release = folder + "/release";
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(release.c_str(), 0666), 0);
    const auto releaseRootsProgram = [&release] {
        const int pipe = ::open(release.c_str(), O_WRONLY | O_NONBLOCK);
        if (pipe < 0) return false;
        const bool written = ::write(pipe, "go\n", 3) == 3;
        ::close(pipe);
        return written;
    };

    // The user's process tells what the run returned, and whether root's program still waited then; it lives on
    // (and with it the collection of root's program) until the case has seen the end logged.
    int report[2];
    int hold[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::close(hold[1]);
        ::setenv(WindowsServiceManager::kElevatorVariable, setUidElevator.c_str(), 1);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(kNotRun);
        int exitCode = -7;
        const bool ran = WindowsServiceManager::RunElevated("/bin/sh", {"-c", "read line < " + release + "; exit 4"},
                                                            &exitCode, 300);
        // 'L': returned false with root's program still waiting; 'T': returned true; 'G': its program was gone.
        char said = ran ? 'T' : 'L';
        if (said == 'L' && !releaseRootsProgram()) said = 'G';
        if (::write(report[1], &said, 1) != 1) ::_exit(kNotRun);
        char ignored = 0;
        while (::read(hold[0], &ignored, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    pollfd answer{report[0], POLLIN, 0};
    const bool returned = ::poll(&answer, 1, 20000) == 1;
    // Still waiting for root's program: it ends, and the run with it.
    if (!returned) releaseRootsProgram();
    char said = 0;
    EXPECT_EQ(::read(report[0], &said, 1), 1);
    EXPECT_TRUE(returned) << "the run did not return while root's program went on";
    EXPECT_EQ(said, 'L') << "'T': the run said it ran to its end; 'G': root's program had ended when it returned";
    EXPECT_TRUE(QuillmereTest::waitUntil(
        [&] {
            return environment.countInLog("The elevated process left running at its limit has ended: exit code 4") == 1;
        },
        std::chrono::seconds(20)));
    ::close(hold[1]);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(environment.countInLog("Elevated process timed out after 300 ms"), 1);
    EXPECT_EQ(environment.countInLog("The elevated process runs as root and could not be ended"), 1);
}

// The caller learns which refusal it was, from pkexec's status and words, or from a pkexec that gave no answer in
// time (an agent may have asked) or could not be started.
TEST_F(DesktopIntegrationTest, ARefusedElevationSaysWhichRefusalItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    const std::string missing = environment.root().toStdString() + "/elevator/missing-pkexec";
    const struct {
        const char* behaviour;
        ElevationRefusal refusal;
        long long timeoutMs = 5000;
        // The fixture's stand-in when none.
        const char* elevatorPath = nullptr;
    } cases[] = {{"refuse", ElevationRefusal::Dismissed},
                 {"deny", ElevationRefusal::NotAuthorized},
                 {"alone", ElevationRefusal::CouldNotAsk},
                 {"hang", ElevationRefusal::TimedOut, 300},
                 {"", ElevationRefusal::ElevatorFailed, 5000, missing.c_str()},
                 {"", ElevationRefusal::None}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(static_cast<int>(testCase.refusal));
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("FAKE_ELEVATOR", testCase.behaviour, 1);
            ::setenv(WindowsServiceManager::kElevatorVariable,
                     testCase.elevatorPath ? testCase.elevatorPath : elevator.c_str(), 1);
            if (!QuillmereTest::becomeNobody()) ::_exit(kNotRun);
            int exitCode = 0;
            ElevationRefusal refusal = ElevationRefusal::None;
            WindowsServiceManager::RunElevated("/bin/sh", {"-c", "exit 0"}, &exitCode, testCase.timeoutMs, &refusal);
            ::_exit(static_cast<int>(refusal));
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(testCase.refusal));
    }
}

TEST_F(DesktopIntegrationTest, WithoutAnElevatorNothingStarts) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    environment.setEnvironment(WindowsServiceManager::kElevatorVariable, "/nonexistent/pkexec");
    const auto [result, exitCode] = runElevatedUnprivileged({"missing", "", 5000, {"-c", "exit 0"}, false, -7});
    EXPECT_FALSE(result);
    EXPECT_EQ(exitCode, -7);
}

TEST_F(DesktopIntegrationTest, TheLinkHandlerEntryIsValidAndRegisteredForTheScheme) {
    const std::string program = environment.root().toStdString() + "/Program Files/Quillmere";
    ASSERT_TRUE(WindowsServiceManager::RegisterUrlProtocol(program));
    ASSERT_TRUE(WindowsServiceManager::RegisterUrlProtocol(program));
    EXPECT_EQ(environment.countInLog("URL protocol handler registered successfully."), 2);
    const std::string entry = WindowsServiceManager::DesktopEntryPath();
    const auto validation = Os::CommandRunner::run({"desktop-file-validate", entry});
    EXPECT_TRUE(validation.succeeded()) << validation.output;
    const auto handler = Os::CommandRunner::run({"xdg-mime", "query", "default", "x-scheme-handler/quillmere"});
    EXPECT_EQ(handler.output, "quillmere.desktop\n");
    std::ifstream file(entry);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Exec=\"" + program + "\" %u\n"), std::string::npos) << text;

    EXPECT_TRUE(WindowsServiceManager::UnregisterUrlProtocol());
    EXPECT_FALSE(WindowsServiceManager::IsUrlProtocolRegistered());
    EXPECT_EQ(environment.countInLog("URL protocol handler unregistered successfully."), 1);
    EXPECT_TRUE(WindowsServiceManager::UnregisterUrlProtocol());
    EXPECT_EQ(environment.countInLog("URL protocol handler was not registered. Nothing to remove."), 1);

    // Something that cannot be removed in its place: a failure, said as one.
    std::filesystem::create_directories(entry + "/kept");
    EXPECT_FALSE(WindowsServiceManager::UnregisterUrlProtocol());
    EXPECT_EQ(environment.countInLog("Failed to unregister URL protocol handler. Error: "), 1);
    std::filesystem::remove_all(entry);
}

TEST(DesktopExecPathTest, QuotesAndEscapesOnlyWhereTheEntryFormatNeedsIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/ann/.local/share/Ombrel/Quillmere/current/Quillmere",
         "/home/ann/.local/share/Ombrel/Quillmere/current/Quillmere"},
        {"/opt/Program Files/Quillmere", "\"/opt/Program Files/Quillmere\""},
        {"/opt/100%/Quillmere", "/opt/100%%/Quillmere"},
        {"/opt/a$b/Quillmere", "\"/opt/a\\\\$b/Quillmere\""},
        {"/opt/a\\b/Quillmere", "\"/opt/a\\\\\\\\b/Quillmere\""},
        {"/opt/it's/Quillmere", "\"/opt/it's/Quillmere\""},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(WindowsServiceManager::DesktopExecPath(path), expected);
}

// The desktop's own tools open a quillmere:// link with the registered entry: xdg-open without a desktop (its
// own reading of the entry) and gio (GLib's).
TEST_F(DesktopIntegrationTest, TheDesktopsToolsHandTheLinkToTheRegisteredProgram) {
    const std::string root = environment.root().toStdString();
    const std::string program = root + "/bin/Quillmere";
    std::filesystem::create_directories(root + "/bin");
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$0.links\"\n";
    ::chmod(program.c_str(), 0755);
    ASSERT_TRUE(WindowsServiceManager::RegisterUrlProtocol(program));
    const auto validation =
        Os::CommandRunner::run({"desktop-file-validate", WindowsServiceManager::DesktopEntryPath()});
    EXPECT_TRUE(validation.succeeded()) << validation.output;

    for (const std::vector<std::string>& opener :
         {std::vector<std::string>{"/usr/bin/xdg-open"}, std::vector<std::string>{"/usr/bin/gio", "open"}}) {
        SCOPED_TRACE(opener.front());
        std::filesystem::remove(program + ".links");
        const std::string link = "quillmere://auth?code=c1&state=s1";
        // A graphical session without a desktop: xdg-open hands links to desktop entries only where there is a
        // display (which the recording program never opens).
        std::vector<std::string> argv{"/usr/bin/env",
                                      "-i",
                                      "PATH=/usr/bin:/bin",
                                      "DISPLAY=:0",
                                      "HOME=" + qEnvironmentVariable("HOME").toStdString(),
                                      "XDG_DATA_HOME=" + qEnvironmentVariable("XDG_DATA_HOME").toStdString(),
                                      "XDG_CONFIG_HOME=" + qEnvironmentVariable("XDG_CONFIG_HOME").toStdString()};
        argv.insert(argv.end(), opener.begin(), opener.end());
        argv.push_back(link);
        Os::CommandOptions options;
        options.timeout = std::chrono::seconds(30);
        const auto opened = Os::CommandRunner::run(argv, options);
        EXPECT_TRUE(opened.succeeded()) << opened.describe() << opened.output;
        // gio may return before the program it started has written.
        for (int wait = 0; wait < 100 && !std::filesystem::exists(program + ".links"); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream links(program + ".links");
        const std::string handed((std::istreambuf_iterator<char>(links)), std::istreambuf_iterator<char>());
        EXPECT_EQ(handed, link + "\n");
    }
}

QStringList* desktopLinkMessages = nullptr;
void noteDesktopLinkMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    desktopLinkMessages->append(message);
}

// The window's links and the folder of a log package open through xdg-open like the sign-in form: what the
// opened programs write goes to /dev/null, and the launcher leaves nothing registered behind it.
TEST(DesktopLinksTest, WebLinksAndFoldersOpenWithTheirProgramsOutputOffTheTerminal) {
    const QTemporaryDir tools;
    const QString opened = tools.filePath("opened");
    QFile opener(tools.filePath("xdg-open"));
    ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
    opener.write(QStringLiteral("#!/bin/sh\necho noise; echo noise >&2\n"
                                "echo \"$1 $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\" >> '%1'\n")
                     .arg(opened)
                     .toUtf8());
    opener.close();
    opener.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(tools.path()) + ":" + path);
    QStringList messages;
    desktopLinkMessages = &messages;
    const QtMessageHandler previous = qInstallMessageHandler(noteDesktopLinkMessage);
    {
        WebBrowserLauncher launcher;
        launcher.handleDesktopLinks();
        EXPECT_TRUE(QDesktopServices::openUrl(QUrl("https://quillmere.test/help")));
        EXPECT_TRUE(QDesktopServices::openUrl(QUrl::fromLocalFile(tools.path())));
    }
    qInstallMessageHandler(previous);
    qputenv("PATH", path);
    const auto lines = [&] {
        QFile file(opened);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)
                                              : QStringList();
    };
    ASSERT_TRUE(QuillmereTest::waitUntil([&] { return lines().size() == 2; }, std::chrono::seconds(20)));
    QStringList expected{"https://quillmere.test/help /dev/null /dev/null",
                         QUrl::fromLocalFile(tools.path()).toString() + " /dev/null /dev/null"};
    QStringList seen = lines();
    seen.sort();
    expected.sort();
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(DesktopIntegrationTest, AutostartEntryIsWrittenForThisProgramAndRemoved) {
    EXPECT_FALSE(AutoStartManager::isEnabled());
    ASSERT_TRUE(AutoStartManager::setEnabled(true));
    EXPECT_TRUE(AutoStartManager::isEnabled());
    const auto validation =
        Os::CommandRunner::run({"desktop-file-validate", AutoStartManager::entryPath().toStdString()});
    EXPECT_TRUE(validation.succeeded()) << validation.output;
    ASSERT_TRUE(AutoStartManager::setEnabled(false));
    EXPECT_FALSE(AutoStartManager::isEnabled());
    EXPECT_FALSE(QFile::exists(AutoStartManager::entryPath()));
    EXPECT_TRUE(AutoStartManager::setEnabled(false));
}

TEST_F(DesktopIntegrationTest, RestartIsRefusedToAnUnelevatedProcess) {
    // Unprivileged for the call only; the log file is open already.
    ASSERT_EQ(::seteuid(QuillmereTest::kNobody), 0);
    const bool restarted = WindowsServiceManager::InitiateSystemRestart("why");
    ASSERT_EQ(::seteuid(0), 0);
    EXPECT_FALSE(restarted);
    EXPECT_EQ(environment.countInLog("InitiateSystemRestart requires elevated privileges"), 1);
}

TEST_F(DesktopIntegrationTest, RestartGoesThroughTheHookOnly) {
    std::string asked;
    WindowsServiceManager::SetRestartHook([&](const std::string& message) {
        asked = message;
        return false;
    });
    EXPECT_FALSE(WindowsServiceManager::InitiateSystemRestart("why"));
    EXPECT_EQ(asked, "why");
    WindowsServiceManager::SetRestartHook({});
}

// A service on the session bus that writes down the environment it was started with.
constexpr const char* kProbeService = "org.quillmere.SessionProbe";

// A program as run-in-session.sh runs it for a user without a session: the bus it starts for the run hands the
// display on to what it starts for the program, offers no keyring (none was unlocked by a sign-in, and gnome-keyring
// would open a dialog), and it ends with the run when Ctrl-C ends it, as does the runtime folder made for the run.
TEST_F(DesktopIntegrationTest, ABusStartedForARunCarriesTheDisplayOffersNoKeyringAndEndsWithTheRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
    namespace fs = std::filesystem;
    const std::string home = environment.root().toStdString() + "/session-home";
    const std::string user = "qmsess" + std::to_string(::getpid());
    ASSERT_TRUE(Os::CommandRunner::run({"useradd", "-M", "-d", home, "-s", "/usr/sbin/nologin", user}).succeeded());
    const std::string uid = Os::CommandRunner::run({"id", "-u", user}).output.substr(0, 10);
    const std::string runtime = "/run/user/" + std::to_string(std::stoi(uid));
    struct Removal {
        std::string user, runtime;
        ~Removal() {
            QuillmereTest::removeTestUser(user);
            std::error_code ignored;
            fs::remove_all(runtime, ignored);
        }
    } removal{user, runtime};
    ASSERT_FALSE(fs::exists(runtime)) << runtime << " belongs to an earlier user";

    const std::string services = home + "/.local/share/dbus-1/services";
    fs::create_directories(services);
    std::ofstream(services + "/" + kProbeService + ".service")
        << "[D-BUS Service]\nName=" << kProbeService << "\nExec=/bin/sh -c 'env > " << home << "/activated.env'\n";
    const std::string program = home + "/program.sh";
    const std::string keyringAnswer = home + "/keyring.out";
    std::ofstream(program) << "#!/bin/sh\ndbus-send --session --print-reply --dest=org.freedesktop.secrets "
                           << "/org/freedesktop/secrets org.freedesktop.DBus.Peer.Ping >" << keyringAnswer << " 2>&1\n"
                           << "dbus-send --session --type=method_call --dest=" << kProbeService << " / "
                           << kProbeService << ".Ping\nexec sleep 600\n";
    ::chmod(program.c_str(), 0755);
    ASSERT_TRUE(Os::CommandRunner::run({"chown", "-R", user, home}).succeeded());

    // As a terminal starts it: a process group of its own, Ctrl-C not ignored.
    const std::string output = home + "/run.out";
    const pid_t run = ::fork();
    if (run == 0) {
        ::setpgid(0, 0);
        ::signal(SIGINT, SIG_DFL);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execl("/bin/bash", "bash", QUILLMERE_SCRIPTS_DIR "/run-in-session.sh", user.c_str(), ":47", program.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto readText = [](const std::string& path) {
        std::ifstream file(path);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    const std::string activated = home + "/activated.env";
    EXPECT_TRUE(QuillmereTest::waitUntil([&] { return readText(activated).find("HOME=") != std::string::npos; },
                                         std::chrono::seconds(20)))
        << readText(output);
    EXPECT_NE(readText(activated).find("\nDISPLAY=:47\n"), std::string::npos) << readText(activated);
    EXPECT_NE(readText(keyringAnswer).find("Spawn.ChildExited"), std::string::npos) << readText(keyringAnswer);
    const auto keyring = Os::CommandRunner::run({"pgrep", "-a", "-u", user, "gnome-keyring"});
    EXPECT_FALSE(keyring.succeeded()) << keyring.output;

    ::kill(-run, SIGINT);
    int status = 0;
    const bool ended =
        QuillmereTest::waitUntil([&] { return ::waitpid(run, &status, WNOHANG) == run; }, std::chrono::seconds(20));
    if (!ended) ::kill(-run, SIGKILL), ::waitpid(run, &status, 0);
    EXPECT_TRUE(ended) << readText(output);
    const auto left = Os::CommandRunner::run({"pgrep", "-a", "-u", user});
    EXPECT_FALSE(left.succeeded()) << "still running after the run:\n" << left.output;
    // The runtime folder made for the run goes with it, and the bus's notes never reached the terminal.
    EXPECT_FALSE(fs::exists(runtime));
    EXPECT_EQ(readText(output).find("Activat"), std::string::npos) << readText(output);
}

}  // namespace
