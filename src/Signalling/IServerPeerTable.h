#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "WireGuard/ConfigTypes.h"

// The server tunnel's peers as the peer list reconciliation changes them; the application object in the
// program, a table in tests. Failures are reported by the result; getServerPeers throws when there is no
// active server configuration.
class IServerPeerTable {
public:
    virtual ~IServerPeerTable() = default;

    virtual std::vector<ConfigTypes::PeerConfig> getServerPeers() const = 0;
    virtual std::optional<std::uint64_t> getPeerIndexForDevice(const QString& deviceId) const = 0;
    virtual bool updatePeerPublicKey(std::uint64_t index, const ConfigTypes::KeyBytes& key) = 0;
    virtual bool updatePeerAllowedIPs(std::uint64_t index, const std::vector<std::string>& allowedIps) = 0;
    virtual void updatePeerAssociations(const std::map<QString, std::uint64_t>& associations) = 0;
    // These three go through the helper away from the calling thread; done gets the outcome back on it, or at once
    // when refused. A new client's outcome is its first tunnel address, or nothing when it could not be added.
    virtual void addClientPeer(const ConfigTypes::KeyBytes& key,
                               std::function<void(const std::optional<std::string>&)> done) = 0;
    virtual void removePeer(std::uint64_t index, std::function<void(bool)> done) = 0;
    virtual void updatePeerEndpoint(const QString& deviceId, const QString& endpoint, int keepaliveSeconds,
                                    std::function<void(bool)> done) = 0;
};
