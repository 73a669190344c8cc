// quillmere-nsexec --netns NAME --wireguard-dir DIR --resolver-file FILE -- PROGRAM [ARG...]
// Runs a program inside a test's network namespace with a mount namespace of its own, in which
// /var/run/wireguard is the given directory and the resolver file (/etc/resolv.conf, or the file it
// links to) is the given file: helpers and wg tools of one test host see each other's UAPI sockets and
// the host's own name servers, and nothing of the machine's or of another host's. A helper there manages
// that resolver file (QUILLMERE_RESOLV_CONF), never the machine's systemd-resolved.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "quillmere-nsexec: %s: %s\n", what, std::strerror(errno));
    return 127;
}

int usage() {
    std::fprintf(stderr,
                 "usage: quillmere-nsexec --netns NAME --wireguard-dir DIR --resolver-file FILE -- PROGRAM [ARG...]\n");
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    std::string netns, wireguardDir, resolverFile;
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
        } else if (arg == "--resolver-file") {
            resolverFile = argv[++i];
        } else {
            return usage();
        }
    }
    if (netns.empty() || wireguardDir.empty() || resolverFile.empty() || i >= argc) return usage();

    int nsFd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) return fail("open network namespace");
    if (::setns(nsFd, CLONE_NEWNET) != 0) return fail("setns");
    ::close(nsFd);

    if (::unshare(CLONE_NEWNS) != 0) return fail("unshare mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make mounts private");
    // /sys shows the devices of the namespace that mounts it.
    ::umount2("/sys", MNT_DETACH);
    if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return fail("mount /sys");
    ::mkdir("/run/wireguard", 0755);
    if (::mount(wireguardDir.c_str(), "/run/wireguard", nullptr, MS_BIND, nullptr) != 0) {
        return fail("bind /run/wireguard");
    }
    // Where /etc/resolv.conf is a link (systemd-resolved's, resolvconf's), the file it names is what programs read
    // and what the bind covers; a helper that replaced the link would replace the machine's.
    char resolverPath[PATH_MAX];
    if (::realpath("/etc/resolv.conf", resolverPath) == nullptr) return fail("find the resolver file /etc/resolv.conf");
    if (::mount(resolverFile.c_str(), resolverPath, nullptr, MS_BIND, nullptr) != 0) {
        return fail("bind the resolver file");
    }
    if (::setenv("QUILLMERE_RESOLV_CONF", resolverPath, 1) != 0) return fail("setenv");
    ::execvp(argv[i], argv + i);
    return fail(argv[i]);
}
