#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>

#include "NetworkShares.h"
#include "ReclaimableHolds.h"

namespace DevService {

// The open connections of the whole service, which all its gates share: the cap, the shares of an address and
// of the wider places around it, a slice kept for networks that hold only a few, and the connections kept alive
// between two requests. Those are closed when the cap nears, the idlest of the networks that hold the most first,
// so that a connection between requests never keeps a new caller out; a network's first few are never closed
// for another's.
class ConnectionShares {
public:
    // Once less than closeIdleBelowRoom is left, every new connection closes an idle one.
    ConnectionShares(NetworkShares shares, qint64 closeIdleBelowRoom);

    // One connection under the caller's shareKeys; false, and nothing counted, when it does not fit even
    // after closing idle connections, and then none is closed.
    bool take(const QStringList& keys);
    void release(const QStringList& keys);

    // The connection of this network is between two requests from now on, or its request head has stalled;
    // close gives its share back and ends it at once, or says it cannot now.
    void idle(const void* connection, const QString& network, std::function<bool()> close);
    // It is sending or awaiting a request, or gone.
    void busy(const void* connection);

    qint64 total() const { return shares_.total(); }
    // Connections between two requests or with a long-stalled head, whether or not they may close for room.
    qint64 idleCount() const { return idleIn_.size(); }

private:
    // How many idle connections may close for room now: those beyond each network's few.
    qint64 reclaimable() const;

    NetworkShares shares_;
    qint64 closeIdleBelow_;
    ReclaimableHolds idle_;
    QHash<const void*, QString> idleIn_;  // idle connection -> its network
};

}  // namespace DevService
