#pragma once

#include "Connection/IRuntimeStatsSource.h"

class MainApp;

// The application object as the statistics engine reads it: the active tunnel's running configuration (counted
// as timer requests), the helper's health-check data and the client devices the signalling layer lists.
class MainAppRuntimeStatsSource : public IRuntimeStatsSource {
public:
    explicit MainAppRuntimeStatsSource(MainApp& app) : app(app) {}

    // On the thread pool: a slow helper never holds the window.
    void readTunnelAsync(std::function<void(TunnelReading)> done) override;
    // Only the peers listed as clients: until a server's first list arrives the cache may still hold the
    // servers a client-mode list named, which are no devices of this server.
    std::vector<PeerInfo> accountPeers() override;
    // From the active server tunnel's stored record; none without one.
    std::map<std::string, ConfigTypes::OpenedPath> openedPaths() override;

private:
    MainApp& app;
};
