/*
 * Works through a list of peer endpoints one table call at a time. replaceWith() refills the
 * queue, startNext() sends the front entry, and the outcome callback records the device and starts
 * the next. The queue, the outcome lists and the two flags sit in a shared State, which callbacks
 * reach through a weak pointer. A summary is logged once nothing is queued or in flight.
 */
#include "Signalling/PeerEndpointUpdates.h"

#include "Signalling/IServerPeerTable.h"
#include "Utils/SourceLog.h"

PeerEndpointUpdates::PeerEndpointUpdates(IServerPeerTable& table) : state(std::make_shared<State>(table)) {}

void PeerEndpointUpdates::replaceWith(const std::vector<PeerInfo>& peers) {
    if (!state->queued.empty())
        logInfo(QStringLiteral("WebSocket: A newer peer list replaces %1 queued endpoint update(s)")
                    .arg(state->queued.size()));
    // Outcomes gathered so far are logged and cleared first; a call still in flight will count in
    // the new list's summary.
    logSummary(*state);
    state->queued.clear();
    for (const PeerInfo& peer : peers) state->queued.push_back({peer.deviceId, peer.endpoint});
    startNext(state);
}

// A table may answer at once (a refused device): the loop takes those without recursing.
void PeerEndpointUpdates::startNext(const std::shared_ptr<State>& state) {
    // True when a callback answers inside the loop below: returning here leaves the next entry to
    // that loop.
    if (state->starting) return;
    state->starting = true;
    while (!state->inFlight && !state->queued.empty()) {
        const Change change = state->queued.front();
        state->queued.pop_front();
        // Set before the call, because a callback that answers at once clears it; set afterwards,
        // it would stay true and stall the queue.
        state->inFlight = true;
        const std::weak_ptr<State> weak = state;
        state->table.updatePeerEndpoint(change.deviceId, change.endpoint, kKeepaliveSeconds,
                                        [weak, deviceId = change.deviceId](bool ok) {
                                            const auto alive = weak.lock();
                                            if (!alive) return;
                                            (ok ? alive->updated : alive->failed) << deviceId;
                                            alive->inFlight = false;
                                            startNext(alive);
                                        });
    }
    state->starting = false;
    if (!state->inFlight && state->queued.empty()) logSummary(*state);
}

void PeerEndpointUpdates::logSummary(State& state) {
    QStringList parts;
    if (!state.updated.isEmpty()) parts << "updated:" + state.updated.join(',');
    if (!state.failed.isEmpty()) parts << "failed:" + state.failed.join(',');
    if (!parts.isEmpty())
        logInfo(QStringLiteral("WebSocket: Peer endpoint update summary -> %1").arg(parts.join(" | ")));
    state.updated.clear();
    state.failed.clear();
}
