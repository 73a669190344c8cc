#pragma once

#include <QString>
#include <QtGlobal>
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
class BodyBudget {
public:
    BodyBudget(qint64 bytes, qint64 largestBody);

    // The bytes held for the caller (its callerKey) until the returned handle goes; null when they do not fit,
    // even after cutting the uploads that fell behind.
    std::shared_ptr<void> take(const QString& caller, qint64 bytes);
    // Uploads under way register here to be cut, furthest behind first, when the budget is full.
    const std::shared_ptr<ReclaimableHolds>& laggards() const { return laggards_; }

    // A body this small (a report of the program's) may use the slice kept for small ones.
    static constexpr qint64 kSmallBodyBytes = 1024 * 1024;

private:
    NetworkShares shares_;
    qint64 largeLimit_;  // what larger bodies may hold together
    qint64 largeHeld_ = 0;
    std::shared_ptr<ReclaimableHolds> laggards_ = std::make_shared<ReclaimableHolds>();
};

}  // namespace DevService
