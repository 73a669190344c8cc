#include "ProcessIsolation.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace QuillmereTest {

std::string isolateTunnelProcesses() {
    if (::geteuid() != 0) return "isolated tunnel processes need root";
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // Nothing mounted from here on reaches the machine's mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("private mounts: ") + std::strerror(errno);
    }
    std::error_code ignored;
    std::filesystem::create_directories("/run/wireguard", ignored);
    if (::mount("tmpfs", "/run/wireguard", "tmpfs", 0, "mode=0700") != 0) {
        return std::string("mount /run/wireguard: ") + std::strerror(errno);
    }
    return {};
}

}  // namespace QuillmereTest
