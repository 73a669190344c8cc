#pragma once

#include <QDateTime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Signalling/PeerInfo.h"
#include "WireGuard/ConfigTypes.h"

// What the statistics engine reads once per update: the active tunnel's running configuration with its peer
// counters, the helper's health-check JSON, the account's peer list and the paths the server opened. The application
// core provides it.
class IRuntimeStatsSource {
public:
    // What one update reads of the helper.
    struct TunnelReading {
        std::optional<ConfigTypes::TunnelConfig> runtime;
        std::string healthCheckData;
        // Halfway through the helper call that read the running configuration, taken where it ran: the answer
        // may reach the caller's thread much later.
        QDateTime runtimeReadAt;
        // A tunnel is up but this read got no configuration (another read held the tunnel, or the helper did not
        // answer): not the same as a tunnel without peers.
        bool tunnelUnread = false;
    };

    virtual ~IRuntimeStatsSource() = default;
    virtual std::vector<PeerInfo> accountPeers() = 0;
    // The paths the server opened itself, by the client's public key (base64), as its stored record keeps them.
    virtual std::map<std::string, ConfigTypes::OpenedPath> openedPaths() { return {}; }
    // Both helper queries of one update (the running configuration is empty without an active tunnel or when the
    // helper gave no answer); done runs on the caller's thread, later where the queries block.
    virtual void readTunnelAsync(std::function<void(TunnelReading)> done) = 0;
};
