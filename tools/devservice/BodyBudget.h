#pragma once

#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>
#include <memory>

#include "NetworkShares.h"
#include "ReclaimableHolds.h"

namespace DevService {

// The bytes of large request bodies under way in the whole service. Each upload holds its declared
// length from its head until it is stored or dropped, so that however many accounts and addresses
// send at once, what they send together stays within the budget. A caller's network (an IPv4 /24, an
// IPv6 /56) holds at most an eighth of it, or one largest body, and as much again stays kept for
// networks with no upload under way, so that a few networks cannot hold it all. An eighth is kept for
// small bodies, and when the budget is full the upload furthest behind its due rate is cut for a new one.
// Of the large bodies, a network and each place around it hold a share well below one largest body: one
// body of any size while they hold none, more only within the share. A body beyond the share leaves a few shares
// of the large bodies' room free, so that a few networks sending largest bodies at the due rate still leave
// a newcomer's report its way in. A large body that never arrived whole
// counts against its network's and places' shares for as long again as it was held, so that uploads sent at
// the due rate and dropped before their end cannot hold the large bodies' room for good.
class BodyBudget {
public:
    // What one body holds until it goes.
    class Hold {
    public:
        Hold(BodyBudget& budget, QStringList keys, qint64 bytes, bool large);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        // The whole body arrived: its going counts against nobody.
        void arrived() { arrived_ = true; }

    private:
        BodyBudget& budget_;
        QStringList keys_;
        qint64 bytes_;
        bool large_;
        qint64 sinceMs_;
        bool arrived_ = false;
    };

    BodyBudget(
        qint64 bytes, qint64 largestBody,
        std::function<qint64()> nowMs = [] { return QDeadlineTimer::current().deadline(); });

    // The bytes held for the caller (its callerKey) until the returned hold goes; null when they do not fit,
    // even after cutting the uploads that fell behind.
    std::shared_ptr<Hold> take(const QString& caller, qint64 bytes);
    // Uploads under way register here, with their bytes, to be cut, furthest behind first, when the budget is full
    // and cutting them lets the new body in.
    const std::shared_ptr<ReclaimableHolds>& laggards() const { return laggards_; }

    // A body this small (a report of the program's) may use the slice kept for small ones.
    static constexpr qint64 kSmallBodyBytes = 1024 * 1024;
    // A network's share of what large bodies may hold together; each place around it twice the one inside.
    static constexpr qint64 kLargeSharesPerBudget = 16;
    // Of those shares, how many a body beyond its network's share leaves free for bodies within theirs.
    static constexpr qint64 kSharesKeptForBodiesWithin = 4;

private:
    struct Unfinished {
        qint64 untilMs = 0;
        QStringList keys;
        qint64 bytes = 0;
    };

    // How much the large bodies may hold together with this one of the caller's: all their room within the shares
    // of its network and the places around it, less the shares kept for such bodies beyond them, 0 when it may
    // not be taken at all.
    qint64 largeRoomFor(const QStringList& keys, qint64 bytes);
    void release(const QStringList& keys, qint64 bytes, bool large, bool arrived, qint64 sinceMs);

    NetworkShares shares_;
    qint64 largeLimit_;  // what larger bodies may hold together
    qint64 largeHeld_ = 0;
    QHash<QString, qint64> largeOf_;  // network or place -> large bytes held
    QList<Unfinished> unfinished_;    // large bodies that went unfinished, still counted
    std::function<qint64()> nowMs_;
    std::shared_ptr<ReclaimableHolds> laggards_ = std::make_shared<ReclaimableHolds>();
};

}  // namespace DevService
