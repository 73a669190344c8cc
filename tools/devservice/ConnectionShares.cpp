#include "ConnectionShares.h"

#include <QDeadlineTimer>

namespace DevService {
namespace {

// A network's holding outweighs any time a connection may be idle (its idle limit is far below this).
constexpr double kHoldingWeightMs = 1e9;

}  // namespace

ConnectionShares::ConnectionShares(NetworkShares shares, qint64 closeIdleBelowRoom)
    : shares_(std::move(shares)), closeIdleBelow_(closeIdleBelowRoom) {}

bool ConnectionShares::take(const QStringList& keys) {
    if (!shares_.withinShares(keys, 1)) return false;
    while (!shares_.take(keys, 1)) {
        if (!idle_.reclaimOne()) return false;
    }
    if (shares_.room() < closeIdleBelow_) idle_.reclaimOne();
    return true;
}

void ConnectionShares::release(const QStringList& keys) { shares_.release(keys, 1); }

void ConnectionShares::idle(const void* connection, const QString& network, std::function<bool()> close) {
    const qint64 sinceMs = QDeadlineTimer::current().deadline();
    // The few connections of a network are its own: only those beyond them make room.
    idle_.add(connection, {[this, network, sinceMs] {
                               const qint64 held = shares_.heldBy(network);
                               if (held <= shares_.fewPerNetwork()) return 0.0;
                               return static_cast<double>(held) * kHoldingWeightMs +
                                      static_cast<double>(QDeadlineTimer::current().deadline() - sinceMs + 1);
                           },
                           std::move(close)});
}

void ConnectionShares::busy(const void* connection) { idle_.remove(connection); }

}  // namespace DevService
