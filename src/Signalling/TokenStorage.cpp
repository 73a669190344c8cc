/*
 * Supplies the session token store and carries tokens left in the settings file over to it. The
 * move goes in the order save, then remove, so a refused save leaves the settings as they were.
 */
#include "Signalling/TokenStorage.h"

#include "Signalling/KeychainTokenStore.h"
#include "Utils/Logger.h"

namespace {

constexpr const char* kLegacyTokenKey = "authToken";
constexpr const char* kLegacyRefreshTokenKey = "refreshToken";

}  // namespace

std::unique_ptr<ITokenStore> TokenStorage::createDefault() {
    auto store = std::make_unique<KeychainTokenStore>();
    Logger::info(QStringLiteral("TokenStorage: Session tokens are kept in %1").arg(store->describe()), __FILE__,
                 __LINE__);
    return store;
}

bool TokenStorage::moveLegacyTokens(QSettings& settings, ITokenStore& store) {
    const QString tokenKey = QString::fromLatin1(kLegacyTokenKey);
    const QString refreshKey = QString::fromLatin1(kLegacyRefreshTokenKey);
    // One key is enough to go on; the missing one reads as an empty string.
    if (!settings.contains(tokenKey) && !settings.contains(refreshKey)) return false;
    const SessionTokens legacy{settings.value(tokenKey).toString(), settings.value(refreshKey).toString()};
    // Tokens already in the store are newer than anything an older version left behind.
    if (!legacy.isEmpty() && store.load().isEmpty() && !store.save(legacy)) {
        Logger::error(
            QStringLiteral("TokenStorage: Cannot move the stored session to %1; keeping it for the next start")
                .arg(store.describe()),
            __FILE__, __LINE__);
        return false;
    }
    // Also reached when the store already had a session or both old values were empty. The old
    // keys are then removed without being saved, and the result is still true.
    settings.remove(tokenKey);
    settings.remove(refreshKey);
    settings.sync();
    Logger::info(
        QStringLiteral("TokenStorage: Moved the session tokens out of the settings file into %1").arg(store.describe()),
        __FILE__, __LINE__);
    return true;
}
