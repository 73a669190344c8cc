// The lab's scripts as a person meets them: without root they say so before anything else, a second run.sh while
// one runs changes nothing, each run of a program in a user's session ends only what it started, and a build
// configures quietly, the same helper from the same sources.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Os/CommandRunner.h"
#include "support/NetworkNamespaceFixture.h"
#include "support/ScriptTestUser.h"
#include "support/TestAccountRemoval.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kRunLimit = std::chrono::seconds(20);

std::string readText(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string script(const std::string& name) { return std::string(QUILLMERE_SCRIPTS_DIR) + "/" + name; }

// Running, not ended and waiting to be reaped (a process whose parent has gone waits for whoever adopts it).
bool running(pid_t pid) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const auto nameEnd = stat.rfind(") ");
    return nameEnd != std::string::npos && stat.compare(nameEnd + 2, 1, "Z") != 0;
}

// A folder of the test's own, removed with everything in it.
class WorkFolder {
public:
    WorkFolder() {
        char pattern[] = "/tmp/quillmere-lab-scripts-XXXXXX";
        path_ = ::mkdtemp(pattern) != nullptr ? pattern : "";
        ::chmod(path_.c_str(), 0755);
    }
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    std::string filePath(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A process as a terminal starts it: a process group of its own, Ctrl-C not ignored, its output into a file.
pid_t startAsFromATerminal(const std::vector<std::string>& command, const std::string& output) {
    std::vector<std::string> arguments = command;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::signal(SIGINT, SIG_DFL);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

// True when the process ended (and was reaped) within the limit; else it and its group are killed.
bool endsWithin(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    if (QuillmereTest::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return true;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

class LabScriptsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the lab's scripts are run as root";
        home_ = work_.filePath("home");
        user_ = "qmscr" + std::to_string(::getpid());
        const auto added = QuillmereTest::addScriptTestUser(user_, home_);
        ASSERT_TRUE(added.added) << added.output;
        uid_ = added.uid;
    }

    void TearDown() override {
        for (const pid_t started : started_) {
            ::kill(-started, SIGKILL);
            ::waitpid(started, nullptr, 0);
        }
        if (user_.empty()) return;
        QuillmereTest::removeTestUser(user_);
        std::error_code ignored;
        fs::remove_all("/run/user/" + uid_, ignored);
    }

    std::string path(const char* name) const { return work_.filePath(name); }

    Os::CommandResult asUser(const std::vector<std::string>& command) const {
        std::vector<std::string> argv{"setpriv",
                                      "--reuid=" + user_,
                                      "--regid=" + user_,
                                      "--init-groups",
                                      "--",
                                      "env",
                                      "-i",
                                      "HOME=" + home_,
                                      "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
        argv.insert(argv.end(), command.begin(), command.end());
        return Os::CommandRunner::run(argv);
    }

    pid_t start(const std::vector<std::string>& command, const std::string& output) {
        const pid_t pid = startAsFromATerminal(command, output);
        started_.push_back(pid);
        return pid;
    }

    WorkFolder work_;
    std::string home_;
    std::string user_;
    std::string uid_;
    std::vector<pid_t> started_;
};

// Before anything is installed or built: run.sh without root once built for three minutes first.
TEST_F(LabScriptsTest, WithoutRootEachScriptSaysSoFirstAndBuildsNothing) {
    for (const char* name : {"run.sh", "test.sh", "uninstall.sh"}) {
        SCOPED_TRACE(name);
        const auto result = asUser({"QUILLMERE_BUILD_DIR=" + path("build"), script(name)});
        EXPECT_FALSE(result.succeeded());
        const std::string prefix = std::string(name).substr(0, std::string(name).find('.')) + ": needs root";
        EXPECT_EQ(result.output.rfind(prefix, 0), 0u) << result.output;
        EXPECT_EQ(result.output.find('\n'), result.output.size() - 1) << "one line, nothing else:\n" << result.output;
        EXPECT_FALSE(fs::exists(path("build")));
    }
}

class SecondRunTest : public LabScriptsTest {
protected:
    // A run's record as scripts/run.sh makes it, by a process that stays until the test ends it.
    pid_t startFirstRun(const std::string& user, const std::string& display, const std::string& kind) {
        const std::string claim = "source " + script("lab-run.sh") + " && claim_lab_run " + user + " " + display + " " +
                                  kind + " && exec sleep 600";
        const pid_t first =
            start({"/usr/bin/env", "QUILLMERE_RUN_RECORD=" + record(), "/bin/bash", "-c", claim}, path("first.out"));
        // The record names the new run (an earlier run's may still be there).
        EXPECT_TRUE(QuillmereTest::waitUntil(
            [&] { return readText(record()).rfind(std::to_string(first) + " ", 0) == 0; }, kRunLimit))
            << readText(path("first.out"));
        return first;
    }

    Os::CommandResult secondRun() const {
        Os::CommandOptions options;
        // Without the check it would go on to build the lab for minutes.
        options.timeout = std::chrono::seconds(60);
        return Os::CommandRunner::run(
            {"/usr/bin/env", "SUDO_USER=" + user_, "QUILLMERE_RUN_RECORD=" + record(),
             "QUILLMERE_BUILD_DIR=" + path("build"), "QUILLMERE_SERVICE_DIR=" + path("service"),
             "QUILLMERE_DEPLOYMENT_FILE=" + path("etc/deployment.ini"), script("run.sh")},
            options);
    }

    std::string record() const { return path("run/lab-run"); }
};

TEST_F(SecondRunTest, ASecondRunSaysForWhomTheFirstRunsAndChangesNothing) {
    struct Case {
        const char* kind;
        const char* where;
    };
    for (const Case& which : {Case{"desktop", "display :5"}, Case{"virtual", "the virtual display :123"}}) {
        SCOPED_TRACE(which.kind);
        const std::string display = std::string(which.kind) == std::string("desktop") ? ":5" : ":123";
        const pid_t first = startFirstRun("alice", display, which.kind);
        const std::string recorded = readText(record());

        const auto second = secondRun();
        EXPECT_EQ(second.exitCode, 1) << second.describe() << second.output;
        EXPECT_EQ(second.output, "run: scripts/run.sh runs already, for alice on " + std::string(which.where) +
                                     " (process " + std::to_string(first) +
                                     "); nothing was changed. Quit that Quillmere first (its window, or Ctrl-C in "
                                     "its terminal).\n");
        for (const char* made : {"build", "service", "etc"}) EXPECT_FALSE(fs::exists(path(made))) << made;
        EXPECT_EQ(readText(record()), recorded) << "the first run's record stays";

        ::kill(first, SIGKILL);
        ::waitpid(first, nullptr, 0);
        std::erase(started_, first);
    }
}

// A run that was killed left its record: the next run takes it over.
TEST_F(SecondRunTest, TheRecordOfARunThatEndedBlocksNothing) {
    const std::string claim = "source " + script("lab-run.sh") + " && claim_lab_run ";
    const auto ended = Os::CommandRunner::run(
        {"/usr/bin/env", "QUILLMERE_RUN_RECORD=" + record(), "/bin/bash", "-c", claim + "alice :5 desktop"});
    ASSERT_TRUE(ended.succeeded()) << ended.output;
    ASSERT_TRUE(fs::exists(record()));
    const auto next = Os::CommandRunner::run({"/usr/bin/env", "QUILLMERE_RUN_RECORD=" + record(), "/bin/bash", "-c",
                                              claim + "bob :6 desktop && echo $$ && cat " + record()});
    ASSERT_TRUE(next.succeeded()) << next.output;
    const std::string pid = next.output.substr(0, next.output.find('\n'));
    EXPECT_EQ(next.output.substr(next.output.find('\n') + 1).rfind(pid + " ", 0), 0u) << next.output;
    EXPECT_NE(next.output.find(" bob :6 desktop\n"), std::string::npos) << next.output;
}

// A second device runs only beside a run whose service other devices reach, and for another user than the run's;
// otherwise it says what to do and makes nothing (no namespace, no helper).
TEST_F(SecondRunTest, ASecondDeviceSaysWhatItNeedsBeforeMakingAnything) {
    const auto secondDevice = [&](const std::string& serviceUrl) {
        std::ofstream(path("deployment.ini")) << "[Service]\nProduction=" << serviceUrl << "\n";
        Os::CommandOptions options;
        options.timeout = std::chrono::seconds(60);
        return Os::CommandRunner::run(
            {"/usr/bin/env", "QUILLMERE_RUN_RECORD=" + record(), "QUILLMERE_DEPLOYMENT_FILE=" + path("deployment.ini"),
             script("run-second-device.sh"), user_},
            options);
    };
    const auto expectRefused = [&](const Os::CommandResult& result, const std::string& said) {
        EXPECT_EQ(result.exitCode, 1) << result.describe() << result.output;
        EXPECT_EQ(result.output.rfind(said, 0), 0u) << result.output;
        EXPECT_EQ(Os::CommandRunner::run({"ip", "netns", "list"}).output.find("quillmere-" + user_), std::string::npos);
    };
    expectRefused(secondDevice("https://192.0.2.7:8443"),
                  "run: no scripts/run.sh runs; start it first (in a terminal of its own), then this.\n");

    const pid_t first = startFirstRun("alice", ":5", "desktop");
    expectRefused(secondDevice("https://127.0.0.1:8443"),
                  "run: the web service is on 127.0.0.1, which another device cannot reach. Quit scripts/run.sh and "
                  "start it again with an address of this machine, e.g. sudo QUILLMERE_SERVICE_HOST=");
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    std::erase(started_, first);

    startFirstRun(user_, ":5", "desktop");
    expectRefused(secondDevice("https://192.0.2.7:8443"),
                  "run: scripts/run.sh runs Quillmere for " + user_ + " already; name another user.\n");
}

// Stand-ins for what a second device runs beside the script: the install, the installed helper (a socket, then
// waiting to be ended) and the program. Run as the user's session runs it, the program leaves, given HOLD, a process
// of the user's with the groups its session gave it, as a browser it opened would stay; that process keeps the
// device's namespace as it outlived a connected client's last process. Given UNTIL, the program runs until that
// file is there.
constexpr const char* kStandInHelper = R"py(#!/usr/bin/python3
import os, signal, socket, sys
named = dict(zip(sys.argv[1::2], sys.argv[2::2]))
listener = socket.socket(socket.AF_UNIX)
listener.bind(named["--socket"] + ".new")
os.rename(named["--socket"] + ".new", named["--socket"])
listener.listen()
signal.pause()
)py";
constexpr const char* kStandInProgram = R"sh(#!/bin/sh
if [ -n "$HOLD" ]; then
    setpriv --reuid="$1" --regid="$(id -g "$1")" --init-groups -- setsid sleep 600 </dev/null >/dev/null 2>&1 &
    echo $! > "$HOLD"
fi
if [ -n "$UNTIL" ]; then
    while [ ! -e "$UNTIL" ]; do sleep 0.1; done
fi
)sh";

// The second device's script with stand-ins for the install, the helper and the program, beside a first run.
class SecondDeviceTest : public SecondRunTest {
protected:
    void SetUp() override {
        SecondRunTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string scripts = path("scripts");
        fs::create_directories(scripts);
        for (const char* name : {"run-second-device.sh", "lab-run.sh", "as-user.sh"})
            fs::copy_file(script(name), scripts + "/" + name);
        executable(scripts + "/install-for-user.sh", "#!/bin/sh\n");
        executable(scripts + "/run-in-session.sh", kStandInProgram);
        fs::create_directories(path("opt"));
        executable(path("opt/QuillmereHelper"), kStandInHelper);
        std::ofstream(path("deployment.ini")) << "[Service]\nProduction=https://192.0.2.7:8443\n";
        startFirstRun("alice", ":5", "desktop");
    }

    struct Device {
        std::string user;
        std::string hold;
        std::string until;
        std::string helperDirectory;
    };

    std::vector<std::string> secondDeviceCommand(const Device& device) const {
        return {"/usr/bin/env",
                "QUILLMERE_RUN_RECORD=" + record(),
                "QUILLMERE_DEPLOYMENT_FILE=" + path("deployment.ini"),
                "QUILLMERE_HELPER_INSTALL_DIR=" + device.helperDirectory,
                "HOLD=" + device.hold,
                "UNTIL=" + device.until,
                path("scripts") + "/run-second-device.sh",
                device.user};
    }

    Os::CommandResult secondDevice(const std::string& hold = {}) const {
        Os::CommandOptions options;
        options.timeout = std::chrono::seconds(60);
        return Os::CommandRunner::run(secondDeviceCommand({user_, hold, {}, path("opt")}), options);
    }

private:
    static void executable(const std::string& file, const std::string& text) {
        std::ofstream(file) << text;
        ::chmod(file.c_str(), 0755);
    }
};

// What a process with these credentials (setpriv's options) finds of a device: whether its helper answers PING
// and whether its log folder can be listed.
std::string reachOf(const std::vector<std::string>& credentials, const std::string& device) {
    constexpr const char* kPing = R"py(
import socket, struct, sys
ping = "PING".encode("utf-16-le")
try:
    client = socket.socket(socket.AF_UNIX)
    client.settimeout(10)
    client.connect(sys.argv[1])
    client.sendall(struct.pack("<I", len(ping)) + ping)
    header = client.recv(4)
    print("helper answers" if len(header) == 4 else "helper closed")
except OSError as error:
    print("helper refused:", error.strerror)
)py";
    std::vector<std::string> command{"setpriv"};
    command.insert(command.end(), credentials.begin(), credentials.end());
    command.insert(command.end(), {"--", "/bin/sh", "-c",
                                   "python3 -c \"$1\" \"$2\"/socket/helper.sock; ls \"$2\"/log >/dev/null 2>&1 && "
                                   "echo logs listed || echo logs refused",
                                   "sh", kPing, device});
    return Os::CommandRunner::run(command).output;
}

// setpriv's options for the credentials the process has now: its user, group and every supplementary group.
std::vector<std::string> credentialsOf(pid_t pid) {
    std::istringstream lines(readText("/proc/" + std::to_string(pid) + "/status"));
    std::string uid, gid, groups;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name == "Uid:") fields >> uid;
        if (name == "Gid:") fields >> gid;
        if (name == "Groups:") {
            for (std::string group; fields >> group;) groups += (groups.empty() ? "" : ",") + group;
        }
    }
    if (uid.empty()) return {};
    return {"--reuid=" + uid, "--regid=" + gid, groups.empty() ? "--clear-groups" : "--groups=" + groups};
}

// A process left from one user's device (a browser the program opened, with the groups the session gave it)
// reaches nothing of the next user's device: its helper, which answers root and that device's user alone, and its
// log folder, which that user may read.
TEST_F(SecondDeviceTest, AProcessLeftFromOneUsersDeviceReachesNothingOfTheNextUsersDevice) {
    const std::string nextUser = "qmscn" + std::to_string(::getpid());
    const auto added = QuillmereTest::addScriptTestUser(nextUser, path("next-home"));
    ASSERT_TRUE(added.added) << added.output;
    struct RemovedAtEnd {
        std::string user;
        ~RemovedAtEnd() { QuillmereTest::removeTestUser(user); }
    } removeNextUser{nextUser};
    fs::create_directories(path("helper"));
    fs::create_symlink(QUILLMERE_HELPER_PATH, path("helper/QuillmereHelper"));

    const auto first = secondDevice(path("holder"));
    ASSERT_TRUE(first.succeeded()) << first.describe() << first.output;
    const pid_t holder = std::stoi("0" + readText(path("holder")));
    ASSERT_GT(holder, 0) << "the program left nothing running";
    const auto left = credentialsOf(holder);
    ASSERT_FALSE(left.empty()) << "the left process is gone";
    EXPECT_FALSE(fs::exists("/run/quillmere-device-" + user_)) << "the first device's folders stay";

    const std::string device = "/run/quillmere-device-" + nextUser;
    const pid_t next = start(secondDeviceCommand({nextUser, {}, path("next-ends"), path("helper")}), path("next.out"));
    const std::vector<std::string> nextUsersOwn{"--reuid=" + nextUser, "--regid=" + nextUser, "--init-groups"};
    EXPECT_TRUE(QuillmereTest::waitUntil([&] { return reachOf(nextUsersOwn, device).starts_with("helper answers"); },
                                         kRunLimit))
        << reachOf(nextUsersOwn, device) << readText(path("next.out"));
    EXPECT_EQ(reachOf(nextUsersOwn, device), "helper answers\nlogs listed\n") << "the device's own user";
    const std::string reached = reachOf(left, device);
    EXPECT_EQ(reached.find("helper answers"), std::string::npos) << reached;
    EXPECT_NE(reached.find("logs refused"), std::string::npos) << reached;

    std::ofstream(path("next-ends"));
    EXPECT_TRUE(endsWithin(next, kRunLimit)) << readText(path("next.out"));
    std::erase(started_, next);
    ::kill(holder, SIGKILL);
    EXPECT_FALSE(fs::exists(device)) << "the next device's folders stay";
}

// A device's namespace can outlive its last process (by two minutes after a connected client ended); its link goes
// with the device all the same, so that the device can start again at once.
TEST_F(SecondDeviceTest, AnEndedDevicesLinkGoesWithItWhileItsNamespaceLivesOn) {
    const std::string link = "qmd" + uid_;
    const auto ran = secondDevice(path("holder"));
    const pid_t holder = std::stoi("0" + readText(path("holder")));
    const bool linkStayed = Os::CommandRunner::run({"ip", "link", "show", link}).succeeded();
    const auto again = linkStayed ? Os::CommandResult{} : secondDevice();
    if (holder > 0) {
        ::kill(holder, SIGKILL);
        EXPECT_TRUE(QuillmereTest::waitUntil([&] { return !running(holder); }, kRunLimit)) << "the holder stays";
    }
    if (linkStayed) Os::CommandRunner::run({"ip", "link", "delete", link});

    ASSERT_TRUE(ran.succeeded()) << ran.describe() << ran.output;
    ASSERT_GT(holder, 0) << "nothing held the device's namespace";
    EXPECT_FALSE(linkStayed) << "the link stayed with the ended device's namespace";
    EXPECT_TRUE(again.succeeded()) << again.describe() << again.output;
    EXPECT_EQ(again.output.find("still going away"), std::string::npos) << again.output;
}

// A second device started again just after one ended finds that one's link still going away: it waits for it a
// bounded time and, should it stay, says what is there and what to do, having made nothing.
TEST_F(SecondRunTest, ASecondDeviceWaitsForTheLinkOfOneThatEndedAndSaysWhenItStays) {
    const pid_t first = startFirstRun("alice", ":5", "desktop");
    std::ofstream(path("deployment.ini")) << "[Service]\nProduction=https://192.0.2.7:8443\n";
    const std::string link = "qmd" + uid_;
    // What an ended device's link looks like to the next one: a link of its name in this namespace.
    ASSERT_TRUE(
        Os::CommandRunner::run({"ip", "link", "add", link, "type", "veth", "peer", "name", link + "x"}).succeeded());
    Os::CommandOptions options;
    options.timeout = std::chrono::seconds(60);
    const auto result = Os::CommandRunner::run(
        {"/usr/bin/env", "QUILLMERE_RUN_RECORD=" + record(), "QUILLMERE_DEPLOYMENT_FILE=" + path("deployment.ini"),
         "QUILLMERE_OLD_LINK_WAIT_SECONDS=1", script("run-second-device.sh"), user_},
        options);
    Os::CommandRunner::run({"ip", "link", "delete", link});

    EXPECT_EQ(result.exitCode, 1) << result.describe() << result.output;
    EXPECT_EQ(result.output, "run: the link " + link + " of a second device for " + user_ +
                                 " that ended is still going away; waiting up to 1s for it.\nrun: the link " + link +
                                 " is still there after 1s: a process of the earlier second device still runs, or "
                                 "something else made it. Remove it (ip link delete " +
                                 link + "), then run this again.\n");
    EXPECT_EQ(Os::CommandRunner::run({"ip", "netns", "list"}).output.find("quillmere-" + user_), std::string::npos);
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    std::erase(started_, first);
}

// Two runs of the same install for one user, as two run.sh once made: each ends only what it started.
class RunInSessionTest : public LabScriptsTest {
protected:
    void SetUp() override {
        LabScriptsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        root_ = home_ + "/.local/share/Ombrel/Quillmere";
        fs::create_directories(root_ + "/current");
        // Programs whose command line starts with the install's paths, as the real ones do.
        fs::copy_file("/usr/bin/sleep", program());
        fs::copy_file("/usr/bin/sleep", updater());
        fs::copy_file("/usr/bin/setsid", root_ + "/current/Quillmere-updating");
        ASSERT_TRUE(Os::CommandRunner::run({"chown", "-R", user_ + ":" + user_, home_}).succeeded());
    }

    std::string program() const { return root_ + "/current/Quillmere"; }
    std::string updater() const { return root_ + "/Update"; }

    pid_t startRun(const std::vector<std::string>& programAndArguments, const std::string& output) {
        std::vector<std::string> command{"/bin/bash", script("run-in-session.sh"), user_, ":47"};
        command.insert(command.end(), programAndArguments.begin(), programAndArguments.end());
        return start(command, output);
    }

    // The user's newest process running PATH (the test may look by path: it started them all).
    std::string newest(const std::string& path) const {
        std::string found = Os::CommandRunner::run({"pgrep", "-n", "-u", user_, "-f", "^" + path + " "}).output;
        found.erase(found.find_last_not_of('\n') + 1);
        return found;
    }

    std::string root_;
};

// The second program hands over to the first and ends (a second Quillmere does): the second run ends with it, and
// Ctrl-C there would have ended the first run's program.
TEST_F(RunInSessionTest, ASecondRunWhoseProgramEndsEndsWithItAndLeavesTheFirstRunning) {
    const pid_t first = startRun({program(), "600"}, path("first.out"));
    ASSERT_TRUE(QuillmereTest::waitUntil([&] { return !newest(program()).empty(); }, kRunLimit))
        << readText(path("first.out"));
    const std::string firstProgram = newest(program());

    const pid_t second = startRun({program(), "0"}, path("second.out"));
    EXPECT_TRUE(endsWithin(second, kRunLimit)) << "the second run waits for the first run's program\n"
                                               << readText(path("second.out"));
    std::erase(started_, second);
    EXPECT_EQ(newest(program()), firstProgram) << "the first run's program was ended";
    EXPECT_TRUE(running(first));

    ::kill(-first, SIGINT);
    EXPECT_TRUE(endsWithin(first, kRunLimit)) << readText(path("first.out"));
    std::erase(started_, first);
    EXPECT_EQ(newest(program()), "");
}

// The program ends for an update: its updater, in a session of its own, keeps the run's output. Ctrl-C ends that
// version, not the same program that another run started later.
TEST_F(RunInSessionTest, CtrlCEndsTheVersionThisRunsUpdaterStartedAndNoOther) {
    // setsid from a session leader starts the updater in a new session and ends, as the program does for an update.
    const pid_t run = startRun({root_ + "/current/Quillmere-updating", updater(), "600"}, path("run.out"));
    ASSERT_TRUE(QuillmereTest::waitUntil([&] { return !newest(updater()).empty(); }, kRunLimit))
        << readText(path("run.out"));
    const std::string thisRunsVersion = newest(updater());
    // Another run's version of the same install, started later.
    const pid_t other =
        start({"/usr/bin/setpriv", "--reuid=" + user_, "--regid=" + user_, "--init-groups", "--", updater(), "600"},
              path("other.out"));
    ASSERT_TRUE(QuillmereTest::waitUntil([&] { return newest(updater()) != thisRunsVersion; }, kRunLimit));
    EXPECT_TRUE(running(run)) << "the run ended with its first version\n" << readText(path("run.out"));

    ::kill(-run, SIGINT);
    EXPECT_TRUE(endsWithin(run, kRunLimit)) << readText(path("run.out"));
    std::erase(started_, run);
    EXPECT_FALSE(running(std::stoi(thisRunsVersion))) << "this run's version still runs";
    EXPECT_TRUE(running(other)) << "another run's version was ended";
}

// A crash of the program ends the run with its status and one line that says so and where the log is, without
// bash's note of the step that ended (the source of the function that ran it).
TEST_F(RunInSessionTest, ACrashEndsTheRunWithOneLineNamingTheLog) {
    const pid_t run = startRun({"/bin/sh", "-c", "kill -SEGV $$"}, path("run.out"));
    int status = 0;
    ASSERT_TRUE(QuillmereTest::waitUntil([&] { return ::waitpid(run, &status, WNOHANG) == run; }, kRunLimit))
        << readText(path("run.out"));
    std::erase(started_, run);
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGSEGV);
    EXPECT_EQ(readText(path("run.out")), "run: the program crashed (SIGSEGV); its log, with the backtrace, is in " +
                                             home_ + "/.local/share/Ombrel/Quillmere/logs.\n");
}

// A build configures quietly: its output goes to the build folder's configure.log, shown only when configuring
// fails; nothing is looked for that the build does not use; and the helper built from the same sources is the
// same helper whenever it is configured (the lab installs and restarts it only when it changed).
TEST(BuildScriptTest, ConfiguresQuietlyIntoALogAndTheHelperIsTheSameWheneverConfigured) {
    const WorkFolder work;
    const std::string build = work.filePath("build");
    Os::CommandOptions options;
    options.timeout = std::chrono::minutes(5);
    // A configure time far from the one of the build under test.
    const auto built = Os::CommandRunner::run({"/usr/bin/env", "QUILLMERE_BUILD_DIR=" + build, "SOURCE_DATE_EPOCH=0",
                                               script("build.sh"), "quillmere_product_version_note"},
                                              options);
    ASSERT_TRUE(built.succeeded()) << built.describe() << built.output;
    EXPECT_EQ(built.output.find("-- "), std::string::npos) << built.output;
    const std::string log = readText(build + "/configure.log");
    EXPECT_NE(log.find("Build files have been written to"), std::string::npos) << log;
    // Qt's Gui asks for XKB, which nothing here uses: found or not, it is not looked for.
    EXPECT_EQ(log.find("XKB"), std::string::npos) << log;
    // The version line alone: the commit beside it moves with every commit since the tested build was configured.
    const auto helperVersion = [](const std::string& buildFolder) {
        const std::string header = readText(buildFolder + "/src/Helper/generated/Helper/HelperVersion.h");
        const auto start = header.find("kHelperVersion");
        return start == std::string::npos ? std::string() : header.substr(start, header.find('\n', start) - start);
    };
    EXPECT_FALSE(helperVersion(build).empty());
    EXPECT_EQ(helperVersion(build), helperVersion(QUILLMERE_TESTED_BUILD_DIR));

    // A build folder of another source tree: configuring fails, and says why.
    const std::string other = work.filePath("other");
    fs::create_directories(other);
    std::ofstream(other + "/CMakeCache.txt") << "CMAKE_HOME_DIRECTORY:INTERNAL=/nowhere\n";
    const auto failed =
        Os::CommandRunner::run({"/usr/bin/env", "QUILLMERE_BUILD_DIR=" + other, script("build.sh")}, options);
    EXPECT_FALSE(failed.succeeded());
    EXPECT_NE(failed.output.find("CMake Error"), std::string::npos) << failed.output;
    EXPECT_NE(failed.output.find("build: configuring " + other + " failed (output above, and in " + other +
                                 "/configure.log)"),
              std::string::npos)
        << failed.output;
}

}  // namespace
