#pragma once

#include <QString>
#include <QtGlobal>
#include <memory>

#include "NetworkShares.h"

namespace DevService {

// The bytes of large request bodies under way in the whole service. Each upload holds its declared
// length from its head until it is stored or dropped, so that however many accounts and addresses
// send at once, what they send together stays within the budget. A caller's network (an IPv4 /24, an
// IPv6 /56) holds at most an eighth of it, or one largest body, and as much again stays kept for
// networks with no upload under way, so that a few networks cannot hold it all.
class BodyBudget {
public:
    BodyBudget(qint64 bytes, qint64 largestBody);

    // The bytes held for the caller (its callerKey) until the returned handle goes; null when they do not fit.
    std::shared_ptr<void> take(const QString& caller, qint64 bytes);

private:
    NetworkShares shares_;
};

}  // namespace DevService
