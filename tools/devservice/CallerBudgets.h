#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace DevService {

// What callers hold at once (hashes queued, uploads, downloads), counted under each of a caller's keys
// (callerKeys), each key within its own budget.
class HeldByCaller {
public:
    explicit HeldByCaller(int narrowBudget) : narrowBudget_(narrowBudget) {}

    // One more under each key; false, and nothing counted, when one of them holds its budget already.
    bool take(const QStringList& keys);
    void release(const QStringList& keys);

private:
    int narrowBudget_;
    QHash<QString, int> held_;
};

// Requests of callers in a sliding window, counted under each of a caller's keys, each key within its
// own budget. Keys that went quiet are dropped, so the table stays as small as one window's traffic.
class CallerRate {
public:
    CallerRate(int narrowBudget, qint64 windowMs) : narrowBudget_(narrowBudget), windowMs_(windowMs) {}

    // Counts the request under every key; false, and nothing counted, when one of them used its budget.
    bool admit(const QStringList& keys, qint64 nowMs);

private:
    int narrowBudget_;
    qint64 windowMs_;
    QHash<QString, QList<qint64>> times_;
    qint64 lastSweepMs_ = 0;
};

}  // namespace DevService
