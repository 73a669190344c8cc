/*
 * Counts use under several keys per caller, the position of a key in the list choosing its budget.
 * Both classes check every key before counting under one, so a refusal leaves no partial count to
 * undo.
 */
#include "CallerBudgets.h"

#include "AddressKeys.h"

namespace DevService {

bool HeldByCaller::take(const QStringList& keys) {
    for (qsizetype i = 0; i < keys.size(); ++i) {
        if (held_.value(keys[i]) >= budgetAt(narrowBudget_, i)) return false;
    }
    for (const QString& key : keys) ++held_[key];
    return true;
}

void HeldByCaller::release(const QStringList& keys) {
    for (const QString& key : keys) {
        if (--held_[key] <= 0) held_.remove(key);
    }
}

bool CallerRate::admit(const QStringList& keys, qint64 nowMs) {
    const qint64 since = nowMs - windowMs_;
    if (nowMs - lastSweepMs_ >= windowMs_) {
        lastSweepMs_ = nowMs;
        for (auto it = times_.begin(); it != times_.end();) {
            // Times are appended in call order, so an expired last entry means the whole list has
            // expired. Empty lists can remain from the lookup below.
            it = it->isEmpty() || it->last() <= since ? times_.erase(it) : std::next(it);
        }
    }
    for (qsizetype i = 0; i < keys.size(); ++i) {
        QList<qint64>& times = times_[keys[i]];
        while (!times.isEmpty() && times.first() <= since) times.removeFirst();
        if (times.size() >= budgetAt(narrowBudget_, i)) return false;
    }
    for (const QString& key : keys) times_[key].append(nowMs);
    return true;
}

}  // namespace DevService
