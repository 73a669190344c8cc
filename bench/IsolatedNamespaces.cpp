#include "IsolatedNamespaces.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

std::string isolateInOwnNamespaces() {
    if (::geteuid() != 0) return "needs root";
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "unshare failed";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make mounts private";
    std::filesystem::create_directories("/run/wireguard");
    if (::mount("tmpfs", "/run/wireguard", "tmpfs", 0, "mode=0700") != 0) return "cannot mount /run/wireguard";
    return {};
}
