#include "Signalling/SessionRemoval.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <optional>

#include "Signalling/KeychainTokenStore.h"
#include "Utils/SourceLog.h"

bool SessionRemoval::removeFromThisMachine(std::chrono::milliseconds keyringLimit, const QString& filePath) {
    // The credential store answers through the event loop; the program's internal commands run before it makes
    // its application object.
    static int argc = 1;
    static char name[] = "Quillmere";
    static char* argv[] = {name, nullptr};
    std::optional<QCoreApplication> application;
    if (!QCoreApplication::instance()) application.emplace(argc, argv);

    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The store's jobs outlive it and it drops their late answers, so leaving it behind after the limit is safe.
    KeychainTokenStore store(filePath);
    std::optional<QString> failure;
    SessionTokens stillThere;
    QObject::connect(&store, &KeychainTokenStore::settled, &loop, [&](const QString& reason) {
        failure = reason;
        loop.quit();
    });
    store.onArrival([&stillThere](const SessionTokens& found) { stillThere = found; });
    // True when the store answered what was asked within the limit, without a failure.
    const auto answered = [&](const auto& ask) {
        failure.reset();
        ask();
        if (!failure && store.isWaiting() && limit.isActive()) loop.exec();
        if (!failure && store.isWaiting()) {
            logWarning(QStringLiteral(
                           "SessionRemoval: The credential store did not answer within %1 s (its keyring may be locked "
                           "and waiting for its password); %2")
                           .arg(std::chrono::duration_cast<std::chrono::seconds>(keyringLimit).count())
                           .arg(KeychainTokenStore::removalAdvice()));
            return false;
        }
        return !failure || failure->isEmpty();
    };

    limit.start(keyringLimit);
    bool fileGone = false;
    if (!answered([&] { fileGone = store.clear(); })) return false;
    // A locked keyring keeps its entries through a clear and says nothing of them: reading asks it to unlock.
    if (!answered([&] { store.load(); })) {
        if (failure)
            logWarning(
                QStringLiteral("SessionRemoval: Whether the credential store still holds the session is not known; %1")
                    .arg(KeychainTokenStore::removalAdvice()));
        return false;
    }
    if (!stillThere.isEmpty() && !answered([&] { store.clear(); })) return false;
    logInfo(QStringLiteral("SessionRemoval: The credential store holds no session of the account now"));
    return fileGone;
}
