#include "Signalling/PeerListReconciler.h"

#include <algorithm>
#include <stdexcept>

#include "KeyPair.h"
#include "Signalling/IServerPeerTable.h"
#include "Signalling/PeerEndpointUpdates.h"
#include "Utils/SourceLog.h"

namespace {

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

bool PeerListReconciler::reconcile(const std::vector<PeerInfo>& peers) {
    associations.clear();
    claimed.clear();
    byKeyTokens.clear();
    byDeviceTokens.clear();
    newTokens.clear();
    try {
        const std::vector<ConfigTypes::PeerConfig> localPeers = table.getServerPeers();
        for (const PeerInfo& peer : peers)
            if (!peer.publicKey.isEmpty()) matchPeer(peer, localPeers);
        QStringList groups;
        if (!byKeyTokens.isEmpty()) groups << "public-key:" + byKeyTokens.join(',');
        if (!byDeviceTokens.isEmpty()) groups << "device-id:" + byDeviceTokens.join(',');
        if (!newTokens.isEmpty()) groups << "new:" + newTokens.join(',');
        if (!groups.isEmpty())
            logInfo(QStringLiteral("WebSocket: Peer association summary -> %1").arg(groups.join(" | ")));
        removeStalePeers(table.getServerPeers().size());
        if (associations.empty()) {
            logWarning("WebSocket: No peer associations could be established");
            // Every local peer went as stale: an older list's endpoints have nothing left to name.
            endpoints.replaceWith({});
        } else {
            table.updatePeerAssociations(associations);
            endpoints.replaceWith(peers);
        }
        return true;
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Error accessing server config - %1").arg(e.what()));
        return false;
    }
}

void PeerListReconciler::matchPeer(const PeerInfo& peer, const std::vector<ConfigTypes::PeerConfig>& localPeers) {
    const ConfigTypes::KeyBytes key = decodeBase64(peer.publicKey.toStdString());
    if (const auto byKey = indexOfKey(localPeers, key)) {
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
    if (mapped && claimed.count(*mapped) != 0) {
        logWarning(QStringLiteral("WebSocket: Device %1 has a stale association with peer index %2, already claimed "
                                  "in this response; adding it as a new peer instead")
                       .arg(peer.deviceId)
                       .arg(*mapped));
    } else if (mapped && *mapped < localPeers.size()) {
        if (localPeers[*mapped].publicKey != key) {
            logWarning(QStringLiteral("WebSocket: Peer %1 at index %2 has mismatched public key - updating from server")
                           .arg(peer.deviceId)
                           .arg(*mapped));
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
    addNewPeer(peer, key);
}

void PeerListReconciler::addNewPeer(const PeerInfo& peer, const ConfigTypes::KeyBytes& key) {
    logWarning(QStringLiteral("WebSocket: No matching local peer found for device ID: %1").arg(peer.deviceId));
    if (peer.isServer) return;
    try {
        logInfo(QStringLiteral("WebSocket: Adding new client peer %1 to server config").arg(peer.deviceId));
        const auto address = table.addClientPeer(key);
        if (!address) {
            logError(QStringLiteral("WebSocket: Failed to add client peer %1 to server config").arg(peer.deviceId));
            return;
        }
        logInfo(QStringLiteral("WebSocket: Successfully added client peer %1 with allowed IPs: %2")
                    .arg(peer.deviceId, QString::fromStdString(*address)));
        const std::vector<ConfigTypes::PeerConfig> localPeers = table.getServerPeers();
        const auto index = indexOfKey(localPeers, key);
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
    claimed.insert(index);
    tokens << token(peer.deviceId, index);
    if (!peer.hasAllowedIps) return;
    std::vector<std::string> wanted;
    for (const QString& ip : peer.allowedIps)
        if (!ip.trimmed().isEmpty()) wanted.push_back(ip.trimmed().toStdString());
    if (index < localPeers.size() && localPeers[index].allowedIps == wanted) return;
    if (!table.updatePeerAllowedIPs(index, wanted))
        logWarning(QStringLiteral("WebSocket: Failed to reconcile allowed IPs for peer %1 at index %2")
                       .arg(peer.deviceId)
                       .arg(index));
}

// Removes from the highest index down so lower ones stay valid, then moves every association down past the
// removed peers below it: the saved mapping must name the indices that remain.
void PeerListReconciler::removeStalePeers(std::size_t localPeerCount) {
    std::vector<std::uint64_t> stale;
    for (std::uint64_t index = 0; index < localPeerCount; ++index)
        if (claimed.count(index) == 0) stale.push_back(index);
    if (stale.empty()) return;
    QStringList listed;
    for (std::uint64_t index : stale) listed << QString::number(index);
    logInfo(QStringLiteral("WebSocket: Removing stale peers -> [%1]").arg(listed.join(',')));
    std::vector<std::uint64_t> removed;
    for (auto it = stale.rbegin(); it != stale.rend(); ++it) {
        logInfo(QStringLiteral("WebSocket: Removing stale peer at index %1").arg(*it));
        if (table.removePeer(*it))
            removed.push_back(*it);
        else
            logError(QStringLiteral("WebSocket: Failed to remove stale peer at index %1").arg(*it));
    }
    for (auto& [deviceId, index] : associations) {
        const auto below = std::count_if(removed.begin(), removed.end(), [&](std::uint64_t r) { return r < index; });
        index -= static_cast<std::uint64_t>(below);
    }
}
