/*
 * Keeps a list of peers and a map from device id to position in that list. The two are changed
 * separately: adding a peer maps no device, and removing one leaves the map alone, so the caller
 * must bring the map up to date. Callbacks run before the call that took them returns. The add and
 * remove methods that return their result directly let another fake reuse the same logic and
 * choose its own moment to answer.
 */
#pragma once

#include <QStringList>

#include "Signalling/IServerPeerTable.h"

// A server tunnel's peers in memory: removal shifts later peers forward, a new client gets the next address.
class FakeServerPeerTable : public IServerPeerTable {
public:
    std::vector<ConfigTypes::PeerConfig> peers;
    std::map<QString, std::uint64_t> mapping;
    QStringList endpointsUpdated;
    bool noServerConfig = false;

    std::vector<ConfigTypes::PeerConfig> getServerPeers() const override {
        if (noServerConfig) throw std::runtime_error("No active tunnel to retrieve server configuration.");
        return peers;
    }
    std::optional<std::uint64_t> getPeerIndexForDevice(const QString& deviceId) const override {
        const auto it = mapping.find(deviceId);
        // The stored index is returned without a check against the peers, so it can lie past the
        // end of the list.
        return it == mapping.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
    }
    bool updatePeerPublicKey(std::uint64_t index, const ConfigTypes::KeyBytes& key) override {
        // An unknown index is reported as false and changes nothing.
        if (index >= peers.size()) return false;
        peers[index].publicKey = key;
        return true;
    }
    bool updatePeerAllowedIPs(std::uint64_t index, const std::vector<std::string>& allowedIps) override {
        if (index >= peers.size()) return false;
        peers[index].allowedIps = allowedIps;
        return true;
    }
    // The helper's calls answer at once.
    void addClientPeer(const ConfigTypes::KeyBytes& key,
                       std::function<void(const std::optional<std::string>&)> done) override {
        done(add(key));
    }
    void removePeer(std::uint64_t index, std::function<void(bool)> done) override { done(remove(index)); }
    std::optional<std::string> add(const ConfigTypes::KeyBytes& key) {
        ConfigTypes::PeerConfig peer;
        peer.publicKey = key;
        peer.allowedIps = {"10.8.0." + std::to_string(peers.size() + 2) + "/32"};
        peers.push_back(peer);
        return peer.allowedIps.front();
    }
    bool remove(std::uint64_t index) {
        if (index >= peers.size()) return false;
        peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(index));
        return true;
    }
    void updatePeerAssociations(const std::map<QString, std::uint64_t>& associations) override {
        mapping = associations;
    }
    void updatePeerEndpoint(const QString& deviceId, const QString&, int, std::function<void(bool)> done) override {
        // Only the device id is recorded, and success is reported even for a device without a
        // mapping.
        endpointsUpdated << deviceId;
        done(true);
    }
};
