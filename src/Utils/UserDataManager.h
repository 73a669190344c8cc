#pragma once

#include <QString>

class IUserIdSource;

// Where each signed-in user's tunnels, keys and device files live, and the move of data that older
// versions kept in one shared directory. Stateless: the user is asked of the id source on every call.
class UserDataManager {
public:
    static QString getUserBaseDirectory(const IUserIdSource* authManager);
    static QString getUserBaseDirectory(const QString& userId);
    static QString getAppDataDirectory();

    static QString getServerConfigsDirectory(const IUserIdSource* authManager);
    static QString getClientConfigsDirectory(const IUserIdSource* authManager);
    static QString getKeysDirectory(const IUserIdSource* authManager);

    static QString getDeviceUuidFilePath(const IUserIdSource* authManager);
    static QString getPeerDeviceMappingFilePath(const IUserIdSource* authManager);
    static QString getActiveServerTunnelIdFilePath(const IUserIdSource* authManager);
    static QString getActiveClientTunnelIdFilePath(const IUserIdSource* authManager);
    // Empty when the identifier is not a safe file name part.
    static QString getPrivateKeyFilePath(const IUserIdSource* authManager, const QString& identifier);

    static bool ensureDirectoryExists(const QString& path);
    static bool createUserDirectories(const IUserIdSource* authManager);
    static bool copyDirectoryRecursively(const QString& sourcePath, const QString& destinationPath);
    static bool hasLegacyData();
    static bool migrateLegacyData(const IUserIdSource* authManager);
    static bool cleanupUserData(const IUserIdSource* authManager);

    // Ids that come from outside (user, server, tunnel) become folder and file names: only a UUID or a
    // short run of letters, digits and "-_.@|" not starting with a dot, so never "", ".", ".." or a separator.
    static bool isSafePathComponent(const QString& identifier);

private:
    // The signed-in user's id when it is safe to use as a folder name; empty otherwise (logged).
    static QString safeUserId(const IUserIdSource* authManager, const char* caller);
};
