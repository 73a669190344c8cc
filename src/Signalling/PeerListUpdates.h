#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Signalling/PeerChangeQueue.h"
#include "Signalling/PeerInfo.h"

class IServerPeerTable;
class PeerListReconciler;

// The peer lists the service sends a server, applied in the order they arrived and off the GUI thread: a list
// arriving while an earlier one is being applied waits for it, and of the lists waiting only the newest is applied.
class PeerListUpdates {
public:
    explicit PeerListUpdates(IServerPeerTable& table) : table(table) {}

    // applied gets the list on the GUI thread once the server's peers and saved mapping follow it; never for a list
    // that was skipped or could not be applied, nor once this object is gone.
    void apply(std::vector<PeerInfo> peers, std::function<void(const std::vector<PeerInfo>&)> applied);
    // The server's other peer changes go through this queue too, so they keep their place among the lists'.
    PeerChangeQueue& changeQueue() { return changes; }

private:
    IServerPeerTable& table;
    PeerChangeQueue changes;
    std::weak_ptr<PeerListReconciler> latest;
};
