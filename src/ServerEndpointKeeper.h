#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "WireGuard/ConfigTypes.h"

class LinkClock;
class LinkTimer;

// Keeps the endpoints WireGuard hears a server's clients from, as the readings of the running server tunnel show
// them change: the next start's tunnel, with its peers' keep-alive, then greets each client at once, after a quit
// and after a kill alike. A change is stored at once, and further ones at most once per least gap, the latest then.
class ServerEndpointKeeper {
public:
    using Endpoints = std::map<ConfigTypes::KeyBytes, std::string>;
    using Store = std::function<void(const std::string& tunnelId, const Endpoints& endpoints)>;

    static constexpr int kLeastStoreGapMs = 10000;

    ServerEndpointKeeper(std::shared_ptr<LinkClock> clock, Store store);
    ~ServerEndpointKeeper();

    // A reading of the running server tunnel.
    void observe(const std::string& tunnelId, const ConfigTypes::TunnelConfig& running);
    // The endpoints a reading names, by peer key; peers not heard from yet have none.
    static Endpoints heardIn(const ConfigTypes::TunnelConfig& running);

private:
    void storeLatest();

    std::shared_ptr<LinkClock> clock;
    Store store;
    std::unique_ptr<LinkTimer> gap;
    std::string tunnelId;
    Endpoints latest;
    bool unstored = false;
};
