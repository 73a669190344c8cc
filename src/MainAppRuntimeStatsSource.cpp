/*
 * Collects what the runtime statistics need from MainApp: the active tunnel's reading, the
 * account's client peers and the opened path of each peer. The tunnel reading arrives through a
 * callback, while the other two return copies built at the call.
 */
#include "MainAppRuntimeStatsSource.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "MainApp.h"
#include "Signalling/ContactHandler.h"
#include "WireGuard/WireGuardConfigManager.h"

void MainAppRuntimeStatsSource::readTunnelAsync(std::function<void(TunnelReading)> done) {
    app.readActiveTunnelAsync(std::move(done), true);
}

std::vector<PeerInfo> MainAppRuntimeStatsSource::accountPeers() {
    std::vector<PeerInfo> clients;
    // Without a contact handler the list stays empty. Otherwise it holds the cached peers that are
    // not servers, in their cached order.
    if (const ContactHandler* handler = app.getContactHandler()) {
        const auto& listed = handler->cachedPeers();
        std::copy_if(listed.begin(), listed.end(), std::back_inserter(clients),
                     [](const PeerInfo& peer) { return !peer.isServer; });
    }
    return clients;
}

std::map<std::string, ConfigTypes::OpenedPath> MainAppRuntimeStatsSource::openedPaths() {
    std::map<std::string, ConfigTypes::OpenedPath> paths;
    const std::string tunnelId = app.getActiveTunnelId();
    const auto store = app.getConfigManager();
    // All three conditions are needed before the lookup; failing one gives an empty map.
    if (!app.isServerModeActive() || tunnelId.empty() || !store) return paths;
    try {
        // Peers without an opened path get no entry. If a public key appeared twice, emplace would
        // keep the first path.
        for (const auto& peer : store->getServerConfig(tunnelId).peers)
            if (peer.openedPath) paths.emplace(peer.getPublicKeyBase64(), *peer.openedPath);
    } catch (const std::exception&) {
        // No active server tunnel or no record of it: every client is named by its address.
    }
    return paths;
}
