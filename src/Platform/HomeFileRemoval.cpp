#include "Platform/HomeFileRemoval.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "Utils/Logger.h"

namespace {

void removalLogInfo(const QString& message) { Logger::info(message, QStringLiteral("HomeFileRemoval"), 0); }
void removalLogWarning(const QString& message) { Logger::warning(message, QStringLiteral("HomeFileRemoval"), 0); }

// The file system and the mount a folder is on. A folder the home shares neither with (an NFS share, a bind mount
// of another place, even of the same file system) leads out of the home.
struct Place {
    dev_t device = 0;
    std::uint64_t mount = 0;
    bool operator==(const Place&) const = default;
};

std::optional<Place> placeOf(int directory) {
    struct stat status {};
    struct statx extended {};
    if (::fstat(directory, &status) != 0 ||
        ::statx(directory, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &extended) != 0) {
        return std::nullopt;
    }
    // A kernel without mount ids (before 5.8) tells mounts of one file system apart by nothing.
    return Place{status.st_dev, (extended.stx_mask & STATX_MNT_ID) != 0 ? extended.stx_mnt_id : 0};
}

}  // namespace

namespace HomeFileRemoval {

std::optional<std::string> homeOf(uid_t user) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/') {
        removalLogWarning(QStringLiteral("User %1 has no home; what the program left there stays").arg(user));
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

void removeRegularFile(const std::string& home, const std::vector<std::string>& folders, const std::string& name) {
    std::string shown = home;
    for (const std::string& folder : folders) shown += "/" + folder;
    shown += "/" + name;
    const QString path = QString::fromStdString(shown);
    int directory = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::optional<Place> homePlace = directory >= 0 ? placeOf(directory) : std::nullopt;
    if (directory >= 0 && !homePlace) {
        ::close(directory);
        directory = -1;
    }
    for (const std::string& folder : folders) {
        if (directory < 0) break;
        const int next = ::openat(directory, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int openError = errno;
        ::close(directory);
        directory = next;
        errno = openError;
        // Judged by the descriptor opened, so that the folder judged is the one the file is removed from.
        if (directory >= 0 && placeOf(directory) != homePlace) {
            ::close(directory);
            removalLogWarning(QStringLiteral("Left %1: %2 is on another file system or mount than the home")
                                  .arg(path, QString::fromStdString(folder)));
            return;
        }
    }
    if (directory < 0) {
        if (errno != ENOENT)
            removalLogWarning(QStringLiteral("Left %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        ::close(directory);
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        removalLogWarning(QStringLiteral("Left %1: not a regular file").arg(path));
    } else if (::unlinkat(directory, name.c_str(), 0) != 0) {
        removalLogWarning(
            QStringLiteral("Could not remove %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    } else {
        removalLogInfo(QStringLiteral("Removed %1").arg(path));
    }
    ::close(directory);
}

}  // namespace HomeFileRemoval
