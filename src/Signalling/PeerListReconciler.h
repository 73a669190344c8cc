#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "Signalling/PeerInfo.h"
#include "WireGuard/ConfigTypes.h"

class IServerPeerTable;
class PeerEndpointUpdates;

// Makes a server tunnel's peers match the peer list the service sent for this server: which local peer
// belongs to which listed device (by key, then by the saved mapping), keys, allowed IPs, new client peers,
// stale peers and endpoints. Single failures are logged and the rest goes on. Endpoints are handed to the
// server's queue of endpoint updates, which applies them after this returns.
class PeerListReconciler {
public:
    PeerListReconciler(IServerPeerTable& table, PeerEndpointUpdates& endpoints) : table(table), endpoints(endpoints) {}

    // False when the server configuration could not be read or a key was not Base64: then no list is
    // published, though changes already made stay.
    bool reconcile(const std::vector<PeerInfo>& peers);

private:
    void matchPeer(const PeerInfo& peer, const std::vector<ConfigTypes::PeerConfig>& localPeers);
    void addNewPeer(const PeerInfo& peer, const ConfigTypes::KeyBytes& key);
    void associate(const PeerInfo& peer, std::uint64_t index, QStringList& tokens,
                   const std::vector<ConfigTypes::PeerConfig>& localPeers);
    void removeStalePeers(std::size_t localPeerCount);

    IServerPeerTable& table;
    PeerEndpointUpdates& endpoints;
    std::map<QString, std::uint64_t> associations;
    std::set<std::uint64_t> claimed;
    QStringList byKeyTokens;
    QStringList byDeviceTokens;
    QStringList newTokens;
};
