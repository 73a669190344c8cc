/*
 * Runs an X server for as long as one object lives. The constructor hands startXvfb the two
 * process helpers and exports the resulting display to the environment; the destructor ends and
 * reaps the server.
 */
#include "VirtualDisplay.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>

namespace {

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> raw;
    for (const auto& argument : argv) raw.push_back(const_cast<char*>(argument.c_str()));
    raw.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ) == 0 ? pid : -1;
}

bool ended(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

}  // namespace

VirtualDisplay::VirtualDisplay() {
    server = QuillmereTest::startXvfb({"-screen", "0", "1280x800x24", "-nolisten", "tcp"}, spawn, ended);
    // A server that missed its start limit still has a pid, so the destructor ends it although no
    // display was set.
    if (server.display.empty()) return;
    display = QString::fromStdString(server.display);
    qputenv("DISPLAY", display.toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
}

VirtualDisplay::~VirtualDisplay() {
    if (server.pid < 0) return;
    ::kill(server.pid, SIGTERM);
    // 250 waits of 20 ms allow about 5 seconds before SIGKILL.
    for (int waited = 0; waited < 250; ++waited) {
        if (ended(server.pid)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(server.pid, SIGKILL);
    ::waitpid(server.pid, nullptr, 0);
}
