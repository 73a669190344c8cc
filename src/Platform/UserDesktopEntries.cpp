#include "Platform/UserDesktopEntries.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/AutoStartManager.h"
#include "Platform/WindowsServiceManager.h"
#include "Utils/Logger.h"

namespace {

void entriesLogInfo(const QString& message) { Logger::info(message, QStringLiteral("UserDesktopEntries"), 0); }
void entriesLogWarning(const QString& message) { Logger::warning(message, QStringLiteral("UserDesktopEntries"), 0); }

std::optional<uid_t> parseAskingUid(const char* text) {
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0 || value > 0x7fffffffUL) return std::nullopt;
    return static_cast<uid_t>(value);
}

// Removes home/folders.../name: each folder is opened below the last without following a link, so the user the
// home belongs to cannot point this root process anywhere else; a link or anything but a regular file is left.
void removeBelowHome(const std::string& home, const std::vector<std::string>& folders, const std::string& name) {
    std::string shown = home;
    for (const std::string& folder : folders) shown += "/" + folder;
    shown += "/" + name;
    const QString path = QString::fromStdString(shown);
    int directory = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& folder : folders) {
        if (directory < 0) break;
        const int next = ::openat(directory, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int openError = errno;
        ::close(directory);
        directory = next;
        errno = openError;
    }
    if (directory < 0) {
        if (errno != ENOENT)
            entriesLogWarning(QStringLiteral("Left %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        ::close(directory);
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        entriesLogWarning(QStringLiteral("Left %1: not a regular file").arg(path));
    } else if (::unlinkat(directory, name.c_str(), 0) != 0) {
        entriesLogWarning(
            QStringLiteral("Could not remove %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    } else {
        entriesLogInfo(QStringLiteral("Removed %1").arg(path));
    }
    ::close(directory);
}

}  // namespace

namespace UserDesktopEntries {

void removeOwn() {
    if (!WindowsServiceManager::UnregisterUrlProtocol())
        entriesLogWarning("Failed to unregister quillmere:// URL protocol handler");
    if (!AutoStartManager::setEnabled(false)) entriesLogWarning("Failed to remove the autostart entry");
}

std::optional<uid_t> askingUser() {
    if (auto user = parseAskingUid(::secure_getenv("PKEXEC_UID"))) return user;
    return parseAskingUid(::secure_getenv("SUDO_UID"));
}

void removeForUser(uid_t user) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/') {
        entriesLogWarning(QStringLiteral("User %1 has no home; their desktop entries are left").arg(user));
        return;
    }
    entriesLogInfo(QStringLiteral("Removing the desktop entries of user %1").arg(user));
    removeInHome(found->pw_dir);
}

void removeInHome(const std::string& home) {
    removeBelowHome(home, {".local", "share", "applications"}, WindowsServiceManager::kDesktopFileName);
    removeBelowHome(home, {".config", "autostart"},
                    QCoreApplication::applicationName().toLower().toStdString() + ".desktop");
}

}  // namespace UserDesktopEntries
