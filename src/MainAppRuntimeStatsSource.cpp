#include "MainAppRuntimeStatsSource.h"

#include <algorithm>
#include <iterator>

#include "MainApp.h"
#include "Signalling/ContactHandler.h"

void MainAppRuntimeStatsSource::readTunnelAsync(std::function<void(TunnelReading)> done) {
    app.readActiveTunnelAsync(std::move(done), true);
}

std::vector<PeerInfo> MainAppRuntimeStatsSource::accountPeers() {
    std::vector<PeerInfo> clients;
    if (const ContactHandler* handler = app.getContactHandler()) {
        const auto& listed = handler->cachedPeers();
        std::copy_if(listed.begin(), listed.end(), std::back_inserter(clients),
                     [](const PeerInfo& peer) { return !peer.isServer; });
    }
    return clients;
}
