#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Signalling/PeerInfo.h"
#include "WireGuard/ConfigTypes.h"

// What the statistics engine reads once per update: the active tunnel's running configuration with its peer
// counters, the helper's health-check JSON and the account's peer list. The application core provides it.
class IRuntimeStatsSource {
public:
    // What one update reads of the helper.
    struct TunnelReading {
        std::optional<ConfigTypes::TunnelConfig> runtime;
        std::string healthCheckData;
    };

    virtual ~IRuntimeStatsSource() = default;
    // Counted as a timer request; empty without an active tunnel or when the helper gave no answer.
    virtual std::optional<ConfigTypes::TunnelConfig> runtimeConfigFromTimer() = 0;
    virtual std::string healthCheckData() = 0;
    virtual std::vector<PeerInfo> accountPeers() = 0;
    // Both helper queries of one update; done runs on the caller's thread, later where the queries block. Here
    // at once, with the two queries above.
    virtual void readTunnelAsync(std::function<void(TunnelReading)> done) {
        done({runtimeConfigFromTimer(), healthCheckData()});
    }
};
