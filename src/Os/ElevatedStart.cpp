#include "Os/ElevatedStart.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace Os::ElevatedStart {
namespace {

constexpr char kSystemPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

bool isKept(std::string_view name) {
    return name.starts_with("QUILLMERE_") || name == "PKEXEC_UID" || name == "SUDO_UID";
}

}  // namespace

bool forAnotherUser() {
    const char* asking = std::getenv("PKEXEC_UID");
    return ::geteuid() == 0 && asking != nullptr && *asking != '\0';
}

void clearCallersEnvironment() {
    std::vector<std::string> kept;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos && isKept(text.substr(0, equals))) kept.emplace_back(text);
    }
    ::clearenv();
    for (const std::string& entry : kept) {
        const auto equals = entry.find('=');
        ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
    ::setenv("PATH", kSystemPath, 1);
    const char* named = std::getenv(kElevatedHomeVariable);
    const passwd* account = ::getpwuid(::geteuid());
    const char* home = named != nullptr && *named == '/'                    ? named
                       : account != nullptr && account->pw_dir != nullptr ? account->pw_dir
                                                                           : "/";
    ::setenv("HOME", home, 1);
}

}  // namespace Os::ElevatedStart
