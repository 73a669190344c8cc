/*
 * Applies one peer list to the local peer table in two stages. plan() matches listed peers with
 * local ones, writes keys and allowed IPs straight away, and collects the other changes in
 * planned. Those then run in order: additions, removals, publish(), endpoint updates and a
 * summary. The stages share claimed, the indices this list has taken, associations, which becomes
 * the saved mapping, and removed, from which publish() corrects the indices.
 */
#include "Signalling/PeerListReconciler.h"

#include <algorithm>
#include <stdexcept>

#include "KeyPair.h"
#include "Signalling/IServerPeerTable.h"
#include "Utils/SourceLog.h"

namespace {

// Returns the position in the given snapshot, which is also the index the table's calls take. It
// holds only until a peer is removed, so later steps read the peers again.
std::optional<std::uint64_t> indexOfKey(const std::vector<ConfigTypes::PeerConfig>& peers,
                                        const ConfigTypes::KeyBytes& key) {
    const auto it = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.publicKey == key; });
    if (it == peers.end()) return std::nullopt;
    return static_cast<std::uint64_t>(it - peers.begin());
}

QString token(const QString& deviceId, std::uint64_t index) {
    return QStringLiteral("%1=>%2").arg(deviceId).arg(index);
}

}  // namespace

PeerListReconciler::PeerListReconciler(IServerPeerTable& table, PeerChangeQueue& changes, std::vector<PeerInfo> peers,
                                       std::function<void()> applied)
    : table(table), changes(changes), peers(std::move(peers)), applied(std::move(applied)) {}

void PeerListReconciler::queue() {
    // The captured pointer keeps this object alive while it waits, as PeerListUpdates holds only a
    // weak one. A shared_ptr must therefore already own the object when queue() is called.
    changes.push([self = shared_from_this()](const PeerChangeQueue::Completion& done) {
        self->plan();
        done.now();
    });
}

// Runs once every earlier list's changes are done, so it reads the peers they left. Its own changes run right after it,
// ahead of a grant or a removal queued meanwhile: those would move the peers it matched before the mapping is saved.
void PeerListReconciler::plan() {
    if (superseded) {
        logInfo("WebSocket: A newer peer list arrived before this one was applied; skipping it");
        return;
    }
    try {
        const std::vector<ConfigTypes::PeerConfig> localPeers = table.getServerPeers();
        // A peer listed without a key is not matched and claims no index, so a local peer it may
        // have had counts as stale below.
        for (const PeerInfo& peer : peers)
            if (!peer.publicKey.isEmpty()) matchPeer(peer, localPeers);
        // Must follow the whole matching loop, since an index not in claimed counts as stale. When
        // a key in that loop fails to decode, the exception skips this line and nothing is removed
        // on the strength of a half-matched list.
        queueStalePeerRemovals(localPeers);
        // Goes behind the additions and removals because it needs the indices of the new peers and
        // the list of those removed.
        planned.push_back([self = shared_from_this()](const PeerChangeQueue::Completion& done) {
            self->publish();
            done.now();
        });
        queueEndpoints();
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Error accessing server config - %1").arg(e.what()));
    }
    // The new clients planned before a failure still go in.
    changes.pushNext(std::move(planned));
    // The planned changes hold shared pointers to this object; any left in its own member would
    // keep it alive for good.
    planned.clear();
}

void PeerListReconciler::matchPeer(const PeerInfo& peer, const std::vector<ConfigTypes::PeerConfig>& localPeers) {
    const ConfigTypes::KeyBytes key = decodeKey(peer.publicKey.toStdString());
    // The key is tried before the saved mapping, as it still finds the peer when its index has
    // moved.
    if (const auto byKey = indexOfKey(localPeers, key)) {
        // When two listed devices carry the same key, the first takes the index and the second is
        // skipped, without trying the saved mapping or adding a duplicate.
        if (claimed.count(*byKey) == 0) {
            associate(peer, *byKey, byKeyTokens, localPeers);
        } else {
            logWarning(
                QStringLiteral("WebSocket: Peer %1 skipped because local peer index %2 already claimed this response")
                    .arg(peer.deviceId)
                    .arg(*byKey));
        }
        return;
    }
    const auto mapped = table.getPeerIndexForDevice(peer.deviceId);
    // The mapping can name an index that another device took earlier in this list. Say a phone and
    // a tablet are both mapped to 0 and the phone has claimed it: the tablet goes on to
    // queueNewPeer() instead of overwriting the phone's key.
    if (mapped && claimed.count(*mapped) != 0) {
        logWarning(QStringLiteral("WebSocket: Device %1 has a stale association with peer index %2, already claimed "
                                  "in this response; adding it as a new peer instead")
                       .arg(peer.deviceId)
                       .arg(*mapped));
    } else if (mapped && *mapped < localPeers.size()) {
        // The device is known but its key has changed: the local peer keeps its index and takes
        // the listed key.
        if (localPeers[*mapped].publicKey != key) {
            logWarning(QStringLiteral("WebSocket: Peer %1 at index %2 has mismatched public key - updating from server")
                           .arg(peer.deviceId)
                           .arg(*mapped));
            // A failed write is only logged. The association below is made anyway, so the peer is
            // claimed and does not go as stale.
            if (table.updatePeerPublicKey(*mapped, key))
                logInfo(QStringLiteral("WebSocket: Successfully updated public key for peer %1 at index %2")
                            .arg(peer.deviceId)
                            .arg(*mapped));
            else
                logError(QStringLiteral("WebSocket: Failed to update public key for peer %1 at index %2")
                             .arg(peer.deviceId)
                             .arg(*mapped));
        }
        associate(peer, *mapped, byDeviceTokens, localPeers);
        return;
    }
    // Reached without a saved index, with one already claimed, or with one past the end, such as
    // index 3 when there are 3 peers.
    queueNewPeer(peer, key);
}

void PeerListReconciler::queueNewPeer(const PeerInfo& peer, const ConfigTypes::KeyBytes& key) {
    logWarning(QStringLiteral("WebSocket: No matching local peer found for device ID: %1").arg(peer.deviceId));
    // Only clients are added; a listed server without a local peer is just logged.
    if (peer.isServer) return;
    // The addition is put off rather than made here, so the indices in localPeers stay valid for
    // the rest of the matching.
    planned.push_back([self = shared_from_this(), peer, key](const PeerChangeQueue::Completion& done) {
        logInfo(QStringLiteral("WebSocket: Adding new client peer %1 to server config").arg(peer.deviceId));
        self->table.addClientPeer(key, done.then([self, peer, key](const std::optional<std::string>& address) {
            self->takeNewPeer(peer, key, address);
        }));
    });
}

void PeerListReconciler::takeNewPeer(const PeerInfo& peer, const ConfigTypes::KeyBytes& key,
                                     const std::optional<std::string>& address) {
    if (!address) {
        logError(QStringLiteral("WebSocket: Failed to add client peer %1 to server config").arg(peer.deviceId));
        return;
    }
    logInfo(QStringLiteral("WebSocket: Successfully added client peer %1 with allowed IPs: %2")
                .arg(peer.deviceId, QString::fromStdString(*address)));
    try {
        // The plan's snapshot does not contain the new peer, and the table reports an address
        // rather than an index, so the peers are read again and searched by key.
        const std::vector<ConfigTypes::PeerConfig> localPeers = table.getServerPeers();
        const auto index = indexOfKey(localPeers, key);
        // Two new devices may be listed with one key; the second then finds the index the first
        // has claimed and gets no association.
        if (index && claimed.count(*index) == 0) {
            associate(peer, *index, newTokens, localPeers);
        } else if (index) {
            logWarning(
                QStringLiteral("WebSocket: New peer %1 skipped because peer index %2 already used in this response")
                    .arg(peer.deviceId)
                    .arg(*index));
        }
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Error adding client peer %1: %2").arg(peer.deviceId, e.what()));
    }
}

void PeerListReconciler::associate(const PeerInfo& peer, std::uint64_t index, QStringList& tokens,
                                   const std::vector<ConfigTypes::PeerConfig>& localPeers) {
    associations[peer.deviceId] = index;
    // Claiming the index does two jobs: no later device in this list can take it, and the stale
    // search passes over it.
    claimed.insert(index);
    tokens << token(peer.deviceId, index);
    if (!peer.hasAllowedIps) return;
    std::vector<std::string> wanted;
    for (const QString& ip : peer.allowedIps)
        if (!ip.trimmed().isEmpty()) wanted.push_back(ip.trimmed().toStdString());
    // The comparison is exact, order included: an unchanged list costs no table call, while a
    // reordered one is written again. The bounds test comes first because the index is used on the
    // vector right after it.
    if (index < localPeers.size() && localPeers[index].allowedIps == wanted) return;
    if (!table.updatePeerAllowedIPs(index, wanted))
        logWarning(QStringLiteral("WebSocket: Failed to reconcile allowed IPs for peer %1 at index %2")
                       .arg(peer.deviceId)
                       .arg(index));
}

// New clients go to the end, so the local peers this list does not claim keep their indices until their removal;
// they go from the highest index down so that lower ones stay valid.
void PeerListReconciler::queueStalePeerRemovals(const std::vector<ConfigTypes::PeerConfig>& localPeers) {
    std::vector<StalePeer> stale;
    for (std::uint64_t index = 0; index < localPeers.size(); ++index)
        if (claimed.count(index) == 0) stale.push_back({index, localPeers[index].publicKey});
    if (stale.empty()) return;
    QStringList listed;
    for (const StalePeer& peer : stale) listed << QString::number(peer.index);
    logInfo(QStringLiteral("WebSocket: Removing stale peers -> [%1]").arg(listed.join(',')));
    // With 1 and 3 stale, 3 is removed first. Removing 1 first would move 3 down to 2, and
    // removeStalePeer() would no longer find its key at index 3 and leave it in place.
    for (auto it = stale.rbegin(); it != stale.rend(); ++it)
        planned.push_back([self = shared_from_this(), peer = *it](const PeerChangeQueue::Completion& done) {
            self->removeStalePeer(peer, done);
        });
}

// A peer that is no longer where the list found it is left to the next list rather than taking another client's
// peer down.
void PeerListReconciler::removeStalePeer(const StalePeer& stale, const PeerChangeQueue::Completion& done) {
    logInfo(QStringLiteral("WebSocket: Removing stale peer at index %1").arg(stale.index));
    try {
        const std::vector<ConfigTypes::PeerConfig> localPeers = table.getServerPeers();
        if (stale.index >= localPeers.size() || localPeers[stale.index].publicKey != stale.key) {
            logWarning(QStringLiteral("WebSocket: Stale peer at index %1 moved since the list arrived; leaving it")
                           .arg(stale.index));
            return done.now();
        }
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Error accessing server config - %1").arg(e.what()));
        return done.now();
    }
    // Only a confirmed removal enters removed, since publish() must not shift indices for a peer
    // that is still there.
    table.removePeer(stale.index, done.then([self = shared_from_this(), index = stale.index](bool ok) {
        if (ok)
            self->removed.push_back(index);
        else
            logError(QStringLiteral("WebSocket: Failed to remove stale peer at index %1").arg(index));
    }));
}

// The saved mapping must name the indices that remain: every association moves down past the removed peers below it.
void PeerListReconciler::publish() {
    QStringList groups;
    if (!byKeyTokens.isEmpty()) groups << "public-key:" + byKeyTokens.join(',');
    if (!byDeviceTokens.isEmpty()) groups << "device-id:" + byDeviceTokens.join(',');
    if (!newTokens.isEmpty()) groups << "new:" + newTokens.join(',');
    if (!groups.isEmpty()) logInfo(QStringLiteral("WebSocket: Peer association summary -> %1").arg(groups.join(" | ")));
    // With 3 and 1 removed, an association at 4 becomes 2, one at 2 becomes 1 and one at 0 stays.
    // The removed indices can be compared directly with the associations because going from the
    // highest down leaves each at its original value until its turn.
    for (auto& association : associations) {
        std::uint64_t& index = association.second;
        const auto below =
            std::count_if(removed.begin(), removed.end(), [index](std::uint64_t r) { return r < index; });
        index -= static_cast<std::uint64_t>(below);
    }
    // An empty map is not passed to the table, and published stays false so that the endpoint
    // steps do nothing; applied() still runs.
    if (associations.empty()) {
        // Every local peer went as stale: the endpoints have nothing left to name.
        logWarning("WebSocket: No peer associations could be established");
    } else {
        table.updatePeerAssociations(associations);
        published = true;
    }
    applied();
}

// One helper call each, after the peers they name were added; a newer list takes over those not yet asked for.
void PeerListReconciler::queueEndpoints() {
    // Each listed peer gets a step, even one that matched no local peer.
    for (const PeerInfo& peer : peers)
        planned.push_back([self = shared_from_this(), deviceId = peer.deviceId,
                           endpoint = peer.endpoint](const PeerChangeQueue::Completion& done) {
            if (!self->published) return done.now();
            // Tested when the step runs, not when it is planned, so a newer list takes effect
            // between two endpoint calls; a call already sent still reports its outcome.
            if (self->superseded) {
                ++self->endpointsLeftToNewerList;
                return done.now();
            }
            self->table.updatePeerEndpoint(deviceId, endpoint, kKeepaliveSeconds, done.then([self, deviceId](bool ok) {
                (ok ? self->endpointsUpdated : self->endpointsFailed) << deviceId;
            }));
        });
    // Goes last so that the outcomes it sums up have been recorded.
    planned.push_back([self = shared_from_this()](const PeerChangeQueue::Completion& done) {
        self->logEndpointSummary();
        done.now();
    });
}

void PeerListReconciler::logEndpointSummary() const {
    if (endpointsLeftToNewerList > 0)
        logInfo(QStringLiteral("WebSocket: A newer peer list replaces %1 queued endpoint update(s)")
                    .arg(endpointsLeftToNewerList));
    QStringList parts;
    if (!endpointsUpdated.isEmpty()) parts << "updated:" + endpointsUpdated.join(',');
    if (!endpointsFailed.isEmpty()) parts << "failed:" + endpointsFailed.join(',');
    if (!parts.isEmpty())
        logInfo(QStringLiteral("WebSocket: Peer endpoint update summary -> %1").arg(parts.join(" | ")));
}
