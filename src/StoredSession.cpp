/*
 * Reads the user id out of the stored access token once, at construction, and answers from that
 * copy, so a token written to the settings later counts only for a new object.
 */
#include "StoredSession.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStringList>

#include "Utils/UserDataManager.h"

StoredSession::StoredSession(QObject* parent) : ISession(parent) {
    const QString subject = subjectOf(QSettings().value(kAuthTokenKey).toString());
    // The id names the user's data folder: one that cannot be a folder name is no session.
    if (UserDataManager::isSafePathComponent(subject)) userId = subject;
}

bool StoredSession::isLoggedIn() const { return !userId.isEmpty(); }

QString StoredSession::getUserId() const { return userId; }

void StoredSession::clearTokens() {
    QSettings settings;
    settings.remove(kAuthTokenKey);
    settings.remove(kRefreshTokenKey);
    settings.sync();
    // Taken before the id is cleared, so loginStatusChanged marks a real logout, while
    // tokenChanged is sent on each call.
    const bool wasLoggedIn = isLoggedIn();
    userId.clear();
    emit tokenChanged();
    if (wasLoggedIn) emit loginStatusChanged(false);
}

QString StoredSession::subjectOf(const QString& token) {
    const QStringList parts = token.split('.');
    // "a.b.c" splits into three parts and the middle one is decoded; "a.b" gives two and yields an
    // empty id.
    if (parts.size() != 3) return {};
    const auto decoded = QByteArray::fromBase64Encoding(
        parts[1].toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return {};
    const QJsonDocument payload = QJsonDocument::fromJson(*decoded);
    return payload.isObject() ? payload.object().value("sub").toString() : QString();
}
