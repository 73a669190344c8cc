/*
 * Compares each reading's endpoints with the last ones and passes changes to the store callback,
 * spaced out by a timer.
 */
#include "ServerEndpointKeeper.h"

#include "Signalling/LinkClock.h"

// The timer is made from the member clock, which is declared first, because timerClock has been
// moved from by then.
ServerEndpointKeeper::ServerEndpointKeeper(std::shared_ptr<LinkClock> timerClock, Store store)
    : clock(std::move(timerClock)), store(std::move(store)), gap(clock->createTimer(true)) {
    gap->setCallback([this] {
        if (unstored) storeLatest();
    });
}

// Defined here because the header only declares LinkTimer, and deleting it needs the full type.
ServerEndpointKeeper::~ServerEndpointKeeper() = default;

void ServerEndpointKeeper::observe(const std::string& readTunnelId, const ConfigTypes::TunnelConfig& running) {
    Endpoints heard = heardIn(running);
    if (readTunnelId == tunnelId && heard == latest) return;
    tunnelId = readTunnelId;
    latest = std::move(heard);
    unstored = true;
    // A client whose endpoint flips back and forth costs one write per gap, not one per reading.
    if (!gap->isActive()) storeLatest();
}

ServerEndpointKeeper::Endpoints ServerEndpointKeeper::heardIn(const ConfigTypes::TunnelConfig& running) {
    Endpoints heard;
    for (const auto& peer : running.peers)
        if (peer.endpoint && !peer.endpoint->empty()) heard.emplace(peer.publicKey, *peer.endpoint);
    return heard;
}

// With changes at 0, 2 and 5 s, the first is stored at once and the one from 5 s when the gap ends
// at 10 s.
void ServerEndpointKeeper::storeLatest() {
    unstored = false;
    store(tunnelId, latest);
    gap->start(kLeastStoreGapMs);
}
