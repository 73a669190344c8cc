#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <functional>

namespace DevService {

// Sign-in attempts per source address and failed ones per account, each in a sliding window: a
// guesser runs out of tries long before a password could fall, and one address cannot keep the
// hashing workers busy for everybody else.
class SignInThrottle {
public:
    struct Limits {
        int attemptsPerAddress = 20;
        int failuresPerAccount = 10;
        qint64 windowMs = 60000;
    };

    SignInThrottle(Limits limits, std::function<qint64()> nowMs);

    // Counts the attempt when allowed.
    bool allow(const QString& address, const QString& account);
    void recordFailure(const QString& account);

private:
    // The times of one key still inside the window.
    QList<qint64>& recent(QHash<QString, QList<qint64>>& table, const QString& key, qint64 now);
    void forgetIdleKeys(qint64 now);

    Limits limits_;
    std::function<qint64()> nowMs_;
    QHash<QString, QList<qint64>> attempts_;  // address -> attempt times
    QHash<QString, QList<qint64>> failures_;  // account -> failure times
    qint64 lastSweepMs_ = 0;
};

}  // namespace DevService
