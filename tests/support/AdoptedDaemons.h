#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace QuillmereTest {

// While one is held, a daemon that this process starts through a child that leaves it (without systemd, the
// installer starts the helper and ends) becomes this process's child instead of init's. endAll then ends every
// child still there, each by its id: a helper that never bound its socket, or lost it, ends with the test that
// started it.
class AdoptedDaemons {
public:
    AdoptedDaemons() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~AdoptedDaemons() {
        endAll();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    AdoptedDaemons(const AdoptedDaemons&) = delete;
    AdoptedDaemons& operator=(const AdoptedDaemons&) = delete;

    // The children of this process, running or ended and not yet reaped.
    static std::vector<pid_t> children() {
        std::vector<pid_t> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string content;
            if (!std::getline(stat, content)) continue;
            // The parent follows the state, after the command name, which is in parentheses and may hold blanks.
            const auto nameEnd = content.rfind(')');
            if (nameEnd == std::string::npos) continue;
            std::istringstream fields(content.substr(nameEnd + 2));
            char state = 0;
            pid_t parent = 0;
            if (fields >> state >> parent && parent == ::getpid()) found.push_back(std::stoi(name));
        }
        return found;
    }

    // SIGTERM to every child, SIGKILL to those still there after the limit, each reaped; the ids it ended.
    std::vector<pid_t> endAll(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const std::vector<pid_t> ended = children();
        for (pid_t pid : ended) ::kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (pid_t pid : ended) {
            while (::waitpid(pid, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return ended;
    }
};

}  // namespace QuillmereTest
