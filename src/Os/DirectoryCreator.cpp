/*
 * Creates a directory with its missing parents, and narrows the mode of an existing one.
 * createPath() walks the path from its first component and tries mkdir at each level, so levels
 * that exist are simply passed. On failure, levels already made remain.
 */
#include "Os/DirectoryCreator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Os/GroupDatabase.h"

namespace Os {
namespace {

constexpr mode_t kParentMode = 0755;

}  // namespace

bool DirectoryCreator::createPath(const std::string& path, mode_t leafMode, const std::string& groupName,
                                  std::string& error) {
    if (path.empty()) {
        error = "empty directory path";
        return false;
    }
    std::filesystem::path target = std::filesystem::path(path).lexically_normal();
    // A trailing slash leaves an empty last component: "/a/b/" becomes "/a/b", so that b is the
    // leaf and gets leafMode.
    if (!target.has_filename()) target = target.parent_path();
    std::filesystem::path current;
    const auto last = std::prev(target.end());
    for (auto component = target.begin(); component != target.end(); ++component) {
        current /= *component;
        const bool isLeaf = component == last;
        if (mkdir(current.c_str(), isLeaf ? leafMode : kParentMode) == 0) {
            if (!isLeaf) continue;
            // mkdir applies the umask; the log directory's mode is part of its access rule.
            chmod(current.c_str(), leafMode);
            // Best effort: without the group only root reads the directory, which is still safe.
            if (const auto groupId = GroupDatabase::groupIdByName(groupName)) {
                (void)chown(current.c_str(), static_cast<uid_t>(-1), *groupId);
            }
            continue;
        }
        // An existing leaf keeps its mode and group. stat() follows links, so a link to a
        // directory is accepted.
        if (errno == EEXIST) {
            struct stat status {};
            if (stat(current.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
            error = current.string() + " exists and is not a directory";
            return false;
        }
        error = "cannot create " + current.string() + ": " + std::generic_category().message(errno);
        return false;
    }
    return true;
}

bool DirectoryCreator::limitMode(const std::string& path, mode_t allowedMode, std::string& error) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        error = path + " is not a directory";
        return false;
    }
    const mode_t current = status.st_mode & 07777;
    // Bits are only removed, never added: with 0750 allowed, 0755 has 0005 in excess and becomes
    // 0750, while 0700 stays as it is.
    if ((current & ~allowedMode) == 0) return true;
    if (::chmod(path.c_str(), current & allowedMode) == 0) return true;
    error = "cannot change the mode of " + path + ": " + std::generic_category().message(errno);
    return false;
}

}  // namespace Os
