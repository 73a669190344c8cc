// quillmere-nsexec --netns NAME [--wireguard-dir DIR] -- PROGRAM [ARG...]
// Runs a program inside a test's network namespace with a mount namespace of its own, in which
// /var/run/wireguard is the given directory: helpers and wg tools of one test host see each
// other's UAPI sockets, and nothing of the machine's or of another host's.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "quillmere-nsexec: %s: %s\n", what, std::strerror(errno));
    return 127;
}

int usage() {
    std::fprintf(stderr, "usage: quillmere-nsexec --netns NAME [--wireguard-dir DIR] -- PROGRAM [ARG...]\n");
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    std::string netns, wireguardDir;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) return usage();
        if (arg == "--netns") {
            netns = argv[++i];
        } else if (arg == "--wireguard-dir") {
            wireguardDir = argv[++i];
        } else {
            return usage();
        }
    }
    if (netns.empty() || i >= argc) return usage();

    int nsFd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) return fail("open network namespace");
    if (::setns(nsFd, CLONE_NEWNET) != 0) return fail("setns");
    ::close(nsFd);

    if (::unshare(CLONE_NEWNS) != 0) return fail("unshare mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make mounts private");
    // /sys shows the devices of the namespace that mounts it.
    ::umount2("/sys", MNT_DETACH);
    if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return fail("mount /sys");
    if (!wireguardDir.empty()) {
        ::mkdir("/run/wireguard", 0755);
        if (::mount(wireguardDir.c_str(), "/run/wireguard", nullptr, MS_BIND, nullptr) != 0) {
            return fail("bind /run/wireguard");
        }
    }
    ::execvp(argv[i], argv + i);
    return fail(argv[i]);
}
