/*
 * Rebuilds the process environment from a short list of kept entries. clearCallersEnvironment()
 * copies those entries, empties the environment, puts them back and then sets PATH and HOME.
 * home() reads its variable from that same environment, so it must run after the kept entries are
 * back in place.
 */
#include "Os/ElevatedStart.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Os/OpenedPath.h"

extern char** environ;

namespace Os::ElevatedStart {
namespace {

constexpr char kSystemPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

bool isKept(std::string_view name) {
    return name.starts_with("QUILLMERE_") || name == "PKEXEC_UID" || name == "SUDO_UID";
}

// Nobody but root can have made it, put anything in it or swap it for another.
bool isRootsPrivateFolder(const std::string& path) {
    std::string error;
    const auto opened = OpenedPath::open(path, error);
    struct stat status {};
    return opened && opened->rootOnly() && opened->status(status) && S_ISDIR(status.st_mode) &&
           (status.st_mode & 077) == 0;
}

}  // namespace

bool forAnotherUser() {
    const char* asking = std::getenv("PKEXEC_UID");
    return ::geteuid() == 0 && asking != nullptr && *asking != '\0';
}

void clearCallersEnvironment() {
    // Copies rather than pointers, because the strings behind environ need not outlive clearenv().
    std::vector<std::string> kept;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos && isKept(text.substr(0, equals))) kept.emplace_back(text);
    }
    ::clearenv();
    for (const std::string& entry : kept) {
        // The first '=' ends the name, so A=b=c gives the name A and the value b=c.
        const auto equals = entry.find('=');
        ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
    ::setenv("PATH", kSystemPath, 1);
    ::setenv("HOME", home().c_str(), 1);
}

std::string home() {
    const char* named = std::getenv(kElevatedHomeVariable);
    // Only a root process has the folder checked; for other users a leading slash is enough.
    if (named != nullptr && *named == '/' && (::geteuid() != 0 || isRootsPrivateFolder(named))) return named;
    const passwd* account = ::getpwuid(::geteuid());
    return account != nullptr && account->pw_dir != nullptr ? account->pw_dir : "/";
}

}  // namespace Os::ElevatedStart
