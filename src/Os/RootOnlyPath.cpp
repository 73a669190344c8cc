#include "Os/RootOnlyPath.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace Os {

bool RootOnlyPath::check(const std::string& path, std::string& reason) {
    std::error_code error;
    // Resolving links first checks the place the path really leads to.
    const std::filesystem::path target = std::filesystem::canonical(path, error);
    if (error) {
        reason = path + ": " + error.message();
        return false;
    }
    std::filesystem::path current;
    for (auto component = target.begin(); component != target.end(); ++component) {
        current /= *component;
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0) {
            reason = current.string() + ": " + std::generic_category().message(errno);
            return false;
        }
        if (status.st_uid != 0) {
            reason = current.string() + " is not owned by root";
            return false;
        }
        const bool othersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        const bool isLast = std::next(component) == target.end();
        const bool stickyDirectory = S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
        if (othersMayWrite && (isLast || !stickyDirectory)) {
            reason = current.string() + " is writable by users other than root";
            return false;
        }
    }
    return true;
}

}  // namespace Os
