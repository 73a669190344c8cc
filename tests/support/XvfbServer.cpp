#include "XvfbServer.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace QuillmereTest {

namespace {

// Above the numbers desktops and xvfb-run take first.
constexpr int kFirstNumber = 200;
constexpr int kNumbers = 20000;
// A taken number ends its server at once; a few dozen collisions mean something else is wrong.
constexpr int kAttempts = 40;
constexpr auto kStartLimit = std::chrono::seconds(60);

// Whether the process listens on the display's socket in its own network namespace.
bool listensOn(pid_t pid, int number) {
    std::ifstream sockets("/proc/" + std::to_string(pid) + "/net/unix");
    const std::string name = " @/tmp/.X11-unix/X" + std::to_string(number);
    for (std::string line; std::getline(sockets, line);) {
        if (line.ends_with(name)) return true;
    }
    return false;
}

}  // namespace

XvfbServer startXvfb(const std::vector<std::string>& options,
                     const std::function<pid_t(const std::vector<std::string>& argv)>& spawn,
                     const std::function<bool(pid_t)>& ended) {
    // Parallel test processes begin at different numbers, so they seldom try the same one.
    const int offset = static_cast<int>(::getpid() % kNumbers);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int number = kFirstNumber + (offset + attempt) % kNumbers;
        std::vector<std::string> argv{"Xvfb", ":" + std::to_string(number)};
        argv.insert(argv.end(), options.begin(), options.end());
        const pid_t pid = spawn(argv);
        if (pid < 0) return {};
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        for (;;) {
            if (listensOn(pid, number)) return {pid, ":" + std::to_string(number)};
            if (ended(pid)) break;
            if (std::chrono::steady_clock::now() >= deadline) return {pid, ""};
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return {};
}

}  // namespace QuillmereTest
