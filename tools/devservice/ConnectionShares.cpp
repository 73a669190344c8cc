#include "ConnectionShares.h"

#include <QDeadlineTimer>
#include <algorithm>

namespace DevService {
namespace {

// A network's holding outweighs any time a connection may be idle (its idle limit is far below this).
constexpr double kHoldingWeightMs = 1e9;

}  // namespace

ConnectionShares::ConnectionShares(NetworkShares shares, qint64 closeIdleBelowRoom)
    : shares_(std::move(shares)), closeIdleBelow_(closeIdleBelowRoom) {}

bool ConnectionShares::take(const QStringList& keys) {
    // Idle connections close for a caller only when enough of them may go to let it in.
    if (!shares_.withinShares(keys, 1) || shares_.shortfall(keys, 1) > reclaimable()) return false;
    while (!shares_.take(keys, 1)) {
        if (!idle_.reclaimOne()) return false;
    }
    if (shares_.room() < closeIdleBelow_) idle_.reclaimOne();
    return true;
}

void ConnectionShares::release(const QStringList& keys) { shares_.release(keys, 1); }

void ConnectionShares::idle(const void* connection, const QString& network, std::function<bool()> close) {
    const qint64 sinceMs = QDeadlineTimer::current().deadline();
    idleIn_.insert(connection, network);
    // The few connections of a network are its own: only those beyond them make room.
    idle_.add(connection, {[this, network, sinceMs] {
                               const qint64 held = shares_.heldBy(network);
                               if (held <= shares_.fewPerNetwork()) return 0.0;
                               return static_cast<double>(held) * kHoldingWeightMs +
                                      static_cast<double>(QDeadlineTimer::current().deadline() - sinceMs + 1);
                           },
                           [this, connection, close = std::move(close)] {
                               idleIn_.remove(connection);  // offered no more, whether it closes or not
                               return close();
                           }});
}

void ConnectionShares::busy(const void* connection) {
    idle_.remove(connection);
    idleIn_.remove(connection);
}

qint64 ConnectionShares::reclaimable() const {
    QHash<QString, qint64> idleOf;
    for (const QString& network : idleIn_) ++idleOf[network];
    qint64 count = 0;
    for (auto it = idleOf.cbegin(); it != idleOf.cend(); ++it) {
        count += std::clamp<qint64>(shares_.heldBy(it.key()) - shares_.fewPerNetwork(), 0, it.value());
    }
    return count;
}

}  // namespace DevService
