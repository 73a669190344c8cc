#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <functional>

namespace DevService {

// Sign-in attempts per source address and failed ones per account, each in a sliding window, and one
// check at a time per account: a guesser runs out of tries long before a password could fall, and
// neither one address nor one account can keep the hashing workers busy for everybody else.
class SignInThrottle {
public:
    struct Limits {
        int attemptsPerAddress = 20;
        int failuresPerAccount = 10;
        int concurrentPerAccount = 1;
        qint64 windowMs = 60000;
    };

    SignInThrottle(Limits limits, std::function<qint64()> nowMs);

    // Counts the attempt when allowed; every allowed attempt ends with finish().
    bool allow(const QString& address, const QString& account);
    void finish(const QString& account, bool succeeded);

private:
    // The times of one key still inside the window.
    QList<qint64>& recent(QHash<QString, QList<qint64>>& table, const QString& key, qint64 now);
    void forgetIdleKeys(qint64 now);

    Limits limits_;
    std::function<qint64()> nowMs_;
    QHash<QString, QList<qint64>> attempts_;  // address -> attempt times
    QHash<QString, QList<qint64>> failures_;  // account -> failure times
    QHash<QString, int> inFlight_;            // account -> checks under way
    qint64 lastSweepMs_ = 0;
};

}  // namespace DevService
