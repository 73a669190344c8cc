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

PasswordHasher::PasswordHasher(int workers, int maxQueued, int maxQueuedPerCaller, QObject* parent)
    : QObject(parent), maxQueued_(maxQueued), maxQueuedPerCaller_(maxQueuedPerCaller) {
    pool_.setMaxThreadCount(workers);
}

PasswordHasher::~PasswordHasher() { pool_.waitForDone(); }

QString PasswordHasher::unusableHash() { return QStringLiteral("!") + QString::fromLatin1(randomToken(16)); }

template <typename Result>
bool PasswordHasher::run(const QString& caller, std::function<Result()> work, std::function<void(const Result&)> done) {
    if (queued_ >= maxQueued_ || queuedOf_.value(caller) >= maxQueuedPerCaller_) return false;
    ++queued_;
    ++queuedOf_[caller];
    pool_.start([this, caller, work = std::move(work), done = std::move(done)]() mutable {
        const Result result = work();
        QMetaObject::invokeMethod(
            this,
            [this, caller, result, done = std::move(done)] {
                --queued_;
                if (--queuedOf_[caller] <= 0) queuedOf_.remove(caller);
                done(result);
            },
            Qt::QueuedConnection);
    });
    return true;
}

bool PasswordHasher::hash(const QString& password, const QString& caller,
                          std::function<void(const QString& hash)> done) {
    return run<QString>(
        caller, [password] { return hashNow(password); }, std::move(done));
}

bool PasswordHasher::verify(const QString& hash, const QString& password, const QString& caller,
                            std::function<void(bool matches)> done) {
    return run<bool>(
        caller, [hash, password] { return matchesNow(hash, password); },
        [done = std::move(done)](const bool& matches) { done(matches); });
}

}  // namespace DevService
