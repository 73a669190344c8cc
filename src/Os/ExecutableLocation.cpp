/*
 * Finds the running program through the kernel's /proc/self/exe link and tests whether a path
 * names a file this process may execute.
 */
#include "Os/ExecutableLocation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace Os {

std::string ExecutableLocation::path() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : executable.string();
}

std::string ExecutableLocation::directory() {
    const std::string executable = path();
    return executable.empty() ? executable : std::filesystem::path(executable).parent_path().string();
}

bool ExecutableLocation::isExecutableFile(const std::string& path) {
    struct stat status {};
    // The file type is tested too, because access() also grants X_OK for a directory that may be
    // searched.
    return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace Os
