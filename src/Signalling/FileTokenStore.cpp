/*
 * Keeps the session tokens as one small JSON object in a file only its owner can read. Saving
 * first restricts the folder, then writes through QSaveFile, so the old file stays in place until
 * the new content is committed. Loading turns every failure into empty tokens, and save and clear
 * report theirs by returning false; failures are logged with the path, never with the tokens.
 */
#include "Signalling/FileTokenStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "Utils/Logger.h"
#include "Utils/UserDataManager.h"
#include "Utils/WholeFileSave.h"

namespace {

constexpr qint64 kMaxFileBytes = 64 * 1024;
constexpr QFileDevice::Permissions kOwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// A folder needs the execute bit too, or its owner could not reach the file inside.
constexpr QFileDevice::Permissions kOwnerOnlyFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

}  // namespace

QString FileTokenStore::defaultPath() {
    return UserDataManager::getAppDataDirectory() + "/" + kFolderName + "/" + kFileName;
}

FileTokenStore::FileTokenStore(QString path) : path(std::move(path)) {}

QString FileTokenStore::describe() const { return QStringLiteral("file %1").arg(path); }

SessionTokens FileTokenStore::load() {
    QFile file(path);
    // No file simply means no session, so this is not logged as an error.
    if (!file.exists()) return {};
    if (!file.open(QIODevice::ReadOnly)) {
        Logger::error(QStringLiteral("FileTokenStore::load: Cannot open %1").arg(path), __FILE__, __LINE__);
        return {};
    }
    // Checked before readAll, so an oversized file is never pulled into memory; exactly 65536
    // bytes still passes.
    if (file.size() > kMaxFileBytes) {
        Logger::error(QStringLiteral("FileTokenStore::load: %1 is too large (%2 bytes)").arg(path).arg(file.size()),
                      __FILE__, __LINE__);
        return {};
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        Logger::error(QStringLiteral("FileTokenStore::load: %1 is not a token file").arg(path), __FILE__, __LINE__);
        return {};
    }
    const QJsonObject object = document.object();
    // A missing or non-string entry becomes an empty string, so one token can come back without
    // the other.
    return {object.value(QStringLiteral("token")).toString(), object.value(QStringLiteral("refreshToken")).toString()};
}

bool FileTokenStore::save(const SessionTokens& tokens) {
    const QString folder = QFileInfo(path).absolutePath();
    // mkpath also succeeds for an existing folder, whose permissions are then narrowed as well.
    if (!QDir().mkpath(folder) || !QFile::setPermissions(folder, kOwnerOnlyFolder)) {
        Logger::error(QStringLiteral("FileTokenStore::save: Cannot make the private folder %1").arg(folder), __FILE__,
                      __LINE__);
        return false;
    }
    // The folder is the owner's alone before anything is written, so the temporary file is never readable
    // by others even for a moment.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        Logger::error(QStringLiteral("FileTokenStore::save: Cannot write %1").arg(path), __FILE__, __LINE__);
        return false;
    }
    // Set on the temporary file before the tokens are written to it.
    file.setPermissions(kOwnerOnlyFile);
    const QJsonObject object{{QStringLiteral("token"), tokens.token},
                             {QStringLiteral("refreshToken"), tokens.refreshToken}};
    // The permissions are applied again at the final path, but only after commitWhole succeeds; if
    // either step fails, save returns false.
    if (!commitWhole(file, QJsonDocument(object).toJson(QJsonDocument::Compact)) ||
        !QFile::setPermissions(path, kOwnerOnlyFile)) {
        Logger::error(QStringLiteral("FileTokenStore::save: Cannot replace %1").arg(path), __FILE__, __LINE__);
        return false;
    }
    return true;
}

bool FileTokenStore::clear() {
    // A file that is already gone counts as cleared, so clearing twice succeeds.
    if (!QFile::exists(path) || QFile::remove(path)) return true;
    Logger::error(QStringLiteral("FileTokenStore::clear: Cannot remove %1").arg(path), __FILE__, __LINE__);
    return false;
}
