/*
 * Hashes and checks passwords on pool threads and hands each result back through a queued call to
 * the object's own thread. hash and verify both go through run, which counts a job before it
 * starts and uncounts it when the result arrives. The counts have no lock, so both must be called
 * on this object's thread.
 */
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
        // Argon2 fails when it cannot get its memory; the empty string then reaches done as the
        // hash, and matchesNow refuses it.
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
    : QObject(parent), maxQueued_(maxQueued), queuedOf_(maxQueuedPerCaller) {
    pool_.setMaxThreadCount(workers);
}

// Running jobs still use this object, so they must finish first; results not yet delivered are
// dropped with it, and their done is not called.
PasswordHasher::~PasswordHasher() { pool_.waitForDone(); }

QString PasswordHasher::unusableHash() { return QStringLiteral("!") + QString::fromLatin1(randomToken(16)); }

template <typename Result>
bool PasswordHasher::run(const QStringList& callers, std::function<Result()> work,
                         std::function<void(const Result&)> done) {
    // take comes last, so a full queue leaves nothing counted under the callers.
    if (queued_ >= maxQueued_ || !queuedOf_.take(callers)) return false;
    ++queued_;
    pool_.start([this, callers, work = std::move(work), done = std::move(done)]() mutable {
        const Result result = work();
        QMetaObject::invokeMethod(
            this,
            [this, callers, result, done = std::move(done)] {
                // Both counts drop before done runs, so done can queue another job in the freed
                // place.
                --queued_;
                queuedOf_.release(callers);
                done(result);
            },
            Qt::QueuedConnection);
    });
    return true;
}

bool PasswordHasher::hash(const QString& password, const QStringList& callers,
                          std::function<void(const QString& hash)> done) {
    return run<QString>(
        callers, [password] { return hashNow(password); }, std::move(done));
}

bool PasswordHasher::verify(const QString& hash, const QString& password, const QStringList& callers,
                            std::function<void(bool matches)> done) {
    return run<bool>(
        callers, [hash, password] { return matchesNow(hash, password); },
        [done = std::move(done)](const bool& matches) { done(matches); });
}

}  // namespace DevService
