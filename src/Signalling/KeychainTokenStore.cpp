#include "Signalling/KeychainTokenStore.h"

#include <qt6keychain/keychain.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <atomic>

#include "Utils/Logger.h"

namespace {

constexpr const char* kServiceName = "Quillmere";
constexpr const char* kTokenKey = "authToken";
constexpr const char* kRefreshTokenKey = "refreshToken";

// Why a job failed, for a person reading the log: the library's own text is often empty.
QString reasonInWords(const QKeychain::Job& job) {
    QString words;
    switch (job.error()) {
        case QKeychain::AccessDeniedByUser:
            words = QStringLiteral("the person declined the credential store's dialog");
            break;
        case QKeychain::AccessDenied:
            words = QStringLiteral("the credential store denied access");
            break;
        case QKeychain::NoBackendAvailable:
            words = QStringLiteral("no credential store answers on the session bus");
            break;
        case QKeychain::CouldNotDeleteEntry:
            words = QStringLiteral("the credential store could not delete the entry");
            break;
        default:
            words = QStringLiteral("the credential store reported a failure (code %1)").arg(job.error());
            break;
    }
    const QString detail = job.errorString().trimmed();
    return detail.isEmpty() ? words : QStringLiteral("%1: %2").arg(words, detail);
}

// A desktop without a keyring (no Secret Service owns its name on the session bus, and none could be started) is
// an ordinary place to run: the private file is where the session lives there, nothing a person must act on.
bool secretServiceAbsent() {
    const QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    return !bus || !bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
}

// Said once a run at INFO: every start reads and every sign-in writes, and each would find the same absence.
void tellNoSecretService(const QString& failure, const QString& place) {
    static std::atomic<bool> told{false};
    const QString line =
        QStringLiteral(
            "KeychainTokenStore: No credential store answers on the session bus (%1); the session is kept "
            "in %2")
            .arg(failure, place);
    if (told.exchange(true))
        Logger::debug(line, __FILE__, __LINE__);
    else
        Logger::info(line, __FILE__, __LINE__);
}

}  // namespace

KeychainTokenStore::KeychainTokenStore(QString filePath) : file(std::move(filePath)) {}

SessionTokens KeychainTokenStore::load() {
    const SessionTokens waiting = file.load();
    if (!waiting.isEmpty()) {
        // The credential store had not taken this session (it refused, or the last run ended before it answered).
        place = Place::File;
        return waiting;
    }
    changesWhenRead = changes;
    request(Kind::Read);
    return {};
}

bool KeychainTokenStore::save(const SessionTokens& tokens) {
    ++changes;
    const bool kept = file.save(tokens);
    place = Place::Undecided;
    Logger::info(QStringLiteral("KeychainTokenStore: The session is kept in %1 until the credential store takes it "
                                "(it may first ask the person to create or unlock a keyring)")
                     .arg(file.describe()),
                 __FILE__, __LINE__);
    request(Kind::Write, tokens);
    return kept;
}

bool KeychainTokenStore::clear() {
    ++changes;
    const bool cleared = file.clear();
    request(Kind::Remove);
    return cleared;
}

QString KeychainTokenStore::removalAdvice() {
    return QStringLiteral(
               "if it holds the entries \"%1\" and \"%2\" of \"%3\", remove them in the person's own "
               "session with: secret-tool clear server %3")
        .arg(QLatin1String(kTokenKey), QLatin1String(kRefreshTokenKey), QLatin1String(kServiceName));
}

QString KeychainTokenStore::describe() const {
    switch (place) {
        case Place::CredentialStore:
            return QStringLiteral("the credential store");
        case Place::File:
            return file.describe();
        case Place::Undecided:
            break;
    }
    return QStringLiteral("the credential store (%1 until it answers)").arg(file.describe());
}

void KeychainTokenStore::request(Kind kind, const SessionTokens& tokens) {
    // A newer save or clear replaces one that has not started: only the last state matters.
    next = Operation{};
    next->kind = kind;
    next->tokens = tokens;
    if (!running) startNext();
}

void KeychainTokenStore::startNext() {
    running = std::move(next);
    next.reset();
    running->unanswered = 2;
    const QString service = QString::fromLatin1(kServiceName);
    for (const char* key : {kTokenKey, kRefreshTokenKey}) {
        const QString name = QString::fromLatin1(key);
        switch (running->kind) {
            case Kind::Read:
                startJob(new QKeychain::ReadPasswordJob(service), name);
                break;
            case Kind::Write: {
                auto* job = new QKeychain::WritePasswordJob(service);
                job->setTextData(name == QLatin1String(kTokenKey) ? running->tokens.token
                                                                  : running->tokens.refreshToken);
                startJob(job, name);
                break;
            }
            case Kind::Remove:
                startJob(new QKeychain::DeletePasswordJob(service), name);
                break;
        }
    }
}

void KeychainTokenStore::startJob(QKeychain::Job* job, const QString& key) {
    job->setKey(key);
    // Never the plain-text fallback of the library: that would put the tokens back into a settings file.
    job->setInsecureFallback(false);
    // The job has no parent and deletes itself once answered: the Secret Service may answer after a person took
    // minutes over its dialog, and the library's callback must find the job alive then.
    job->setAutoDelete(true);
    connect(job, &QKeychain::Job::finished, this,
            [this, key](QKeychain::Job* answered) { jobFinished(answered, key); });
    job->start();
}

void KeychainTokenStore::jobFinished(QKeychain::Job* job, const QString& key) {
    Operation& operation = *running;
    const QKeychain::Error error = job->error();
    if (operation.kind == Kind::Read && error == QKeychain::NoError) {
        const QString value = static_cast<QKeychain::ReadPasswordJob*>(job)->textData();
        (key == QLatin1String(kTokenKey) ? operation.found.token : operation.found.refreshToken) = value;
    }
    const bool answered =
        error == QKeychain::NoError || (error == QKeychain::EntryNotFound && operation.kind != Kind::Write);
    if (!answered && operation.failure.isEmpty()) operation.failure = reasonInWords(*job);
    if (--operation.unanswered == 0) operationFinished();
}

void KeychainTokenStore::reportFailure(const QString& warning, const QString& failure) const {
    if (secretServiceAbsent())
        tellNoSecretService(failure, file.describe());
    else
        Logger::warning(warning, __FILE__, __LINE__);
}

void KeychainTokenStore::operationFinished() {
    const Operation done = *running;
    running.reset();
    switch (done.kind) {
        case Kind::Read:
            if (!done.failure.isEmpty()) {
                reportFailure(QStringLiteral("KeychainTokenStore: No stored session from the credential store: %1")
                                  .arg(done.failure),
                              done.failure);
            } else if (!done.found.isEmpty()) {
                place = Place::CredentialStore;
                if (changes == changesWhenRead && arrival) {
                    Logger::info(
                        QStringLiteral("KeychainTokenStore: The stored session came from the credential store"),
                        __FILE__, __LINE__);
                    arrival(done.found);
                }
            }
            break;
        case Kind::Write:
            if (!done.failure.isEmpty()) {
                place = Place::File;
                reportFailure(QStringLiteral("KeychainTokenStore: The credential store did not take the session (%1); "
                                             "it stays in %2")
                                  .arg(done.failure, file.describe()),
                              done.failure);
            } else if (!next) {
                file.clear();
                place = Place::CredentialStore;
                Logger::info(QStringLiteral("KeychainTokenStore: The session is kept in the credential store"),
                             __FILE__, __LINE__);
            }
            break;
        case Kind::Remove:
            if (!done.failure.isEmpty())
                reportFailure(QStringLiteral("KeychainTokenStore: The session could not be removed from the "
                                             "credential store (%1); %2")
                                  .arg(done.failure, removalAdvice()),
                              done.failure);
            break;
    }
    if (next && !running) {
        startNext();
    } else if (!running) {
        emit settled(done.failure);
    }
}
