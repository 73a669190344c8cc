/*
 * Edits the peers of an active tunnel and queries the platform about running tunnels. An edit
 * looks up the interface, changes a copy of the stored record and puts it back under tunnelMutex;
 * saving to storage and applying to the interface follow after the mutex is released. Adding and
 * removing share that second half in saveAndApplyServerRecord, while updatePeerEndpoint has its
 * own because it may be editing a client record. Failures are reported as false, with the reason
 * left in the last error. The two polling queries, getRunningConfiguration and checkHelperHealth,
 * give up at once when the mutex is taken instead of waiting behind an operation.
 */
#include <algorithm>
#include <stdexcept>

#include "WireGuard/WireGuardConfigManager.h"
#include "WireGuard/WireGuardWrapperBase.h"
#include "WireGuard/WrapperLog.h"

namespace WireGuard {
namespace {

using namespace WrapperLog;

constexpr std::size_t kFullKeyTextMaxCharacters = 16;
constexpr std::size_t kShortKeyHeadCharacters = 8;
constexpr std::size_t kShortKeyTailCharacters = 4;

// Shortens a key for the log: a 44-character base64 key becomes its first 8 characters, an
// ellipsis and its last 4. Text of 16 characters or fewer is shown whole, which also keeps both
// substr calls within range.
QString shortenedKey(const ConfigTypes::PeerConfig& peer) {
    const std::string key = peer.getPublicKeyBase64();
    if (key.size() <= kFullKeyTextMaxCharacters) return text(key);
    return text(key.substr(0, kShortKeyHeadCharacters)) + QChar(0x2026) +
           text(key.substr(key.size() - kShortKeyTailCharacters));
}

}  // namespace

// Builds the server's peer entry from a client's configuration. Only the keys are taken from the
// client; the address comes from the config manager.
bool WireGuardWrapperBase::addPeer(const std::string& tunnelId, const ConfigTypes::ClientConfig& client) {
    std::string interfaceName;
    {
        const std::lock_guard lock(tunnelMutex);
        const auto found = activeInterfaceOrErrorLocked(tunnelId);
        if (!found) return false;
        interfaceName = *found;

        ConfigTypes::PeerConfig peer;
        // A public key given outright wins; the private key is used to derive one only when it is
        // absent. With neither, the call ends before an address is allocated or the record
        // touched.
        if (client.publicKey) {
            peer.publicKey = *client.publicKey;
        } else if (!client.interface.privateKey.empty()) {
            peer.publicKey = ConfigTypes::derivePublicKey(client.interface.privateKey);
        } else {
            setLastError("Invalid client configuration: both publicKey and privateKey are missing.");
            return false;
        }
        // Checked against the server's own address and its other peers, so that two clients never share one.
        peer.allowedIps.push_back(configManager->allocateClientAddress(tunnelId, peer.publicKey));
        // A client known only by its public key leaves the peer's private key unset.
        if (!client.interface.privateKey.empty()) peer.privateKey = client.interface.privateKey;

        ConfigTypes::TunnelConfig server = configManager->getServerConfig(tunnelId);
        server.peers.push_back(std::move(peer));
        configManager->setServerConfig(tunnelId, server);
    }
    return saveAndApplyServerRecord({tunnelId, interfaceName}, {"Failed to save configurations after adding peer.",
                                                                "Failed to apply configuration after adding peer."});
}

// Peers after the removed one move down by one: removing index 1 of four turns 2 and 3 into 1 and
// 2, so indexes a caller took earlier no longer fit.
bool WireGuardWrapperBase::removePeer(const std::string& tunnelId, std::uint64_t peerIndex) {
    std::string interfaceName;
    {
        const std::lock_guard lock(tunnelMutex);
        const auto found = activeInterfaceOrErrorLocked(tunnelId);
        if (!found) return false;
        interfaceName = *found;
        ConfigTypes::TunnelConfig server = configManager->getServerConfig(tunnelId);
        // The index is unsigned, so the upper bound is the only check needed: three peers accept 0
        // to 2, and an empty list refuses even 0. It also keeps the signed cast and the iterator
        // below in range.
        if (peerIndex >= server.peers.size()) {
            setLastError("Invalid peer index.");
            return false;
        }
        server.peers.erase(server.peers.begin() + static_cast<std::ptrdiff_t>(peerIndex));
        configManager->setServerConfig(tunnelId, server);
    }
    return saveAndApplyServerRecord({tunnelId, interfaceName}, {"Failed to save configurations after removing peer.",
                                                                "Failed to apply configuration after removing peer."});
}

// Expects the changed record to be in configManager already. Saving comes first, so a failed save
// returns before the platform is asked to apply anything. The record is then read again in its
// complete form, and an exception from that read becomes the last error.
bool WireGuardWrapperBase::saveAndApplyServerRecord(const TunnelInterface& tunnel, const PeerChangeFailures& failures) {
    if (!configManager->saveConfigs()) {
        setLastError(failures.save);
        error(failures.save);
        return false;
    }
    ConfigTypes::TunnelConfig server;
    try {
        server = configManager->getCompleteServerConfig(tunnel.tunnelId);
    } catch (const std::exception& exception) {
        setLastError(exception.what());
        return false;
    }
    return runPlatformOperation([&] { return platformApplyConfiguration(tunnel.interfaceName, server); },
                                failures.apply);
}

// Sets both values on every call rather than merging: a missing or empty endpoint clears the
// stored one, and a missing keepalive goes back to the default. A caller that wants to change one
// must pass the current value of the other.
bool WireGuardWrapperBase::updatePeerEndpoint(const std::string& tunnelId, std::uint64_t peerIndex,
                                              const std::optional<std::string>& endpoint,
                                              const std::optional<int>& persistentKeepalive) {
    std::string interfaceName;
    ConfigTypes::TunnelConfig config;
    bool isClientRecord = false;
    {
        const std::lock_guard lock(tunnelMutex);
        const auto found = activeInterfaceLocked(tunnelId);
        if (!found) {
            setLastError("Tunnel ID not found in active tunnel map.");
            error(QStringLiteral("WireGuardWrapperBase: Tunnel ID %1 not found in active tunnel map during "
                                 "updatePeerEndpoint")
                      .arg(text(tunnelId)));
            return false;
        }
        interfaceName = *found;
        // The server record is tried first, and an exception from that lookup leads to the client
        // record. isClientRecord remembers the choice, so that the later store and save go to the
        // same kind of record that was read.
        try {
            config = configManager->getServerConfig(tunnelId);
        } catch (const std::exception&) {
            try {
                config = configManager->getClientConfig(tunnelId);
                isClientRecord = true;
                debug(QStringLiteral("WireGuardWrapperBase: Using client config for tunnel %1").arg(text(tunnelId)));
            } catch (const std::exception& exception) {
                setLastError(std::string("Neither server nor client configuration found: ") + exception.what());
                error(QStringLiteral("WireGuardWrapperBase: Neither server nor client configuration found for tunnel "
                                     "%1: %2")
                          .arg(text(tunnelId), text(exception.what())));
                return false;
            }
        }
        if (peerIndex >= config.peers.size()) {
            setLastError("Peer index out of bounds.");
            return false;
        }
        // This refers into the local copy; the stored record changes only with the set call at the
        // end of the block.
        auto& peer = config.peers[peerIndex];
        if (endpoint && !endpoint->empty()) {
            peer.endpoint = *endpoint;
            debug(QStringLiteral("WireGuardWrapperBase: Set endpoint for tunnel %1 peer %2 (%3): %4")
                      .arg(text(tunnelId))
                      .arg(peerIndex)
                      .arg(shortenedKey(peer), text(*endpoint)));
        } else {
            peer.endpoint.reset();
            debug(QStringLiteral("WireGuardWrapperBase: Cleared endpoint for tunnel %1 peer %2 (%3)")
                      .arg(text(tunnelId))
                      .arg(peerIndex)
                      .arg(shortenedKey(peer)));
        }
        // Tests presence, not value: a keepalive of 0 that was passed is stored as 0 and does not
        // turn into the default.
        if (persistentKeepalive) {
            peer.persistentKeepalive = *persistentKeepalive;
            debug(QStringLiteral("WireGuardWrapperBase: Set persistentKeepalive for tunnel %1 peer %2 (%3): %4 seconds")
                      .arg(text(tunnelId))
                      .arg(peerIndex)
                      .arg(shortenedKey(peer))
                      .arg(*persistentKeepalive));
        } else {
            peer.persistentKeepalive = ConfigTypes::PeerConfig::kDefaultPersistentKeepaliveSeconds;
        }
        if (isClientRecord) {
            configManager->setClientConfig(tunnelId, config);
        } else {
            configManager->setServerConfig(tunnelId, config);
        }
    }

    const bool saved = isClientRecord ? configManager->saveClientConfigs() : configManager->saveConfigs();
    if (!saved) {
        setLastError("Failed to save updated configuration.");
        return false;
    }
    const QString kind = isClientRecord ? "client" : "server";
    if (!platformApplyConfiguration(interfaceName, config)) {
        // The platform's reason must be read before setLastError replaces it with the longer
        // message.
        const std::string reason = getLastError();
        setLastError("Failed to apply updated configuration: " + reason);
        error(
            QStringLiteral("WireGuardWrapperBase: Failed to apply updated %1 configuration for tunnel %2 on interface "
                           "%3: %4")
                .arg(kind, text(tunnelId), text(interfaceName), text(reason)));
        return false;
    }
    info(QStringLiteral("WireGuardWrapperBase: Successfully updated %1 peer endpoint for tunnel %2 to peer %3")
             .arg(kind, text(tunnelId))
             .arg(peerIndex));
    return true;
}

// False can also mean that another operation holds tunnelMutex; in that case no error is set and
// out is left alone. The platform is read with the mutex held, so the interface found for the
// tunnel stays the current one during the read.
bool WireGuardWrapperBase::getRunningConfiguration(const std::string& tunnelId, ConfigTypes::TunnelConfig& out) {
    const std::unique_lock lock(tunnelMutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    const auto found = activeInterfaceOrErrorLocked(tunnelId);
    if (!found) return false;
    return platformGetConfiguration(*found, out);
}

// Unlike getRunningConfiguration, this waits for the mutex. An unknown tunnel yields the fixed
// empty reading as well as an error.
std::string WireGuardWrapperBase::getHealthCheckData(const std::string& tunnelId) {
    const std::lock_guard lock(tunnelMutex);
    const auto found = activeInterfaceLocked(tunnelId);
    if (!found) {
        setLastError("Tunnel ID not found.");
        return kEmptyHealthCheckData;
    }
    return platformGetHealthCheckData(*found);
}

// False is a firm report that the interfaces are not running; true also covers no active tunnels
// and moments when an operation makes the answer unreliable. The names are copied under the lock,
// and the platform is asked after its release.
bool WireGuardWrapperBase::checkHelperHealth() {
    std::vector<std::string> interfaceNames;
    std::uint64_t operationsBefore = 0;
    {
        const std::unique_lock lock(tunnelMutex, std::try_to_lock);
        if (!lock.owns_lock() || activeTunnels.empty()) return true;
        // Read before the in-flight check, so that an operation raising the counter between the
        // two reads still shows as a difference at the end.
        operationsBefore = operationCounter.load();
        if (operationsInFlight.load() > 0) return true;
        for (const auto& [tunnelId, interfaceName] : activeTunnels) interfaceNames.push_back(interfaceName);
    }
    // std::unique drops only neighbouring repeats, hence the sort: wg1, wg0, wg1 becomes wg0, wg1.
    std::sort(interfaceNames.begin(), interfaceNames.end());
    interfaceNames.erase(std::unique(interfaceNames.begin(), interfaceNames.end()), interfaceNames.end());
    if (platformAreInterfacesRunning(interfaceNames)) return true;
    // An interface may be down only because a tunnel was being started or stopped. An operation
    // still running shows in operationsInFlight; one that began and ended during the query shows
    // only in the counter, say 7 before and 8 now.
    if (operationsInFlight.load() >= 1 || operationCounter.load() != operationsBefore) {
        info(
            "WireGuardWrapperBase: Not reporting a failed health check: a tunnel operation ran while it was in "
            "progress");
        return true;
    }
    return false;
}

NatTypeResult WireGuardWrapperBase::checkNatType() { return platformCheckNatType(); }

}  // namespace WireGuard
