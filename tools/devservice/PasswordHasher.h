#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <functional>

#include "CallerBudgets.h"

namespace DevService {

// Argon2id on a few worker threads: a hash costs tens of milliseconds, which on the event loop would
// hold up every link and request of the service. The queue is bounded, and so is each caller's share
// of it (under each of the caller's keys): a full queue or share refuses at once, so one address or
// network cannot make everybody else wait.
class PasswordHasher : public QObject {
    Q_OBJECT

public:
    PasswordHasher(int workers, int maxQueued, int maxQueuedPerCaller, QObject* parent = nullptr);
    ~PasswordHasher() override;

    // done runs later on this object's thread; false (and no call) when the queue or the caller's
    // share of it is full. callers are the caller's keys (callerKeys).
    bool hash(const QString& password, const QStringList& callers, std::function<void(const QString& hash)> done);
    bool verify(const QString& hash, const QString& password, const QStringList& callers,
                std::function<void(bool matches)> done);

    // Not an Argon2 string, so no password ever verifies against it; the random part keeps every
    // such value distinct, as the hash of a random password would be.
    static QString unusableHash();

private:
    template <typename Result>
    bool run(const QStringList& callers, std::function<Result()> work, std::function<void(const Result&)> done);

    QThreadPool pool_;
    int maxQueued_;
    int queued_ = 0;
    HeldByCaller queuedOf_;  // hashes queued or running
};

}  // namespace DevService
