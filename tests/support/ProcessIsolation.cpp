#include "ProcessIsolation.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace QuillmereTest {

namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// A resolver file of the process's own over the machine's (or over the file a link there names): a helper's tunnel
// DNS in this process changes only it. Its temporary name goes at once; the bind keeps it while the process lives.
std::string bindPrivateResolverFile() {
    char resolverPath[PATH_MAX];
    if (::realpath("/etc/resolv.conf", resolverPath) == nullptr) return systemError("find /etc/resolv.conf");
    char privateFile[] = "/tmp/quillmere-resolv-XXXXXX";
    const int descriptor = ::mkostemp(privateFile, O_CLOEXEC);
    if (descriptor < 0) return systemError("private resolver file");
    constexpr std::string_view kContent = "nameserver 127.0.0.1\n";
    const bool written = ::fchmod(descriptor, 0644) == 0 &&
                         ::write(descriptor, kContent.data(), kContent.size()) == static_cast<ssize_t>(kContent.size());
    ::close(descriptor);
    const bool bound = written && ::mount(privateFile, resolverPath, nullptr, MS_BIND, nullptr) == 0;
    const std::string failure = bound ? std::string() : systemError("bind a private resolver file");
    ::unlink(privateFile);
    if (!failure.empty()) return failure;
    if (::setenv("QUILLMERE_RESOLV_CONF", resolverPath, 1) != 0) return systemError("setenv");
    return {};
}

}  // namespace

std::string isolateTunnelProcesses() {
    if (::geteuid() != 0) return "isolated tunnel processes need root";
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return systemError("unshare");
    // Nothing mounted from here on reaches the machine's mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return systemError("private mounts");
    std::error_code ignored;
    std::filesystem::create_directories("/run/wireguard", ignored);
    if (::mount("tmpfs", "/run/wireguard", "tmpfs", 0, "mode=0700") != 0) return systemError("mount /run/wireguard");
    return bindPrivateResolverFile();
}

}  // namespace QuillmereTest
