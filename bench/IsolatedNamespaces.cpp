/*
 * Moves the caller into fresh network and mount namespaces and makes IPv6 prefixes local to
 * loopback; both functions return an empty string on success.
 */
#include "IsolatedNamespaces.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

std::string isolateInOwnNamespaces() {
    if (::geteuid() != 0) return "needs root";
    // unshare moves only the calling thread; threads started later inherit the namespaces, earlier
    // ones stay outside.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "unshare failed";
    // Must precede the tmpfs mount, which could otherwise propagate back to the machine's own
    // mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make mounts private";
    std::filesystem::create_directories("/run/wireguard");
    if (::mount("tmpfs", "/run/wireguard", "tmpfs", 0, "mode=0700") != 0) return "cannot mount /run/wireguard";
    return {};
}

std::string answerIpv6PrefixesOnLoopback(std::initializer_list<const char*> prefixes) {
    std::vector<std::string> commands{"ip link set lo up", "sysctl -q -w net.ipv6.ip_nonlocal_bind=1"};
    for (const char* prefix : prefixes) commands.push_back(std::string("ip -6 route add local ") + prefix + " dev lo");
    // Stops at the first command that fails and returns its text as the reason.
    for (const std::string& command : commands)
        if (std::system(command.c_str()) != 0) return command;
    return {};
}
