/*
 * Takes the program's link handler and autostart entry off a user's desktop by two paths.
 * removeOwn goes through WindowsServiceManager and AutoStartManager, while an elevated run passes
 * the uid from askingUser to removeForUser, which finds the home and lets removeInHome delete the
 * two files by path.
 */
#include "Platform/UserDesktopEntries.h"

#include <QCoreApplication>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "Platform/AutoStartManager.h"
#include "Platform/HomeFileRemoval.h"
#include "Platform/WindowsServiceManager.h"
#include "Utils/Logger.h"

namespace {

void entriesLogInfo(const QString& message) { Logger::info(message, QStringLiteral("UserDesktopEntries"), 0); }
void entriesLogWarning(const QString& message) { Logger::warning(message, QStringLiteral("UserDesktopEntries"), 0); }

// Accepts a whole decimal number from 1 to 0x7fffffff: "1000" gives 1000, while "0" (root), "12x"
// and an empty text give none. "-1" is refused too, because strtoul wraps it to a huge value.
std::optional<uid_t> parseAskingUid(const char* text) {
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0 || value > 0x7fffffffUL) return std::nullopt;
    return static_cast<uid_t>(value);
}

}  // namespace

namespace UserDesktopEntries {

void removeOwn() {
    // A failure here is only logged, so the autostart entry is still tried.
    if (!WindowsServiceManager::UnregisterUrlProtocol())
        entriesLogWarning("Failed to unregister quillmere:// URL protocol handler");
    if (!AutoStartManager::setEnabled(false)) entriesLogWarning("Failed to remove the autostart entry");
}

std::optional<uid_t> askingUser() {
    // PKEXEC_UID wins when both variables hold a valid uid; an invalid one falls through to
    // SUDO_UID.
    if (auto user = parseAskingUid(::secure_getenv("PKEXEC_UID"))) return user;
    return parseAskingUid(::secure_getenv("SUDO_UID"));
}

void removeForUser(uid_t user) {
    const auto home = HomeFileRemoval::homeOf(user);
    if (!home) return;
    entriesLogInfo(QStringLiteral("Removing the desktop entries of user %1").arg(user));
    removeInHome(*home);
}

void removeInHome(const std::string& home) {
    HomeFileRemoval::removeRegularFile(home, {".local", "share", "applications"},
                                       WindowsServiceManager::kDesktopFileName);
    // The file name is built from the application name in lower case, so a name of "Abc" looks for
    // "abc.desktop".
    HomeFileRemoval::removeRegularFile(home, {".config", "autostart"},
                                       QCoreApplication::applicationName().toLower().toStdString() + ".desktop");
}

}  // namespace UserDesktopEntries
