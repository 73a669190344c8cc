#include "SignInThrottle.h"

namespace DevService {

SignInThrottle::SignInThrottle(Limits limits, std::function<qint64()> nowMs)
    : limits_(limits), nowMs_(std::move(nowMs)) {}

QList<qint64>& SignInThrottle::recent(QHash<QString, QList<qint64>>& table, const QString& key, qint64 now) {
    QList<qint64>& times = table[key];
    while (!times.isEmpty() && times.first() <= now - limits_.windowMs) times.removeFirst();
    return times;
}

// Keys of addresses and accounts that went quiet are dropped, so that the tables stay as small as
// the traffic of one window.
void SignInThrottle::forgetIdleKeys(qint64 now) {
    if (now - lastSweepMs_ < limits_.windowMs) return;
    lastSweepMs_ = now;
    for (auto* table : {&attempts_, &failures_}) {
        for (auto it = table->begin(); it != table->end();) {
            it = it->isEmpty() || it->last() <= now - limits_.windowMs ? table->erase(it) : std::next(it);
        }
    }
}

bool SignInThrottle::allow(const QString& address, const QString& account) {
    const qint64 now = nowMs_();
    forgetIdleKeys(now);
    QList<qint64>& tries = recent(attempts_, address, now);
    if (tries.size() >= limits_.attemptsPerAddress) return false;
    if (recent(failures_, account, now).size() >= limits_.failuresPerAccount) return false;
    if (inFlight_.value(account) >= limits_.concurrentPerAccount) return false;
    tries.append(now);
    ++inFlight_[account];
    return true;
}

void SignInThrottle::finish(const QString& account, bool succeeded) {
    if (--inFlight_[account] <= 0) inFlight_.remove(account);
    if (succeeded) return;
    const qint64 now = nowMs_();
    recent(failures_, account, now).append(now);
}

}  // namespace DevService
