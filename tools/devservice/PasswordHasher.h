#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <functional>

namespace DevService {

// Argon2id on a few worker threads: a hash costs tens of milliseconds, which on the event loop would
// hold up every link and request of the service. The queue is bounded; a full one refuses at once.
class PasswordHasher : public QObject {
    Q_OBJECT

public:
    PasswordHasher(int workers, int maxQueued, QObject* parent = nullptr);
    ~PasswordHasher() override;

    // done runs later on this object's thread; false (and no call) when the queue is full.
    bool hash(const QString& password, std::function<void(const QString& hash)> done);
    bool verify(const QString& hash, const QString& password, std::function<void(bool matches)> done);

    // Not an Argon2 string, so no password ever verifies against it; the random part keeps every
    // such value distinct, as the hash of a random password would be.
    static QString unusableHash();

private:
    template <typename Result>
    bool run(std::function<Result()> work, std::function<void(const Result&)> done);

    QThreadPool pool_;
    int maxQueued_;
    int queued_ = 0;
};

}  // namespace DevService
