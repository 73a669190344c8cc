/*
 * Builds small networks of hosts out of network namespaces by driving the ip tool, runs programs
 * inside them and clears everything away after each test. SetUp decides whether the machine can do
 * this and makes the scratch directory that the paths of each namespace are built from. Commands
 * enter a namespace through a wrapper program whose arguments inNamespace puts together, while
 * code of the test process itself enters by setns on a thread. addNamespace and start record what
 * they make, and TearDown works from those records, so a program must be dropped from its list
 * once it has been waited for.
 */
#include "NetworkNamespaceFixture.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "MachineProcesses.h"

extern char** environ;

namespace QuillmereTest {

// Only the exact text "true" counts; CI=1 or CI=TRUE is treated like an unset variable.
bool underCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

namespace {

// An empty string means namespaces can be used; otherwise the text is the reason that SetUp
// reports.
std::string whyNamespacesCannotRun() {
    if (::geteuid() != 0) return "namespace tests need root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    auto probe = Os::CommandRunner::run({"ip", "netns", "list"});
    if (!probe.succeeded()) return "ip netns does not work: " + probe.describe() + " " + probe.output;
    return {};
}

// A true result has also reaped the child, so its pid must not be waited for again: waitpid would
// then fail and the poll would run to its limit.
bool exited(pid_t pid, std::chrono::milliseconds limit) {
    return waitUntil([pid] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, limit);
}

// Whatever still runs inside (a child that escaped its group) would keep the namespace alive.
std::vector<MachineProcess> processesInNamespace(const std::string& name) {
    std::vector<MachineProcess> inside;
    std::istringstream lines(Os::CommandRunner::run({"ip", "netns", "pids", name}).output);
    // Extraction stops at the first token that is not a number, so an error text in place of pids
    // gives an empty list.
    for (long pid = 0; lines >> pid;) {
        if (auto process = machineProcess(static_cast<pid_t>(pid))) inside.push_back(*process);
    }
    return inside;
}

void removeNamespace(const std::string& name) {
    Os::CommandResult removed;
    // The second round lists the processes afresh, which catches one that was forked while the
    // first round was killing.
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (const MachineProcess& process : processesInNamespace(name)) ::kill(process.pid, SIGKILL);
        removed = Os::CommandRunner::run({"ip", "netns", "del", name});
        // A failed delete still counts as done when the name is gone, as for a namespace whose
        // creation failed.
        if (removed.succeeded() || !std::filesystem::exists("/run/netns/" + name)) return;
    }
    ADD_FAILURE() << "network namespace " << name << " stays: ip netns del " << removed.describe() << ": "
                  << removed.output << "processes inside: " << describeProcesses(processesInNamespace(name));
}

}  // namespace

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    // A look that costs time (a read of a window through AT-SPI, of a grown log tree) is followed by a pause as
    // long, and a long wait looks less often: a waiting test leaves the machine to what it waits for, which on a
    // small machine is what it would otherwise starve.
    constexpr Clock::duration kShortestPause = std::chrono::milliseconds(20);
    constexpr Clock::duration kLongestPause = std::chrono::seconds(1);
    const auto started = Clock::now();
    const auto deadline = started + limit;
    for (;;) {
        const auto asked = Clock::now();
        if (predicate()) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        // The longest of three: with a look of 300 ms, 2 s into the wait, max(20, 300, 100) gives
        // 300 ms. With quick looks 40 s in, a twentieth is 2 s, which the next line cuts to 1 s.
        const auto pause = std::max({kShortestPause, now - asked, (now - started) / 20});
        std::this_thread::sleep_for(std::min({pause, kLongestPause, deadline - now}));
    }
}

void NetworkNamespaceFixture::SetUp() {
    std::string reason = whyNamespacesCannotRun();
    if (!reason.empty()) {
        // FAIL and GTEST_SKIP both return from SetUp here. TearDown runs all the same, with
        // scratch_ still empty.
        if (underCi()) FAIL() << reason;
        GTEST_SKIP() << reason;
    }
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/quillmere-nstest-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = pattern;
}

void NetworkNamespaceFixture::TearDown() {
    // start makes each program the leader of its own process group, so the negative pid reaches
    // its children too.
    for (pid_t pid : processes_) {
        ::kill(-pid, SIGTERM);
        if (!exited(pid, std::chrono::seconds(3))) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    processes_.clear();
    // Programs go first, then namespaces, and the scratch directory last, since it holds the files
    // those programs use.
    for (const auto& name : namespaces_) removeNamespace(name);
    namespaces_.clear();
    if (!scratch_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }
}

std::string NetworkNamespaceFixture::addNamespace() {
    // Shared by all fixtures of the process: process 4321 makes qm4321n0, then qm4321n1, also
    // across tests.
    static std::atomic<int> counter{0};
    std::string name = "qm" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
    auto added = Os::CommandRunner::run({"ip", "netns", "add", name});
    EXPECT_TRUE(added.succeeded()) << "ip netns add " << name << ": " << added.describe() << " " << added.output;
    namespaces_.push_back(name);
    // The directory and the resolver file must exist before the first command in the namespace,
    // because the wrapper is given both paths even for bringing up loopback.
    std::filesystem::create_directories(wireguardDirectory(name));
    std::ofstream(resolverFile(name)) << "nameserver 127.0.0.1\n";
    ::chmod(resolverFile(name).c_str(), 0644);
    runOk(name, {"ip", "link", "set", "lo", "up"});
    return name;
}

void NetworkNamespaceFixture::connect(const std::string& namespaceA, const std::string& interfaceA,
                                      const std::string& addressA, const std::string& namespaceB,
                                      const std::string& interfaceB, const std::string& addressB) {
    // The peer end is created directly in namespaceB, so it is configured from there.
    runOk(namespaceA,
          {"ip", "link", "add", interfaceA, "type", "veth", "peer", "name", interfaceB, "netns", namespaceB});
    runOk(namespaceA, {"ip", "addr", "add", addressA, "dev", interfaceA});
    runOk(namespaceA, {"ip", "link", "set", interfaceA, "up"});
    runOk(namespaceB, {"ip", "addr", "add", addressB, "dev", interfaceB});
    runOk(namespaceB, {"ip", "link", "set", interfaceB, "up"});
}

void NetworkNamespaceFixture::runInNamespace(const std::string& name, const std::function<void()>& work) const {
    std::string error;
    // setns changes only the calling thread, so the caller keeps its network. The join lets the
    // lambda use the caller's variables by reference; an exception leaving work would end the
    // process.
    std::thread([&] {
        const int descriptor = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0 || ::setns(descriptor, CLONE_NEWNET) != 0) {
            error = std::strerror(errno);
        } else {
            work();
        }
        if (descriptor >= 0) ::close(descriptor);
    }).join();
    ASSERT_EQ(error, "");
}

void NetworkNamespaceFixture::onThisThreadIn(const std::string& name, const std::function<void()>& work) const {
    // Opened before the switch, as the way back. thread-self matters because /proc/self would name
    // the main thread's namespace.
    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    ASSERT_GE(target, 0);
    ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
    work();
    const int back = ::setns(own, CLONE_NEWNET);
    ::close(own);
    ::close(target);
    ASSERT_EQ(back, 0);
}

std::string NetworkNamespaceFixture::wireguardDirectory(const std::string& name) const {
    return scratch_ + "/" + name + "-wireguard";
}

std::string NetworkNamespaceFixture::resolverFile(const std::string& name) const {
    return scratch_ + "/" + name + "-resolv.conf";
}

std::vector<std::string> NetworkNamespaceFixture::inNamespace(const std::string& name,
                                                              const std::vector<std::string>& argv) const {
    std::vector<std::string> wrapped{
        QUILLMERE_NSEXEC_PATH, "--netns",          name, "--wireguard-dir", wireguardDirectory(name),
        "--resolver-file",     resolverFile(name), "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

Os::CommandResult NetworkNamespaceFixture::run(const std::string& name, const std::vector<std::string>& argv,
                                               std::chrono::milliseconds timeout) const {
    Os::CommandOptions options;
    options.timeout = timeout;
    return Os::CommandRunner::run(inNamespace(name, argv), options);
}

std::string NetworkNamespaceFixture::runOk(const std::string& name, const std::vector<std::string>& argv) const {
    auto result = run(name, argv);
    std::string line;
    for (const auto& arg : argv) line += arg + " ";
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the test
    // goes on after a failure.
    EXPECT_TRUE(result.succeeded()) << "in " << name << ": " << line << "-> " << result.describe() << "\n"
                                    << result.output;
    return result.output;
}

pid_t NetworkNamespaceFixture::start(const std::string& name, const std::vector<std::string>& argv,
                                     const std::string& logPath) {
    auto wrapped = inNamespace(name, argv);
    std::vector<char*> raw;
    // These pointers lead into the strings of wrapped, which must stay alive and unchanged until
    // the spawn.
    for (auto& arg : wrapped) raw.push_back(arg.data());
    raw.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order added, so stdout is already the log when stderr is made a copy
    // of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 means a new group numbered like the child's pid, which TearDown relies on; it takes
    // effect only with the flag set below.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, and takes raw[0] as a path
    // without searching PATH.
    int error = ::posix_spawn(&pid, raw[0], &actions, &attributes, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    EXPECT_EQ(error, 0) << "cannot start " << wrapped.back();
    if (error != 0) return -1;
    processes_.push_back(pid);
    return pid;
}

bool NetworkNamespaceFixture::ended(pid_t pid, int* waitStatus) {
    if (::waitpid(pid, waitStatus, WNOHANG) != pid) return false;
    // Once reaped, the pid may be given to another process, which TearDown must not signal.
    std::erase(processes_, pid);
    return true;
}

// Signals the program alone, not its group. One that outlasts the limit stays recorded, so
// TearDown still ends it, by SIGKILL if needed.
bool NetworkNamespaceFixture::stop(pid_t pid, std::chrono::milliseconds limit) {
    ::kill(pid, SIGTERM);
    bool done = exited(pid, limit);
    if (done) std::erase(processes_, pid);
    return done;
}

}  // namespace QuillmereTest
