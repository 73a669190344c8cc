/*
 * Maps the signed-in user to a folder of their own, users/ID under the app data directory, and
 * moves or deletes what is stored there. Paths for a user go through getUserBaseDirectory, which
 * checks the id with isSafePathComponent and falls back to the shared app data directory when
 * there is no usable id. Asking for a directory also creates it, readable by its owner only.
 * Migration copies files and config folders from the shared directory into the user's folder and
 * removes a source once its copy has succeeded. Migration and cleanup refuse to run without a
 * usable id, because the fallback would aim them at shared data.
 */
#include "Utils/UserDataManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include "Utils/IUserIdSource.h"
#include "Utils/Logger.h"

namespace {

// Leaves room for what is put around an identifier: a key file name adds 16 characters in front
// and 4 behind, so 128 becomes at most 148, below the 255 that common file systems allow for one
// name.
constexpr int kMaxPathComponentLength = 128;
// A directory needs the execute bit as well, or its owner could not enter it or open files in it.
constexpr QFileDevice::Permissions kOwnerOnlyDirectory =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kOwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// These names must stay equal to those in the path getters below, since a migrated file is found
// again only under the name its getter builds. Both hasLegacyData and migrateLegacyData walk this
// table.
const char* const kUserFiles[] = {"device_uuid.txt", "peer_device_mapping.json", "active_server_tunnel_id.txt",
                                  "active_client_tunnel_id.txt"};
// Key files are not covered here: in the shared directory they lie loose beside these folders, and
// migrateLegacyData finds them by name pattern.
const char* const kConfigDirectories[] = {"serverconfigs", "clientconfigs"};

// Every directory that mkpath is about to create, outermost first, so that each can be closed to others.
QStringList missingDirectories(const QString& path) {
    // Climbs from the target to the first ancestor that exists. With /a present and /a/b/c asked
    // for, it meets /a/b/c, then /a/b, and returns them as /a/b, /a/b/c because each is put in
    // front.
    QStringList missing;
    QFileInfo current(QDir::cleanPath(QDir(path).absolutePath()));
    // The root test ends the climb even where the root itself is reported as missing; its parent
    // is itself, so the loop would otherwise never finish.
    while (!current.exists() && !current.isRoot()) {
        missing.prepend(current.absoluteFilePath());
        current = QFileInfo(current.absolutePath());
    }
    return missing;
}

// The filter has no QDir::Hidden, so a directory holding nothing but hidden files counts as empty,
// as does one that does not exist.
bool isDirectoryWithVisibleEntries(const QString& path) {
    QDir directory(path);
    return directory.exists() && !directory.entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty();
}

}  // namespace

bool UserDataManager::isSafePathComponent(const QString& identifier) {
    // \A and \z tie the match to the whole string; with $ instead, a trailing line feed would slip
    // through. The first character class lacks the dot that the second one has, so "a.b" passes
    // while ".a" and ".." do not.
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_@|-][A-Za-z0-9._@|-]*\\z"));
    return !identifier.isEmpty() && identifier.size() <= kMaxPathComponentLength &&
           pattern.match(identifier).hasMatch();
}

// An empty id is returned without a log entry, because having no user is an ordinary state that
// the callers report in their own words. Callers see the same empty result for a missing and for a
// rejected id; caller only names the method in the log.
QString UserDataManager::safeUserId(const IUserIdSource* authManager, const char* caller) {
    const QString userId = authManager->getUserId();
    if (userId.isEmpty() || isSafePathComponent(userId)) return userId;
    Logger::error(QStringLiteral("UserDataManager::%1: Rejected user ID that is not a safe folder name")
                      .arg(QLatin1String(caller)),
                  __FILE__, __LINE__);
    return {};
}

QString UserDataManager::getAppDataDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// Never returns an error: a null source, a missing id and a rejected id all give the shared
// directory. A caller that must not touch shared data has to check the id itself first, as
// migrateLegacyData and cleanupUserData do.
QString UserDataManager::getUserBaseDirectory(const IUserIdSource* authManager) {
    if (!authManager) {
        Logger::error("UserDataManager::getUserBaseDirectory: AuthManager is null", __FILE__, __LINE__);
        return getAppDataDirectory();
    }
    const QString userId = safeUserId(authManager, "getUserBaseDirectory");
    if (userId.isEmpty()) {
        Logger::warning("UserDataManager::getUserBaseDirectory: No user ID available, using global directory", __FILE__,
                        __LINE__);
        return getAppDataDirectory();
    }
    return getUserBaseDirectory(userId);
}

// Checks the id again, since this overload is public and may be given one that did not pass
// through safeUserId. The path is returned even if creating the folder failed; that failure shows
// only in the log.
QString UserDataManager::getUserBaseDirectory(const QString& userId) {
    if (userId.isEmpty()) return getAppDataDirectory();
    if (!isSafePathComponent(userId)) {
        Logger::error("UserDataManager::getUserBaseDirectory: Rejected user ID that is not a safe folder name",
                      __FILE__, __LINE__);
        return getAppDataDirectory();
    }
    const QString base = getAppDataDirectory() + "/users/" + userId;
    ensureDirectoryExists(base);
    return base;
}

namespace {

// Without a usable user this creates and returns the folder in the shared directory, for example
// keys directly under the app data directory.
QString userSubdirectory(const IUserIdSource* authManager, const char* name) {
    const QString path = UserDataManager::getUserBaseDirectory(authManager) + "/" + name;
    UserDataManager::ensureDirectoryExists(path);
    return path;
}

}  // namespace

QString UserDataManager::getServerConfigsDirectory(const IUserIdSource* authManager) {
    return userSubdirectory(authManager, "serverconfigs");
}

QString UserDataManager::getClientConfigsDirectory(const IUserIdSource* authManager) {
    return userSubdirectory(authManager, "clientconfigs");
}

QString UserDataManager::getKeysDirectory(const IUserIdSource* authManager) {
    return userSubdirectory(authManager, "keys");
}

// This and the three getters after it create the user's folder as a side effect but not the file,
// so the caller must expect that the file does not exist yet.
QString UserDataManager::getDeviceUuidFilePath(const IUserIdSource* authManager) {
    return getUserBaseDirectory(authManager) + "/device_uuid.txt";
}

QString UserDataManager::getPeerDeviceMappingFilePath(const IUserIdSource* authManager) {
    return getUserBaseDirectory(authManager) + "/peer_device_mapping.json";
}

QString UserDataManager::getActiveServerTunnelIdFilePath(const IUserIdSource* authManager) {
    return getUserBaseDirectory(authManager) + "/active_server_tunnel_id.txt";
}

QString UserDataManager::getActiveClientTunnelIdFilePath(const IUserIdSource* authManager) {
    return getUserBaseDirectory(authManager) + "/active_client_tunnel_id.txt";
}

// The identifier is checked before it is joined to a path, so a separator in it cannot lead out of
// the keys folder. "abc" gives vpn_private_key_abc.key, the form that the pattern in
// migrateLegacyData matches.
QString UserDataManager::getPrivateKeyFilePath(const IUserIdSource* authManager, const QString& identifier) {
    if (!isSafePathComponent(identifier)) {
        Logger::error("UserDataManager::getPrivateKeyFilePath: Rejected key identifier that is not a safe file name",
                      __FILE__, __LINE__);
        return {};
    }
    return getKeysDirectory(authManager) + "/vpn_private_key_" + identifier + ".key";
}

bool UserDataManager::ensureDirectoryExists(const QString& path) {
    // A path that already exists keeps the permissions it has; only directories created here are
    // narrowed.
    if (QFileInfo::exists(path)) return true;
    // Must be collected before mkpath runs: afterwards every level exists and the new ones can no
    // longer be told from the old.
    const QStringList created = missingDirectories(path);
    if (!QDir().mkpath(path)) {
        Logger::error(
            QStringLiteral("UserDataManager::ensureDirectoryExists: Failed to create directory: %1").arg(path),
            __FILE__, __LINE__);
        return false;
    }
    // mkpath may create several levels at once with the process's default permissions, so each new
    // level is closed, not just the last one.
    for (const QString& directory : created) QFile::setPermissions(directory, kOwnerOnlyDirectory);
    Logger::debug(QStringLiteral("UserDataManager::ensureDirectoryExists: Created directory: %1").arg(path), __FILE__,
                  __LINE__);
    return true;
}

// Goes on after a failure, so that one run tries all three folders and logs each one that could
// not be made.
bool UserDataManager::createUserDirectories(const IUserIdSource* authManager) {
    const QString base = getUserBaseDirectory(authManager);
    bool allCreated = true;
    for (const char* name : {"/serverconfigs", "/clientconfigs", "/keys"}) {
        const QString path = base + QLatin1String(name);
        if (!ensureDirectoryExists(path)) {
            Logger::error(
                QStringLiteral("UserDataManager::createUserDirectories: Failed to create directory: %1").arg(path),
                __FILE__, __LINE__);
            allCreated = false;
        }
    }
    if (!allCreated) return false;
    Logger::info(QStringLiteral("UserDataManager::createUserDirectories: Successfully created user directories in: %1")
                     .arg(base),
                 __FILE__, __LINE__);
    return true;
}

// Copies depth first and stops at the first failure, leaving what was copied so far in place. The
// source is never changed, so the caller decides whether to remove it. An existing destination is
// merged into, which migrateLegacyData needs because it has created the target folders beforehand.
bool UserDataManager::copyDirectoryRecursively(const QString& sourcePath, const QString& destinationPath) {
    const QDir source(sourcePath);
    if (!source.exists()) return false;
    if (!QFileInfo::exists(destinationPath) && !ensureDirectoryExists(destinationPath)) return false;

    const QFileInfoList entries = source.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        const QString target = destinationPath + "/" + entry.fileName();
        if (entry.isDir()) {
            if (!copyDirectoryRecursively(entry.absoluteFilePath(), target)) {
                Logger::error(QStringLiteral("UserDataManager::copyDirectoryRecursively: Failed to copy directory: %1")
                                  .arg(entry.absoluteFilePath()),
                              __FILE__, __LINE__);
                return false;
            }
            continue;
        }
        // QFile::copy does not overwrite: a file of the same name at the target makes the whole
        // copy fail rather than being replaced.
        if (!QFile::copy(entry.absoluteFilePath(), target)) {
            Logger::error(QStringLiteral("UserDataManager::copyDirectoryRecursively: Failed to copy file: %1")
                              .arg(entry.absoluteFilePath()),
                          __FILE__, __LINE__);
            return false;
        }
        // The copy may carry over wider permissions from its source, so they are narrowed for each
        // file.
        QFile::setPermissions(target, kOwnerOnlyFile);
    }
    return true;
}

// Stops at the first find. Only names in the two tables are looked for; loose key files are not
// considered.
bool UserDataManager::hasLegacyData() {
    const QString global = getAppDataDirectory();
    for (const char* name : kUserFiles) {
        const QString path = global + "/" + QLatin1String(name);
        if (QFileInfo::exists(path)) {
            Logger::info(QStringLiteral("UserDataManager::hasLegacyData: Found legacy file: %1").arg(path), __FILE__,
                         __LINE__);
            return true;
        }
    }
    for (const char* name : kConfigDirectories) {
        const QString path = global + "/" + QLatin1String(name);
        // Existence alone proves nothing here: userSubdirectory creates these folders in the
        // shared directory when it is called without a user. Only one with content counts as
        // legacy.
        if (isDirectoryWithVisibleEntries(path)) {
            Logger::info(
                QStringLiteral("UserDataManager::hasLegacyData: Found legacy directory with content: %1").arg(path),
                __FILE__, __LINE__);
            return true;
        }
    }
    return false;
}

// Runs in three passes: single files, config folders, then loose key files. A failed item is
// logged and keeps its source while the others still move, and the result is true only if nothing
// failed. Finding nothing to move is also a success.
bool UserDataManager::migrateLegacyData(const IUserIdSource* authManager) {
    if (!authManager) {
        Logger::error("UserDataManager::migrateLegacyData: AuthManager is null", __FILE__, __LINE__);
        return false;
    }
    // The id must be known before any copying, since without one the user's base would be the
    // shared directory and source and target would be the same path.
    const QString userId = safeUserId(authManager, "migrateLegacyData");
    if (userId.isEmpty()) {
        Logger::warning("UserDataManager::migrateLegacyData: No user ID available, cannot migrate data", __FILE__,
                        __LINE__);
        return false;
    }
    Logger::info(QStringLiteral("UserDataManager::migrateLegacyData: Starting migration of legacy data for user: %1")
                     .arg(userId),
                 __FILE__, __LINE__);
    const QString global = getAppDataDirectory();
    const QString userBase = getUserBaseDirectory(userId);

    if (!createUserDirectories(authManager)) {
        Logger::error("UserDataManager::migrateLegacyData: Failed to create user directories", __FILE__, __LINE__);
        return false;
    }

    bool allMigrated = true;
    for (const char* name : kUserFiles) {
        const QString source = global + "/" + QLatin1String(name);
        const QString target = userBase + "/" + QLatin1String(name);
        if (!QFileInfo::exists(source)) continue;
        // The order matters: copy, narrow the permissions, then remove the source, so the data
        // exists in at least one place throughout. A target that already exists makes the copy
        // fail, which keeps the user's own file.
        if (QFile::copy(source, target)) {
            QFile::setPermissions(target, kOwnerOnlyFile);
            Logger::info(
                QStringLiteral("UserDataManager::migrateLegacyData: Migrated file: %1 -> %2").arg(source, target),
                __FILE__, __LINE__);
            QFile::remove(source);
        } else {
            Logger::error(QStringLiteral("UserDataManager::migrateLegacyData: Failed to migrate file: %1").arg(source),
                          __FILE__, __LINE__);
            allMigrated = false;
        }
    }

    for (const char* name : kConfigDirectories) {
        const QString source = global + "/" + QLatin1String(name);
        const QString target = userBase + "/" + QLatin1String(name);
        if (!QFileInfo::exists(source)) continue;
        // The source folder is removed only after every listed entry was copied; one failed file
        // keeps the whole source folder.
        if (copyDirectoryRecursively(source, target)) {
            Logger::info(
                QStringLiteral("UserDataManager::migrateLegacyData: Migrated directory: %1 -> %2").arg(source, target),
                __FILE__, __LINE__);
            QDir(source).removeRecursively();
        } else {
            Logger::error(
                QStringLiteral("UserDataManager::migrateLegacyData: Failed to migrate directory: %1").arg(source),
                __FILE__, __LINE__);
            allMigrated = false;
        }
    }

    // Key files change their level on the way: vpn_private_key_abc.key moves from the shared
    // directory itself into the user's keys folder under the same name. Symbolic links are left
    // out of the listing and stay where they are.
    const QString keysDirectory = getKeysDirectory(authManager);
    const QFileInfoList keyFiles = QDir(global).entryInfoList({QStringLiteral("vpn_private_key_*.key")},
                                                              QDir::Files | QDir::NoSymLinks, QDir::Unsorted);
    for (const QFileInfo& keyFile : keyFiles) {
        const QString source = keyFile.absoluteFilePath();
        const QString target = keysDirectory + "/" + keyFile.fileName();
        if (QFile::copy(source, target)) {
            QFile::setPermissions(target, kOwnerOnlyFile);
            Logger::info(
                QStringLiteral("UserDataManager::migrateLegacyData: Migrated key file: %1 -> %2").arg(source, target),
                __FILE__, __LINE__);
            QFile::remove(source);
        } else {
            Logger::error(
                QStringLiteral("UserDataManager::migrateLegacyData: Failed to migrate key file: %1").arg(source),
                __FILE__, __LINE__);
            allMigrated = false;
        }
    }

    if (allMigrated) {
        Logger::info("UserDataManager::migrateLegacyData: Successfully migrated all legacy data", __FILE__, __LINE__);
    } else {
        Logger::error("UserDataManager::migrateLegacyData: Migration completed with errors", __FILE__, __LINE__);
    }
    return allMigrated;
}

bool UserDataManager::cleanupUserData(const IUserIdSource* authManager) {
    // Without a user the base directory falls back to the shared one, which holds every user's data.
    const QString userId = authManager ? safeUserId(authManager, "cleanupUserData") : QString();
    if (userId.isEmpty()) {
        Logger::warning("UserDataManager::cleanupUserData: No user ID available, refusing to remove shared data",
                        __FILE__, __LINE__);
        return false;
    }
    // Built by hand rather than through getUserBaseDirectory, which would create the folder just
    // before it is to be removed.
    const QString base = getAppDataDirectory() + "/users/" + userId;
    Logger::info(QStringLiteral("UserDataManager::cleanupUserData: Cleaning up user data in: %1").arg(base), __FILE__,
                 __LINE__);
    // A folder that is not there counts as cleaned, so a repeated call also succeeds.
    if (!QFileInfo::exists(base)) return true;
    if (!QDir(base).removeRecursively()) {
        Logger::error("UserDataManager::cleanupUserData: Failed to clean up user data", __FILE__, __LINE__);
        return false;
    }
    Logger::info("UserDataManager::cleanupUserData: Successfully cleaned up user data", __FILE__, __LINE__);
    return true;
}
