#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Signalling/PeerChangeQueue.h"
#include "Signalling/PeerInfo.h"
#include "WireGuard/ConfigTypes.h"

class IServerPeerTable;

// Makes a server tunnel's peers match one peer list the service sent for this server: which local peer belongs to
// which listed device (by key, then by the saved mapping), keys, allowed IPs, new client peers, stale peers and
// endpoints. The matching and the stored keys and allowed IPs are settled at once; each new client and each stale
// peer is a helper call of its own on the server's change queue, then the saved mapping follows on the GUI thread,
// then the endpoints, all before any other change to the peers. Single failures are logged and the rest goes on.
class PeerListReconciler : public std::enable_shared_from_this<PeerListReconciler> {
public:
    static constexpr int kKeepaliveSeconds = 7;

    // applied runs on the GUI thread once the peers and the saved mapping follow the list; never when the server
    // configuration could not be read or a key was not Base64 (no list is published then, though changes already
    // made stay).
    PeerListReconciler(IServerPeerTable& table, PeerChangeQueue& changes, std::vector<PeerInfo> peers,
                       std::function<void()> applied);

    // Queues the list behind whatever earlier lists still have queued.
    void queue();
    // A newer list arrived: this one is skipped when it has not started, else its endpoints not yet asked for are
    // left to the newer one.
    void supersede() { superseded = true; }

private:
    struct StalePeer {
        std::uint64_t index;
        ConfigTypes::KeyBytes key;
    };

    void plan();
    void matchPeer(const PeerInfo& peer, const std::vector<ConfigTypes::PeerConfig>& localPeers);
    void queueNewPeer(const PeerInfo& peer, const ConfigTypes::KeyBytes& key);
    void takeNewPeer(const PeerInfo& peer, const ConfigTypes::KeyBytes& key, const std::optional<std::string>& address);
    void associate(const PeerInfo& peer, std::uint64_t index, QStringList& tokens,
                   const std::vector<ConfigTypes::PeerConfig>& localPeers);
    void queueStalePeerRemovals(const std::vector<ConfigTypes::PeerConfig>& localPeers);
    void removeStalePeer(const StalePeer& stale, const PeerChangeQueue::Completion& done);
    void publish();
    void queueEndpoints();
    void logEndpointSummary() const;

    IServerPeerTable& table;
    PeerChangeQueue& changes;
    const std::vector<PeerInfo> peers;
    const std::function<void()> applied;
    bool superseded = false;
    bool published = false;
    // The changes the plan makes, queued as one run once it is done.
    std::vector<PeerChangeQueue::Change> planned;
    std::map<QString, std::uint64_t> associations;
    std::set<std::uint64_t> claimed;
    std::vector<std::uint64_t> removed;
    QStringList byKeyTokens;
    QStringList byDeviceTokens;
    QStringList newTokens;
    QStringList endpointsUpdated;
    QStringList endpointsFailed;
    int endpointsLeftToNewerList = 0;
};
