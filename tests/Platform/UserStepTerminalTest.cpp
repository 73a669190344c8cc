// The scripts run steps as a desktop user while root's shell waits in its terminal. What the user can put in those
// steps (the program run-in-session.sh starts, a module certutil loads from the user's database) must reach no
// terminal of root's: run here as root with a real terminal, a user step that types a command into it must find
// none, and the shell that ran the script must read nothing the user typed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Os/CommandRunner.h"
#include "support/ScriptTestUser.h"
#include "support/TestAccountRemoval.h"

namespace {

namespace fs = std::filesystem;

std::string readText(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string script(const std::string& name) { return std::string(QUILLMERE_SCRIPTS_DIR) + "/" + name; }

struct TerminalRun {
    std::string output;
    int status = -1;
};

// As root's interactive shell runs it: the command in a terminal of its own (the shell's), then whatever waits in
// the terminal's input is read, as the shell would read it as its next command line. Once interruptWhen holds, the
// person presses Ctrl-C.
TerminalRun runInTerminal(const std::vector<std::string>& command,
                          const std::function<bool()>& interruptWhen = nullptr) {
    std::vector<std::string> shell{
        "/bin/bash", "-c", "\"$@\"; stty -icanon min 0 time 0; IFS= read -r typed; echo \"read[$typed]\"", "shell"};
    shell.insert(shell.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (std::string& argument : shell) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    TerminalRun run;
    if (child < 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    char buffer[4096];
    bool interrupted = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (interruptWhen && !interrupted && interruptWhen()) {
            interrupted = ::write(terminal, "\003", 1) == 1;
        }
        pollfd ready{terminal, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got <= 0) break;  // EIO: the terminal's last user closed it
        run.output.append(buffer, static_cast<size_t>(got));
    }
    ::close(terminal);
    if (::waitpid(child, &run.status, WNOHANG) != child) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &run.status, 0);
    }
    return run;
}

class UserStepTerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the scripts' user steps are run as root";
        ::chmod(QFile::encodeName(work_.path()).constData(), 0755);
        home_ = work_.filePath("home").toStdString();
        user_ = "qmtty" + std::to_string(::getpid());
        const auto added = QuillmereTest::addScriptTestUser(user_, home_);
        ASSERT_TRUE(added.added) << added.output;
        uid_ = added.uid;
        // The user's own copy of the code that tries the terminal.
        fs::copy_file(QUILLMERE_TERMINAL_PROBE_PATH, probe());
        ASSERT_TRUE(Os::CommandRunner::run({"chown", "-R", user_ + ":" + user_, home_}).succeeded());
    }

    void TearDown() override {
        if (user_.empty()) return;
        QuillmereTest::removeTestUser(user_);
        std::error_code ignored;
        fs::remove_all("/run/user/" + uid_, ignored);
    }

    Os::CommandResult asUser(const std::vector<std::string>& command) const {
        std::vector<std::string> argv{"setpriv", "--reuid=" + user_, "--regid=" + user_,  "--init-groups", "--", "env",
                                      "-i",      "HOME=" + home_,    "PATH=/usr/bin:/bin"};
        argv.insert(argv.end(), command.begin(), command.end());
        return Os::CommandRunner::run(argv);
    }

    std::string probe() const { return home_ + "/terminal-probe.so"; }

    void expectNothingReachedTheTerminal(const TerminalRun& run) const {
        const std::string noted = readText(home_ + "/terminal-probe.txt");
        EXPECT_NE(noted.find("ran\n"), std::string::npos) << "the user's code never ran\n" << run.output;
        EXPECT_EQ(noted.find("terminal"), std::string::npos) << noted;
        EXPECT_EQ(noted.find("opened /dev/tty"), std::string::npos) << noted;
        EXPECT_NE(run.output.find("read[]"), std::string::npos) << "root's shell read what the user typed:\n"
                                                                << run.output;
        EXPECT_EQ(run.output.find("TYPED-BY-THE-USER"), std::string::npos) << run.output;
        for (const char* escape : {"\033]0;", "\033[6n"}) {
            EXPECT_EQ(run.output.find(escape), std::string::npos) << "an escape sequence of the user's reached it";
        }
    }

    // The user's certutil database with the probe listed as a module, and a CA to trust.
    std::vector<std::string> trustLabCaWithTheProbe() {
        const std::string database = home_ + "/.pki/nssdb";
        EXPECT_TRUE(asUser({"mkdir", "-p", database}).succeeded());
        const auto made = asUser({"certutil", "-N", "-d", "sql:" + database, "--empty-password"});
        EXPECT_TRUE(made.succeeded()) << made.output;
        std::ofstream(database + "/pkcs11.txt", std::ios::app) << "\nlibrary=" << probe() << "\nname=Probe\n";
        const std::string ca = work_.filePath("ca.pem").toStdString();
        const auto caMade = Os::CommandRunner::run(
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
             "1", "-keyout", work_.filePath("ca.key").toStdString(), "-out", ca, "-subj", "/CN=Quillmere Lab CA"});
        EXPECT_TRUE(caMade.succeeded()) << caMade.output;
        ::chmod(ca.c_str(), 0644);
        return {script("trust-lab-ca.sh"), user_, ca};
    }
    // Tells the probe to keep its caller: "linger" or "block".
    void keepTheCaller(const std::string& how) const { std::ofstream(home_ + "/terminal-probe." + how); }
    bool usersProcessesRun() const { return Os::CommandRunner::run({"pgrep", "-u", user_}).succeeded(); }

    QTemporaryDir work_;
    std::string home_;
    std::string user_;
    std::string uid_;
};

// The program run-in-session.sh starts is the user's to change (the install's current/Quillmere).
TEST_F(UserStepTerminalTest, TheProgramRunInTheUsersSessionReachesNoTerminalOfRoots) {
    const TerminalRun run =
        runInTerminal({script("run-in-session.sh"), user_, ":0", "/usr/bin/env", "LD_PRELOAD=" + probe(), "/bin/true"});
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
    expectNothingReachedTheTerminal(run);
}

// certutil loads every module the user lists in the database's pkcs11.txt.
TEST_F(UserStepTerminalTest, AModuleTheUserListsForCertutilReachesNoTerminalOfRoots) {
    const auto command = trustLabCaWithTheProbe();
    ASSERT_FALSE(HasFailure());
    const TerminalRun run = runInTerminal(command);
    expectNothingReachedTheTerminal(run);
}

// A module that leaves a child of its own session holding the output's pipes: once each step's command ends, the
// script goes on and ends while the child still runs.
TEST_F(UserStepTerminalTest, AChildTheUsersStepLeavesBehindDoesNotKeepTheScript) {
    const auto command = trustLabCaWithTheProbe();
    ASSERT_FALSE(HasFailure());
    keepTheCaller("linger");
    const TerminalRun run = runInTerminal(command);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
    EXPECT_NE(run.output.find("browsers trust the lab CA"), std::string::npos) << run.output;
    EXPECT_TRUE(usersProcessesRun()) << "the child ended before the script: the test shows nothing";
}

// Ctrl-C while a user's step hangs: the step and the script end.
TEST_F(UserStepTerminalTest, CtrlCEndsTheUsersStepAndTheScript) {
    const auto command = trustLabCaWithTheProbe();
    ASSERT_FALSE(HasFailure());
    keepTheCaller("block");
    const TerminalRun run = runInTerminal(
        command, [&] { return readText(home_ + "/terminal-probe.txt").find("ran\n") != std::string::npos; });
    EXPECT_FALSE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << "the script ignored Ctrl-C\n"
                                                                             << run.output;
    EXPECT_EQ(run.output.find("browsers trust the lab CA"), std::string::npos) << run.output;
    // Killed, it is gone a moment later.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (usersProcessesRun() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(usersProcessesRun()) << "the user's step still runs";
}

// What printable passes on of input written in these pieces, each read before the next is written.
std::string throughPrintable(const std::vector<std::string>& pieces) {
    int input[2];
    int output[2];
    if (::pipe(input) != 0 || ::pipe(output) != 0) return "(no pipe)";
    const std::string asUser = script("as-user.sh");
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(input[0], 0);
        ::dup2(output[1], 1);
        for (const int descriptor : {input[0], input[1], output[0], output[1]}) ::close(descriptor);
        ::execl("/bin/bash", "bash", "-c", "source \"$1\"; printable", "bash", asUser.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(output[1]);
    for (const std::string& piece : pieces) {
        if (::write(input[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
        // The filter has read it once nothing waits in the pipe.
        for (int waiting = 1; ::ioctl(input[0], FIONREAD, &waiting) == 0 && waiting > 0;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ::close(input[0]);
    ::close(input[1]);
    std::string passed;
    char buffer[4096];
    for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) passed.append(buffer, got);
    ::close(output[0]);
    ::waitpid(child, nullptr, 0);
    return passed;
}

// The output filter lets no control reach root's terminal, however the user's step spells it: dropping one byte
// never joins the rest into a control, raw 8-bit controls and overlong or otherwise invalid UTF-8 go, and a
// character split between two writes passes whole or not at all. Nor does a format character (a bidirectional
// override would reorder root's line), of the filter's Unicode or a later one, a line or paragraph separator, a
// character that shows nothing (a line of them looks blank) or a noncharacter.
TEST(PrintableOutputTest, NoControlReachesRootsTerminalHoweverItIsSpelled) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string passed;
    };
    const Case cases[] = {
        {"text, tab and newline", {"plain text\tand more\n"}, "plain text\tand more\n"},
        {"escape sequences", {"\x1b]0;title\x07\x1b[6n\r\x7f"}, "]0;title[6n"},
        {"a C0 byte inside a C1 control", {"a\xc2\x01\2336n"}, "a6n"},
        {"a C0 byte inside a C1 control, across writes", {"a\xc2\x01", "\2336n"}, "a6n"},
        {"a C1 control across writes", {"a\xc2", "\2336n"}, "a6n"},
        {"C1 controls as UTF-8", {"\xc2\2336n\xc2\x85"}, "6n"},
        {"raw 8-bit C1 controls", {"x\2336n\x90y"}, "x6ny"},
        {"overlong forms of ESC and CSI", {"\xc0\x9b[6n\xe0\x82\2336n\xc1\x9b"}, "[6n6n"},
        {"surrogates and beyond U+10FFFF", {"\xed\xa0\x80\xf4\x90\x80\x80z"}, "z"},
        {"characters split across writes",
         {"caf\xc3", "\xa9 \xe2\x82", "\xac \xf0\x9f", "\x98\x80"},
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a character its step never finished", {"ok\xe2\x82"}, "ok"},
        // U+202E, U+2066, U+061C, U+200B, U+FEFF, U+00AD, U+E0001.
        {"format characters",
         {"a\xe2\x80\xae"
          "b\xe2\x81\xa6"
          "c\xd8\x9c"
          "d\xe2\x80\x8b"
          "e\xef\xbb\xbf"
          "f\xc2\xad"
          "g\xf3\xa0\x80\x81"
          "h"},
         "abcdefgh"},
        {"a right-to-left override across writes",
         {"a\xe2\x80",
          "\xae"
          "b"},
         "ab"},
        // U+2028, U+2029; the fillers U+115F, U+1160, U+3164, U+FFA0 and the blank U+2800.
        {"separators and characters that show nothing",
         {"a\xe2\x80\xa8"
          "b\xe2\x80\xa9"
          "c\xe1\x85\x9f"
          "d\xe1\x85\xa0"
          "e\xe3\x85\xa4"
          "f\xef\xbe\xa0"
          "g\xe2\xa0\x80"
          "h"},
         "abcdefgh"},
        // U+13439 and U+1343F, format characters since Unicode 15, and U+0378, assigned to nothing yet; U+13000
        // beside them is a letter.
        {"characters the filter's Unicode does not know",
         {"a\xf0\x93\x90\xb9"
          "b\xf0\x93\x90\xbf"
          "c\xcd\xb8"
          "d\xf0\x93\x80\x80"},
         "abcd\xf0\x93\x80\x80"},
        // U+FFFE, U+FFFF, U+FDD0, U+FDEF, U+1FFFE, U+10FFFF; U+FDCF and U+FDF0 beside them are letters.
        {"noncharacters",
         {"a\xef\xbf\xbe"
          "b\xef\xbf\xbf"
          "c\xef\xb7\x90"
          "d\xef\xb7\xaf"
          "e\xf0\x9f\xbf\xbe"
          "f\xf4\x8f\xbf\xbf"
          "g"
          "\xef\xb7\x8f\xef\xb7\xb0"},
         "abcdefg\xef\xb7\x8f\xef\xb7\xb0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(throughPrintable(c.pieces), c.passed);
    }
}

// Whether run-in-session.sh may still signal a process it recorded: only the one that started at the recorded time
// (not another that took its id since), and only while every user id of it is the user's.
TEST(UsersProcessTest, OnlyTheProcessRecordedAndStillTheUsersIsSignalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "run-in-session.sh runs as root";
    const auto check = [](const std::string& pid, const std::string& start, const std::string& uid) {
        return Os::CommandRunner::run({"/bin/bash", "-c", "source \"$1\"; users_process \"$2\" \"$3\" \"$4\"", "bash",
                                       script("as-user.sh"), pid, start, uid})
            .succeeded();
    };
    const auto startOf = [](pid_t pid) {
        std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int index = 3; index <= 22 && fields >> field; ++index) {
        }
        return field;
    };
    struct Started {
        pid_t pid = -1;
        ~Started() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    };
    const auto start = [](std::vector<std::string> argv) {
        std::vector<char*> pointers;
        for (std::string& argument : argv) pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execv(pointers.front(), pointers.data());
            ::_exit(127);
        }
        return pid;
    };
    const std::string nobody = "65534";
    Started users{start({"/usr/bin/setpriv", "--reuid=" + nobody, "--regid=" + nobody, "--clear-groups", "--",
                         "/usr/bin/sleep", "600"})};
    Started roots{start({"/usr/bin/sleep", "600"})};
    // Real user id the user's, effective root's: as after a set-user-ID program.
    Started mixed{start({"/usr/bin/setpriv", "--ruid=" + nobody, "--", "/usr/bin/sleep", "600"})};
    const auto ready = [&](const Started& process, const char* owner) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < limit) {
            if (readText("/proc/" + std::to_string(process.pid) + "/cmdline").starts_with("/usr/bin/sleep") &&
                readText("/proc/" + std::to_string(process.pid) + "/status").find(owner) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    ASSERT_TRUE(ready(users, ("Uid:\t" + nobody + "\t" + nobody).c_str()));
    ASSERT_TRUE(ready(roots, "Uid:\t0\t0"));
    ASSERT_TRUE(ready(mixed, ("Uid:\t" + nobody + "\t0").c_str()));
    const std::string usersStart = startOf(users.pid);
    ASSERT_FALSE(usersStart.empty());

    EXPECT_TRUE(check(std::to_string(users.pid), usersStart, nobody)) << "the user's own process";
    EXPECT_FALSE(check(std::to_string(users.pid), std::to_string(std::stoull(usersStart) + 1), nobody))
        << "another process that took the id";
    EXPECT_FALSE(check(std::to_string(roots.pid), startOf(roots.pid), nobody)) << "root's process";
    EXPECT_FALSE(check(std::to_string(mixed.pid), startOf(mixed.pid), nobody)) << "root's by its effective id";
    const pid_t ended = users.pid;
    ::kill(ended, SIGKILL);
    ::waitpid(ended, nullptr, 0);
    users.pid = -1;
    EXPECT_FALSE(check(std::to_string(ended), usersStart, nobody)) << "a process that ended";
}

}  // namespace
