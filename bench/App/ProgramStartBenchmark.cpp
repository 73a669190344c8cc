// Quillmere's start on a virtual display with a tray host against a real helper, inside a network and mount
// namespace of this process's own: start to the first painted window, start to the first helper command,
// start to helper initialisation done (which includes the helper's fixed 1.5 s settle pause), the program's
// idle resident memory afterwards, and its CPU use over 30 s with the window shown and nothing changing. The
// reference is the same executable running an internal command that ends at once (process start, Qt and
// the logger), so the ratios tell what the application core adds. Needs root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/HelperServiceLocations.h"
#include "Platform/WindowsServiceManager.h"
#include "ProcessIsolation.h"
#include "XvfbServer.h"

// Each child gets this process's environment, so the setenv calls in setUp and prepareHome are
// what hand it its home, helper locations and display; they have to come before the spawn they are
// meant for.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string root;
std::string display;
// Long-lived children in start order, for tearDown to end and reap. An entry can be -1 when its
// spawn failed.
std::vector<pid_t> services;

// Starts a program found through PATH, with both output streams appended to one file, and returns
// without waiting. The caller owns the pid and has to reap it; -1 means the start failed.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output) {
    std::vector<char*> raw;
    for (const auto& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so stderr is duplicated from stdout after
    // that already points at the file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawnp reports failure through its return value, and the pid is unspecified then,
    // hence the reset to -1.
    if (::posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Joins the files of the log directory in no particular order, which is enough for a substring
// search. A directory that does not exist yet only sets the error code and gives empty text, so
// polling can begin before the program has created it.
std::string readLogs(const std::string& home) {
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(home + "/.local/share/Ombrel/Quillmere/logs", error)) {
        std::ifstream file(entry.path());
        text.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return text;
}

long residentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The prefix is 6 characters long; stol skips the blanks after it and stops before the
        // unit, so "VmRSS:   51200 kB" gives 51200.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Rereads the logs about every 2 ms until the text appears, so a measured moment includes the
// polling and reading delay. Once the limit has passed it returns false without reading. It relies
// on a fresh home per run: an old log would match at once.
bool waitFor(const std::string& home, const char* text, Clock::time_point limit) {
    while (Clock::now() < limit) {
        if (readLogs(home).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Builds a new home for one run and points this process's environment at it, so the next spawned
// program starts with no logs or state of an earlier run.
std::string prepareHome(int run) {
    const std::string home = root + "/home" + std::to_string(run);
    fs::create_directories(home + "/.config/Ombrel");
    fs::create_directories(home + "/run");
    ::chmod((home + "/run").c_str(), 0700);
    // The temporary stream closes at the end of the statement, so the settings are on disk before
    // the program starts.
    std::ofstream(home + "/.config/Ombrel/Quillmere.conf") << "[General]\npreventSleep=false\n";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    return home;
}

bool setUp() {
    // Isolation comes first so that the children started below inherit the namespaces.
    if (const std::string why = QuillmereTest::isolateTunnelProcesses(); !why.empty()) {
        std::cerr << "cannot isolate: " << why << "\n";
        return false;
    }
    char pattern[] = "/tmp/quillmere-startbench-XXXXXX";
    root = ::mkdtemp(pattern);
    ::chmod(root.c_str(), 0755);
    HelperServiceLocations locations;
    locations.installDirectory = root + "/opt";
    locations.systemdUnitDirectory = root + "/systemd";
    locations.stateDirectory = root + "/state";
    locations.socketPath = root + "/helper.sock";
    locations.logDirectory = root + "/log";
    locations.polkitActionDirectory = root + "/polkit-actions";
    ::setenv(HelperServiceLocations::kInstallDirectoryVariable, locations.installDirectory.c_str(), 1);
    ::setenv(HelperServiceLocations::kSystemdUnitDirectoryVariable, locations.systemdUnitDirectory.c_str(), 1);
    ::setenv(HelperServiceLocations::kStateDirectoryVariable, locations.stateDirectory.c_str(), 1);
    ::setenv(HelperServiceLocations::kSocketPathVariable, locations.socketPath.c_str(), 1);
    ::setenv(HelperServiceLocations::kLogDirectoryVariable, locations.logDirectory.c_str(), 1);
    ::setenv(HelperServiceLocations::kPolkitActionDirectoryVariable, locations.polkitActionDirectory.c_str(), 1);
    fs::create_directories(locations.stateDirectory);
    services.push_back(spawn({QUILLMERE_HELPER_PATH, "--socket", locations.socketPath, "--log-dir",
                              locations.logDirectory, "--state-dir", locations.stateDirectory},
                             root + "/helper.out"));
    // Waits up to 200 x 10 ms, about 2 s, for the helper's socket, since the install below counts
    // on a running helper.
    for (int attempt = 0; attempt < 200 && !fs::exists(locations.socketPath); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The helper already answers, so the install starts no second copy.
    if (!WindowsServiceManager::InstallService(QUILLMERE_HELPER_PATH)) return false;
    // The second callback tells whether the display server has ended: with WNOHANG, waitpid
    // returns 0 while it still runs.
    const auto server = QuillmereTest::startXvfb(
        {"-nolisten", "tcp"}, [](const std::vector<std::string>& argv) { return spawn(argv, root + "/xvfb.out"); },
        [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
    // Recorded before the display is checked, so tearDown also ends the server when setUp returns
    // false.
    services.push_back(server.pid);
    display = server.display;
    if (display.empty()) return false;
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("QT_QPA_PLATFORM");
    services.push_back(spawn({"trayer", "--edge", "bottom", "--align", "right"}, root + "/trayer.out"));
    return true;
}

void tearDown() {
    // All are signalled before any is waited for, so their shutdowns overlap.
    for (pid_t pid : services) {
        // A pid of -1 would make kill address every process it may signal.
        if (pid > 0) ::kill(pid, SIGTERM);
    }
    for (pid_t pid : services) {
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

// Shared by the benchmarks and never reset, so no two iterations get the same home.
int runs = 0;

void BM_ReferenceInternalCommand(benchmark::State& state) {
    for (auto _ : state) {
        const std::string home = prepareHome(runs++);
        const auto started = Clock::now();
        const pid_t pid = spawn({QUILLMERE_PROGRAM_PATH, "--veloapp-obsolete", "1"}, home + "/out");
        ::waitpid(pid, nullptr, 0);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    }
}
// Manual time counts only what SetIterationTime is given, which leaves out preparing the home.
BENCHMARK(BM_ReferenceInternalCommand)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_StartToHelperInitialised(benchmark::State& state) {
    double firstCommandMs = 0;
    double initialisedMs = 0;
    double residentKibTotal = 0;
    for (auto _ : state) {
        const std::string home = prepareHome(runs++);
        const auto started = Clock::now();
        const pid_t pid = spawn({QUILLMERE_PROGRAM_PATH}, home + "/out");
        // One deadline for both waits: if the first command takes 12 s, 18 s remain for the
        // initialisation.
        const auto limit = started + std::chrono::seconds(30);
        // SkipWithError does not leave the loop body, so the program is still killed and reaped
        // below.
        if (!waitFor(home, "Sending message:", limit)) state.SkipWithError("no helper command");
        const auto firstCommand = Clock::now();
        if (!waitFor(home, "Helper initialization successful", limit)) state.SkipWithError("no initialisation");
        const auto initialised = Clock::now();
        // Lets memory settle before it is read; both time points are already taken, so the pause
        // is not counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        residentKibTotal += static_cast<double>(residentKib(pid));
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        firstCommandMs += std::chrono::duration<double, std::milli>(firstCommand - started).count();
        initialisedMs += std::chrono::duration<double, std::milli>(initialised - started).count();
        state.SetIterationTime(std::chrono::duration<double>(initialised - started).count());
    }
    // The counters are plain sums until divided here, giving the mean per iteration.
    const double iterations = static_cast<double>(state.iterations());
    state.counters["first_command_ms"] = firstCommandMs / iterations;
    state.counters["initialised_ms"] = initialisedMs / iterations;
    state.counters["idle_rss_kib"] = residentKibTotal / iterations;
}
BENCHMARK(BM_StartToHelperInitialised)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_StartToFirstPaintedWindow(benchmark::State& state) {
    for (auto _ : state) {
        const std::string home = prepareHome(runs++);
        const auto started = Clock::now();
        const pid_t pid = spawn({QUILLMERE_PROGRAM_PATH}, home + "/out");
        if (!waitFor(home, "UIController: Main window first painted", started + std::chrono::seconds(30)))
            state.SkipWithError("no painted window");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}
BENCHMARK(BM_StartToFirstPaintedWindow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// User and system time of a process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    // Counting starts at 3 because the pid and the name were cut off. Fields 14 and 15 are user
    // and system time in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15) ticks += std::stol(field);
        if (index == 15) break;
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The share of one core the program takes while its window is shown and nothing changes.
void BM_IdleCpuWithWindowShown(benchmark::State& state) {
    constexpr auto kIdle = std::chrono::seconds(30);
    double percent = 0;
    for (auto _ : state) {
        const std::string home = prepareHome(runs++);
        const pid_t pid = spawn({QUILLMERE_PROGRAM_PATH}, home + "/out");
        if (!waitFor(home, "Helper initialization successful", Clock::now() + std::chrono::seconds(30)))
            state.SkipWithError("no initialisation");
        // Keeps the tail of the start-up work out of the first reading.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double before = cpuSeconds(pid);
        const auto started = Clock::now();
        std::this_thread::sleep_for(kIdle);
        // The measured time is the divisor because a sleep may overrun. For example, 0.3 s of
        // processor time over 30 s is 1 percent; several busy threads could exceed 100.
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();
        percent += 100.0 * (cpuSeconds(pid) - before) / wall;
        state.SetIterationTime(wall);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    state.counters["idle_cpu_percent_of_core"] = percent / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IdleCpuWithWindowShown)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!setUp()) {
        // setUp can fail with children already running, so they are cleaned up on this path too.
        tearDown();
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tearDown();
    return 0;
}
