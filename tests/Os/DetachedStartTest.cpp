/*
 * Starts small system programs through Os::startDetached and judges the result from outside, by
 * what /proc tells about the new process and by the page faults this thread takes. The helpers
 * find the program by its command line, since the start returns only success and an error text,
 * not a pid. What happens in the new process happens in its own time, so the checks that depend on
 * it poll with waitFor instead of looking once. The tests cover the state the program begins in,
 * the reasons given for a refused start, and the cost of a start to this process's memory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "Os/DetachedStart.h"

namespace {

// The condition is tested before the clock, so it runs at least once, and whatever it stores for
// the caller comes from its latest run.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A file that is missing or gone by now reads as an empty string, which callers looking at
// short-lived processes count on.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process running exactly this command line, if any.
std::optional<pid_t> processWithCommandLine(const std::string& program, const std::string& argument) {
    // The kernel ends every argument in cmdline with a NUL, the last one too. The NULs are added
    // as characters because a string literal would be cut at them.
    const std::string wanted = program + '\0' + argument + '\0';
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Folders of processes have names of digits alone; this passes over entries such as "self"
        // and keeps stol from throwing below.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ended since the listing gives empty text, which never equals the wanted
        // line. A child that has not reached its exec still shows its parent's command line, so a
        // match also means the exec is done.
        if (readFile(entry.path() / "cmdline") == wanted) return static_cast<pid_t>(std::stol(name));
    }
    return std::nullopt;
}

// The value comes back with the tab that follows the colon, and is empty when the process or the
// field is missing.
std::string statusField(pid_t pid, const std::string& field) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    return {};
}

long sessionOf(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or parentheses, so parsing
    // begins after the last one. From "42 (sleep) S 1 42 42" the rest is "S 1 42 42", whose third
    // number is the session. The process must still exist.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    char state;
    long parent, group, session;
    rest >> state >> parent >> group >> session;
    return session;
}

// Counting this thread alone keeps the faults of other threads out of the measurement.
long minorFaultsOfThisThread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

}  // namespace

TEST(DetachedStartTest, TheProgramRunsInASessionOfItsOwnWithNullStreamsAndNothingElseOfThisProcess) {
    // What the program must not inherit: an open descriptor, an ignored SIGPIPE and a blocked signal.
    const int inheritable = ::open("/dev/zero", O_RDONLY);
    // Opened without O_CLOEXEC, so an exec by itself would leave it open in the program.
    ASSERT_GE(inheritable, 0);
    struct sigaction ignore {
    }, previous{};
    // An exec resets handlers to the default but keeps ignored signals ignored and blocked ones
    // blocked, so both would reach the program unless undone.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    sigset_t usr1, previousMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &previousMask);

    // The pid makes the command line unique to this run: 4321 gives "30.4321", which sleep takes
    // as a little over thirty seconds. The program therefore ends by itself even if an assertion
    // stops the test early.
    const std::string marker = "30." + std::to_string(::getpid());
    std::string error;
    const bool started = Os::startDetached({"/bin/sleep", marker}, error);
    ::close(inheritable);
    // Restored before the assertion, which leaves the test at once on failure and would pass the
    // altered signal state on to later tests.
    sigaction(SIGPIPE, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ASSERT_TRUE(started) << error;

    std::optional<pid_t> pid;
    ASSERT_TRUE(waitFor([&] { return (pid = processWithCommandLine("/bin/sleep", marker)).has_value(); }));
    // The loader holds a library open for a moment after the exec; what the program inherited stays.
    const std::string fdFolder = "/proc/" + std::to_string(*pid) + "/fd";
    std::map<std::string, std::string> descriptors;
    // Each poll starts from an empty map, so a descriptor closed since the last look does not
    // linger in it.
    const auto readDescriptors = [&] {
        descriptors.clear();
        for (const auto& entry : std::filesystem::directory_iterator(fdFolder))
            descriptors[entry.path().filename()] = std::filesystem::read_symlink(entry.path());
        return descriptors.size() == 3;
    };
    EXPECT_TRUE(waitFor(readDescriptors))
        << descriptors.size() << " descriptors, the last " << descriptors.rbegin()->second;
    EXPECT_EQ(descriptors,
              (std::map<std::string, std::string>{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
    // A session's id is the pid of the process that created it.
    EXPECT_EQ(sessionOf(*pid), *pid) << "the program is not the leader of a session of its own";
    // The mask is printed in hexadecimal, so finding nothing but zeros and blanks means that no
    // signal is blocked.
    EXPECT_EQ(statusField(*pid, "SigBlk").find_first_not_of("0\t "), std::string::npos) << "a signal stays blocked";
    // Signal n is bit n - 1 of the mask: SIGPIPE is 13, so its bit is 0x1000.
    const unsigned long ignored = std::stoul(statusField(*pid, "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & (1UL << (SIGPIPE - 1)), 0UL) << "SIGPIPE stays ignored";

    // Ended before this process, it is reaped: no zombie stays behind.
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    // A zombie keeps its /proc folder until its parent has waited for it, so the folder's
    // disappearance proves the reaping.
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists("/proc/" + std::to_string(*pid)); }))
        << "the ended program stays a zombie: " << readFile("/proc/" + std::to_string(*pid) + "/stat");
}

TEST(DetachedStartTest, WhatCannotBeStartedIsRefusedWithTheReason) {
    const struct {
        std::vector<std::string> argv;
        const char* reason;
    } cases[] = {
        {{}, "absolute path"},
        {{"sleep", "1"}, "absolute path"},
        {{"/nonexistent/quillmere-program"}, "No such file or directory"},
        {{"/tmp"}, "Permission denied"},
    };
    // A bare name is refused, not looked up in PATH. The last two reasons are the system's texts
    // for ENOENT and EACCES, the latter because a folder cannot be executed.
    for (const auto& each : cases) {
        std::string error;
        EXPECT_FALSE(Os::startDetached(each.argv, error)) << (each.argv.empty() ? "" : each.argv.front());
        EXPECT_NE(error.find(each.reason), std::string::npos) << error;
    }
}

// A fork marks every page of this process copy-on-write, so each page written after it faults once: seconds for a
// window holding a globe's buffers.
TEST(DetachedStartTest, StartingAProgramLeavesThisProcesssPagesWritableWithoutAFaultEach) {
    constexpr std::size_t kPages = 16384;
    const std::size_t pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = kPages * pageSize;
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // One fault on a huge page could serve 512 pages of 4 KiB and hide a fork from the count, so
    // huge pages are turned off for this range.
    ASSERT_NE(mapped, MAP_FAILED);
    ::madvise(mapped, size, MADV_NOHUGEPAGE);
    auto* bytes = static_cast<volatile char*>(mapped);
    const auto writeEveryPage = [&] {
        for (std::size_t at = 0; at < size; at += pageSize) bytes[at] = static_cast<char>(bytes[at] + 1);
    };
    // This first pass makes every page present and writable, so that faults in the second pass can
    // only come from what happened in between.
    writeEveryPage();

    std::string error;
    ASSERT_TRUE(Os::startDetached({"/bin/true"}, error)) << error;
    const long before = minorFaultsOfThisThread();
    writeEveryPage();
    const long faults = minorFaultsOfThisThread() - before;
    ::munmap(mapped, size);
    // The limit is 2048 of 16384 pages: room for stray faults, yet far below the one fault per
    // page that a fork would cause.
    EXPECT_LT(faults, static_cast<long>(kPages / 8))
        << "pages written after the start faulted: this process was forked";
}
