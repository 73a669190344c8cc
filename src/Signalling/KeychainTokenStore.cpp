#include "Signalling/KeychainTokenStore.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>

#include "Utils/Logger.h"

namespace {

constexpr const char* kServiceName = "Quillmere";
constexpr const char* kTokenKey = "authToken";
constexpr const char* kRefreshTokenKey = "refreshToken";
constexpr int kJobTimeoutMs = 5000;

// Runs a job to its end or the time limit; false on the time limit.
bool finish(QKeychain::Job& job) {
    job.setAutoDelete(false);
    // Never the plain-text fallback of the library: that would put the tokens back into a settings file.
    job.setInsecureFallback(false);
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(kJobTimeoutMs);
    job.start();
    loop.exec();
    return limit.isActive();
}

}  // namespace

bool KeychainTokenStore::isAvailable() {
    bool answered = false;
    read(QString::fromLatin1(kTokenKey), &answered);
    return answered;
}

std::optional<QString> KeychainTokenStore::read(const QString& key, bool* serviceAnswered) {
    QKeychain::ReadPasswordJob job(QString::fromLatin1(kServiceName));
    job.setKey(key);
    const bool finished = finish(job);
    if (serviceAnswered)
        *serviceAnswered = finished && (job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound);
    if (!finished || job.error() != QKeychain::NoError) return std::nullopt;
    return job.textData();
}

bool KeychainTokenStore::write(const QString& key, const QString& value) {
    QKeychain::WritePasswordJob job(QString::fromLatin1(kServiceName));
    job.setKey(key);
    job.setTextData(value);
    if (finish(job) && job.error() == QKeychain::NoError) return true;
    Logger::error(QStringLiteral("KeychainTokenStore: Cannot store %1: %2").arg(key, job.errorString()), __FILE__,
                  __LINE__);
    return false;
}

bool KeychainTokenStore::remove(const QString& key) {
    QKeychain::DeletePasswordJob job(QString::fromLatin1(kServiceName));
    job.setKey(key);
    return finish(job) && (job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound);
}

SessionTokens KeychainTokenStore::load() {
    return {read(QString::fromLatin1(kTokenKey)).value_or(QString()),
            read(QString::fromLatin1(kRefreshTokenKey)).value_or(QString())};
}

bool KeychainTokenStore::save(const SessionTokens& tokens) {
    const bool tokenWritten = write(QString::fromLatin1(kTokenKey), tokens.token);
    return write(QString::fromLatin1(kRefreshTokenKey), tokens.refreshToken) && tokenWritten;
}

bool KeychainTokenStore::clear() {
    const bool tokenRemoved = remove(QString::fromLatin1(kTokenKey));
    return remove(QString::fromLatin1(kRefreshTokenKey)) && tokenRemoved;
}

QString KeychainTokenStore::describe() const { return QStringLiteral("the credential store"); }
