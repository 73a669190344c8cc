#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace DevService {

// Sign-in attempts per source address, failures per account and address, each in a sliding window,
// and one check at a time per account: a guesser runs out of tries long before a password could
// fall, and neither one address nor one account can keep the hashing workers busy for everybody
// else. An address that failed too often on an account is refused on it; failures from other
// addresses only slow the account down, so that nobody can lock its owner out.
class SignInThrottle {
public:
    struct Limits {
        int attemptsPerAddress = 20;
        int failuresPerAccount = 10;  // from one address, and from all others before delays start
        int concurrentPerAccount = 1;
        qint64 windowMs = 60000;
        qint64 firstDelayMs = 250;  // doubles with every further failure from other addresses
        qint64 maxDelayMs = 8000;
    };

    SignInThrottle(Limits limits, std::function<qint64()> nowMs);

    // Counts the attempt when allowed and says how long it waits before its check; nothing when
    // refused. address is the caller's key (an IPv6 caller's /64).
    std::optional<qint64> admit(const QString& address, const QString& account);
    // The check of an admitted attempt starts; false while the account has as many under way.
    // Every begun check ends with finish().
    bool begin(const QString& account);
    void finish(const QString& address, const QString& account, bool succeeded);

private:
    struct Failure {
        qint64 atMs = 0;
        QString address;
    };

    void forgetIdleKeys(qint64 now);

    Limits limits_;
    std::function<qint64()> nowMs_;
    QHash<QString, QList<qint64>> attempts_;   // address -> attempt times
    QHash<QString, QList<Failure>> failures_;  // account -> failures
    QHash<QString, int> inFlight_;             // account -> checks under way
    qint64 lastSweepMs_ = 0;
};

}  // namespace DevService
