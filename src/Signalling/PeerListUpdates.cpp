/*
 * Hands each incoming peer list to a fresh reconciler on the shared change queue, after telling
 * the previous one, if it still exists, that it is superseded.
 */
#include "Signalling/PeerListUpdates.h"

#include "Signalling/PeerListReconciler.h"

void PeerListUpdates::apply(std::vector<PeerInfo> peers, std::function<void(const std::vector<PeerInfo>&)> applied) {
    if (const auto older = latest.lock()) older->supersede();
    auto reconciler = std::make_shared<PeerListReconciler>(table, changes, peers,
                                                           [peers, applied = std::move(applied)] { applied(peers); });
    latest = reconciler;
    reconciler->queue();
}
