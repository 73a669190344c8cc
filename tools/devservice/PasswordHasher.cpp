#include "PasswordHasher.h"

#include <sodium.h>

#include "WebToken.h"

namespace DevService {
namespace {

QString hashNow(const QString& password) {
    const QByteArray bytes = password.toUtf8();
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(hash, bytes.constData(), bytes.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return {};
    }
    return QString::fromLatin1(hash);
}

bool matchesNow(const QString& hash, const QString& password) {
    if (hash.isEmpty() || hash.startsWith('!')) return false;
    const QByteArray bytes = password.toUtf8();
    return crypto_pwhash_str_verify(hash.toLatin1().constData(), bytes.constData(), bytes.size()) == 0;
}

}  // namespace

PasswordHasher::PasswordHasher(int workers, int maxQueued, QObject* parent) : QObject(parent), maxQueued_(maxQueued) {
    pool_.setMaxThreadCount(workers);
}

PasswordHasher::~PasswordHasher() { pool_.waitForDone(); }

QString PasswordHasher::unusableHash() { return QStringLiteral("!") + QString::fromLatin1(randomToken(16)); }

template <typename Result>
bool PasswordHasher::run(std::function<Result()> work, std::function<void(const Result&)> done) {
    if (queued_ >= maxQueued_) return false;
    ++queued_;
    pool_.start([this, work = std::move(work), done = std::move(done)]() mutable {
        const Result result = work();
        QMetaObject::invokeMethod(
            this,
            [this, result, done = std::move(done)] {
                --queued_;
                done(result);
            },
            Qt::QueuedConnection);
    });
    return true;
}

bool PasswordHasher::hash(const QString& password, std::function<void(const QString& hash)> done) {
    return run<QString>([password] { return hashNow(password); }, std::move(done));
}

bool PasswordHasher::verify(const QString& hash, const QString& password, std::function<void(bool matches)> done) {
    return run<bool>([hash, password] { return matchesNow(hash, password); },
                     [done = std::move(done)](const bool& matches) { done(matches); });
}

}  // namespace DevService
