/*
 * Changes the peers of the active server tunnel, which exist in three places: the stored
 * configuration, the running tunnel behind the wrapper and the device-to-index mapping. Checks
 * that read application state run first and pack what they found into PeerChange or EndpointUpdate
 * values; those make the wrapper calls inside runInBackground, whose second function hands the
 * outcome to done. A peer is named by its position in the stored list, so removing one means
 * renumbering the mapping, and an index from the mapping can be stale until it is compared with
 * the current peer count. Without an active tunnel serverConfig throws, and callers either catch
 * that or pass it on.
 */
#include "MainAppServerPeers.h"

#include <QStringList>
#include <memory>
#include <stdexcept>

#include "ISession.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "Signalling/WebSocketManager.h"
#include "UI/UIController.h"
#include "Utils/SentryLogUploadManager.h"
#include "Utils/UserDataManager.h"
#include "WireGuard/IWireGuardWrapper.h"
#include "WireGuard/WireGuardConfigManager.h"

using namespace MainAppLog;

namespace {

constexpr const char* kNoActiveTunnel = "No active tunnel to retrieve server configuration.";

}  // namespace

// Builds a new mapping object on each call, so the file path follows whoever is signed in at that
// moment; without an authManager the path is empty.
void MainAppServerPeers::loadPeerDeviceMapping() {
    // Emptied first: a file that cannot be read must not leave another user's or mode's entries behind.
    peerDeviceMapping =
        PeerDeviceMapping(app.authManager ? UserDataManager::getPeerDeviceMappingFilePath(app.authManager) : QString());
    peerDeviceMapping.load();
}

// Asks the config manager anew each time and hands out a copy: changing the result alters nothing
// until it is written back with setTunnelConfig.
ConfigTypes::TunnelConfig MainAppServerPeers::serverConfig() const {
    if (app.activeTunnelId.empty() || !app.configManager) throw std::runtime_error(kNoActiveTunnel);
    return app.configManager->getServerConfig(app.activeTunnelId);
}

// The running port counts only while it belongs to the active tunnel, so one left by an earlier
// tunnel is ignored. With 5000 stored and 6000 running, the answer is 6000 when the tunnel ids
// match and 5000 when they differ.
int MainAppServerPeers::runningListenPort(const ConfigTypes::TunnelConfig& stored) const {
    const auto& running = app.runningServerListenPort;
    return running && running->tunnelId == app.activeTunnelId ? running->port : stored.interface.listenPort;
}

// Passes on serverConfig's exception instead of returning an empty list, so a caller can tell a
// missing tunnel from a tunnel without peers.
std::vector<ConfigTypes::PeerConfig> MainAppServerPeers::getServerPeers() const { return serverConfig().peers; }

std::optional<std::uint64_t> MainAppServerPeers::getPeerIndexForDevice(const QString& deviceId) const {
    return peerDeviceMapping.indexFor(deviceId);
}

// An exact entry wins over one that differs only in case, so "ab" and "AB" can hold separate
// indexes. If only "AB" is mapped, to 3, a lookup of "ab" also gives 3.
std::optional<std::uint64_t> MainAppServerPeers::indexIgnoringCase(const QString& deviceId) const {
    if (const auto exact = peerDeviceMapping.indexFor(deviceId)) return exact;
    for (const auto& [id, index] : peerDeviceMapping.entries())
        if (id.compare(deviceId, Qt::CaseInsensitive) == 0) return index;
    return std::nullopt;
}

// Changes the stored record only; the wrapper is not called. True means the record holds the key,
// also when it already did, and a std::exception ends as a logged false.
bool MainAppServerPeers::updatePeerPublicKey(std::uint64_t index, const ConfigTypes::KeyBytes& key) {
    if (app.activeTunnelId.empty() || !app.configManager) {
        error("MainApp: Cannot update peer public key - no active tunnel");
        return false;
    }
    try {
        ConfigTypes::TunnelConfig config = app.configManager->getTunnelConfig(app.activeTunnelId);
        // Tested before the subscript, which checks nothing itself: with 3 peers, index 2 is the
        // last one accepted and 3 is refused.
        if (index >= config.peers.size()) {
            error(QStringLiteral("MainApp: updatePeerPublicKey invalid peer index %1 (peers: %2)")
                      .arg(index)
                      .arg(config.peers.size()));
            return false;
        }
        ConfigTypes::PeerConfig& peer = config.peers[index];
        // Leaving here for an unchanged key also keeps the peer's address: no new one is allocated
        // and nothing is written.
        if (peer.publicKey == key) {
            debug(QStringLiteral("MainApp: Peer %1 public key already up-to-date").arg(index));
            return true;
        }
        peer.publicKey = key;
        // A server's client address follows its key, kept apart from the server's other clients; a lone peer of
        // another record keeps its addresses.
        if (config.isServer || config.peers.size() > 1) {
            // A failed allocation costs only the address: this inner catch lets the new key still
            // be saved, with the allowed IPs as they were.
            try {
                const std::string address = app.configManager->allocateClientAddress(app.activeTunnelId, key);
                // The first allowed IP is the client's own address, the one addressOf reads back,
                // so only that entry is replaced: [old, extra] becomes [new, extra].
                if (peer.allowedIps.empty())
                    peer.allowedIps.push_back(address);
                else
                    peer.allowedIps.front() = address;
            } catch (const std::exception& exception) {
                warning(QStringLiteral("MainApp: Failed to recalculate deterministic IP for updated public key: %1")
                            .arg(exception.what()));
            }
        }
        app.configManager->setTunnelConfig(app.activeTunnelId, config);
        info(QStringLiteral("MainApp: Updated public key for peer %1 and saved configuration").arg(index));
        return true;
    } catch (const std::exception& exception) {
        error(QStringLiteral("MainApp: Exception in updatePeerPublicKey: %1").arg(exception.what()));
        return false;
    }
}

// Replaces the whole list, including the first entry that addressOf returns as the client's
// address, so a caller must pass the full list with that address in front.
bool MainAppServerPeers::updatePeerAllowedIPs(std::uint64_t index, const std::vector<std::string>& allowedIps) {
    if (app.activeTunnelId.empty() || !app.configManager) {
        error("MainApp: Cannot update peer allowed IPs - no active tunnel");
        return false;
    }
    try {
        ConfigTypes::TunnelConfig config = app.configManager->getTunnelConfig(app.activeTunnelId);
        if (index >= config.peers.size()) {
            error(QStringLiteral("MainApp: updatePeerAllowedIPs invalid peer index %1 (peers: %2)")
                      .arg(index)
                      .arg(config.peers.size()));
            return false;
        }
        // The comparison goes element by element: an equal list skips the write, while the same
        // entries in another order count as a change.
        if (config.peers[index].allowedIps == allowedIps) return true;
        config.peers[index].allowedIps = allowedIps;
        app.configManager->setTunnelConfig(app.activeTunnelId, config);
        QStringList listed;
        for (const auto& ip : allowedIps) listed << text(ip);
        info(QStringLiteral("MainApp: Updated allowed IPs for peer %1 to [%2]").arg(index).arg(listed.join(", ")));
        return true;
    } catch (const std::exception& exception) {
        error(QStringLiteral("MainApp: Exception in updatePeerAllowedIPs: %1").arg(exception.what()));
        return false;
    }
}

// Fills in only the key and the server's DNS list. No address is chosen here, which is why
// addClientPeer looks it up with addressOf once the peer has been added.
ConfigTypes::ClientConfig MainAppServerPeers::newClient(const ConfigTypes::KeyBytes& key) const {
    ConfigTypes::ClientConfig client;
    client.publicKey = key;
    client.interface.dns = serverConfig().interface.dns;
    return client;
}

// Searches by key because the caller does not know at which index the new peer was placed. Empty
// when no peer has the key, when that peer has no allowed IP or when the configuration cannot be
// read; only the last case is logged.
std::optional<std::string> MainAppServerPeers::addressOf(const ConfigTypes::KeyBytes& key) const {
    try {
        // The temporary configuration lives until the loop ends, because the range is bound
        // directly to one of its members.
        for (const auto& peer : serverConfig().peers)
            if (peer.publicKey == key && !peer.allowedIps.empty()) return peer.allowedIps.front();
    } catch (const std::exception& exception) {
        error(QStringLiteral("Cannot read the added peer's address: %1").arg(exception.what()));
    }
    return std::nullopt;
}

// Run on pool threads too: the wrapper locks for itself, and its last error is the calling thread's.
bool MainAppServerPeers::PeerChange::add(const ConfigTypes::ClientConfig& client) const {
    if (!wrapper->addPeer(tunnelId, client)) {
        error(QStringLiteral("Failed to add peer: %1").arg(text(wrapper->getLastError())));
        return false;
    }
    info("Peer added.");
    return true;
}

// The index must still name the intended peer when this runs, since an earlier removal moves the
// later peers one place forward.
bool MainAppServerPeers::PeerChange::remove(std::uint64_t index) const {
    if (!wrapper->removePeer(tunnelId, index)) {
        error(QStringLiteral("Failed to remove peer: %1").arg(text(wrapper->getLastError())));
        return false;
    }
    info("Peer removed.");
    return true;
}

// Copies the tunnel id and the wrapper pointer on the calling thread, so the pool task reads no
// application state and keeps to this tunnel if another becomes active meanwhile. The pointer does
// not own the wrapper, which has to outlive the task.
std::optional<MainAppServerPeers::PeerChange> MainAppServerPeers::peerChange(const char* failure) const {
    if (!app.wireGuardWrapper) {
        error(QStringLiteral("%1: Invalid wrapper").arg(failure));
        return std::nullopt;
    }
    return PeerChange{app.wireGuardWrapper.get(), app.activeTunnelId};
}

// Hands done the new peer's address. An empty answer means the addition was refused or failed, or
// that it worked but the address could not be read afterwards. A refusal calls done before this
// method returns.
void MainAppServerPeers::addClientPeer(const ConfigTypes::KeyBytes& key,
                                       std::function<void(const std::optional<std::string>&)> done) {
    ConfigTypes::ClientConfig client;
    try {
        // Throws when there is no active server configuration; caught here so that done still gets
        // its answer.
        client = newClient(key);
    } catch (const std::exception& exception) {
        error(QStringLiteral("Failed to add peer: %1").arg(exception.what()));
        return done(std::nullopt);
    }
    const auto change = peerChange("Failed to add peer");
    if (!change) return done(std::nullopt);
    // Carries the result from the pool task to the completion. Both lambdas hold it, so it
    // outlives this call, and it needs no lock because the completion runs after the task.
    auto added = std::make_shared<bool>(false);
    // The server peers live as long as the application object, and done never runs once it is quitting.
    app.runInBackground([change = *change, client, added] { *added = change.add(client); },
                        [this, key, added, done = std::move(done)] { done(*added ? addressOf(key) : std::nullopt); });
}

// Leaves the device mapping alone although later peers move forward; removePeerForDevice renumbers
// the entries, and any other caller has to see to that itself.
void MainAppServerPeers::removePeer(std::uint64_t index, std::function<void(bool)> done) {
    const auto change = peerChange("Failed to remove peer");
    if (!change) return done(false);
    auto removed = std::make_shared<bool>(false);
    app.runInBackground([change = *change, index, removed] { *removed = change.remove(index); },
                        [removed, done = std::move(done)] { done(*removed); });
}

// The map given is the complete new mapping: a device missing from it loses its entry.
void MainAppServerPeers::updatePeerAssociations(const std::map<QString, std::uint64_t>& associations) {
    peerDeviceMapping.replace(associations);
}

// With 3 peers, the entries a to 0, b to 2 and c to 3 become a to 0 and b to 2, since indexes end
// at 2.
void MainAppServerPeers::rebuildPeerDeviceMapping(std::size_t peerCount) {
    info("Rebuilding peer-device mapping...");
    // Which device owns which peer cannot be read back from the tunnel: entries naming no peer go, the others
    // stay, and the devices dropped are mapped again as they connect.
    PeerDeviceMapping::Map kept;
    for (const auto& [deviceId, index] : peerDeviceMapping.entries())
        if (index < peerCount) kept.emplace(deviceId, index);
    if (kept.size() != peerDeviceMapping.entries().size())
        error("Cannot automatically rebuild mapping - will recreate as new connections arrive");
    peerDeviceMapping.replace(kept);
}

// Makes every check that needs application state and returns a value that apply can use on its own
// from a pool thread. Not const, because an index out of range rewrites the mapping.
std::optional<MainAppServerPeers::EndpointUpdate> MainAppServerPeers::endpointUpdateFor(const QString& deviceId,
                                                                                        const QString& endpoint,
                                                                                        int keepaliveSeconds) {
    if (deviceId.isEmpty()) {
        error("Cannot update peer: Invalid device ID");
        return std::nullopt;
    }
    // An expected refusal rather than an error: it is logged as information and nothing is
    // reported, though the caller of updatePeerEndpoint still gets false.
    if (app.isTunnelBeingStopped()) {
        info(QStringLiteral("Not updating the endpoint of peer device %1: the tunnel is being stopped").arg(deviceId));
        return std::nullopt;
    }
    auto index = indexIgnoringCase(deviceId);
    if (!index) {
        error(QStringLiteral("No peer found for device ID: %1").arg(deviceId));
        return std::nullopt;
    }
    try {
        const std::size_t peerCount = serverConfig().peers.size();
        if (*index >= peerCount) {
            error(QStringLiteral("Invalid peer index %1 for device ID %2").arg(*index).arg(deviceId));
            rebuildPeerDeviceMapping(peerCount);
            // The rebuild dropped the entry just found, so this succeeds only through another
            // spelling of the id. With 2 peers, "AB" mapped to 5 and "ab" to 1, a lookup of "AB"
            // gives 5 first and 1 now. Whatever is found here is within range, as the rebuild kept
            // nothing else.
            index = indexIgnoringCase(deviceId);
            if (!index) {
                error(QStringLiteral("Still no peer found for device ID after rebuild: %1").arg(deviceId));
                return std::nullopt;
            }
        }
    } catch (const std::exception& exception) {
        const QString reason = QString::fromUtf8(exception.what());
        error(QStringLiteral("Exception updating peer endpoint: %1").arg(reason));
        SentryLogUploadManager::safeReportError(
            PEER_ENDPOINT_UPDATE_FAILED, QStringLiteral("Exception updating peer endpoint: %1").arg(reason),
            {{"tunnel_id", text(app.activeTunnelId)}, {"exception", reason}, {"operation_mode", app.operationMode}});
        return std::nullopt;
    }
    // Zero and negative values mean that no keepalive is passed on: 25 stays 25, 0 becomes an
    // empty optional.
    const std::optional<int> keepalive = keepaliveSeconds > 0 ? std::optional<int>(keepaliveSeconds) : std::nullopt;
    // A missing wrapper goes through as a null pointer; apply turns it into a failure text, so it
    // is reported like any other failed update.
    return EndpointUpdate{app.wireGuardWrapper.get(), app.activeTunnelId, *index, endpoint.toStdString(), keepalive};
}

// Runs on pool threads too: the wrapper locks for itself. The failure's text, empty when it worked.
std::optional<std::string> MainAppServerPeers::EndpointUpdate::apply() const {
    if (!wrapper) return std::string("Invalid wrapper");
    try {
        // An empty result is the success. A failure whose error text happens to be empty still
        // counts as one, because the optional then holds a value.
        if (wrapper->updatePeerEndpoint(tunnelId, peerIndex, endpoint, keepalive)) return std::nullopt;
        return wrapper->getLastError();
    } catch (const std::exception& exception) {
        return std::string(exception.what());
    }
}

// Uses the values captured for the attempt, so the report names the tunnel and endpoint that were
// tried even if the active tunnel has changed since.
void MainAppServerPeers::EndpointUpdate::reportFailure(const std::string& failure, const QString& operationMode) const {
    const QString message = QStringLiteral("Failed to update peer endpoint: %1").arg(text(failure));
    error(message);
    SentryLogUploadManager::safeReportError(PEER_ENDPOINT_UPDATE_FAILED, message,
                                            {{"tunnel_id", text(tunnelId)},
                                             {"peer_index", QString::number(peerIndex)},
                                             {"new_endpoint", text(endpoint)},
                                             {"operation_mode", operationMode},
                                             {"wrapper_valid", wrapper ? "yes" : "no"}});
}

void MainAppServerPeers::updatePeerEndpoint(const QString& deviceId, const QString& endpoint, int keepaliveSeconds,
                                            std::function<void(bool)> done) {
    const auto update = endpointUpdateFor(deviceId, endpoint, keepaliveSeconds);
    if (!update) return done(false);
    // The pointer carries the result between the threads; the optional inside it stays empty when
    // the update worked.
    auto failure = std::make_shared<std::optional<std::string>>();
    // The failure is told and reported here, on the GUI thread, where the mode it names is read.
    app.runInBackground([update = *update, failure] { *failure = update.apply(); },
                        [this, update = *update, failure, done = std::move(done)] {
                            if (*failure) update.reportFailure(**failure, app.operationMode);
                            done(!*failure);
                        });
}

// The path is stored under the peer's public key, not its index, because indexes can shift before
// the pool task runs. No caller waits for the outcome, so failures are only logged.
void MainAppServerPeers::recordOpenedPath(const QString& deviceId, const QString& endpoint,
                                          ConfigTypes::OpenedPath::Method method) {
    const auto index = indexIgnoringCase(deviceId);
    try {
        const ConfigTypes::TunnelConfig config = serverConfig();
        // The emptiness test has to come first, since the index is read only when there is one. A
        // mapped index can also lie beyond the current peers.
        if (!index || *index >= config.peers.size()) {
            error(QStringLiteral("Cannot record how device %1 was reached: it has no peer").arg(deviceId));
            return;
        }
        // The record is written to disk: off the GUI thread, as the other peer changes are.
        app.runInBackground([store = app.configManager, tunnelId = app.activeTunnelId,
                             key = config.peers[*index].publicKey,
                             path = ConfigTypes::OpenedPath{method, endpoint.toStdString()}, deviceId] {
            if (!store->recordOpenedPath(tunnelId, key, path))
                error(QStringLiteral("Cannot record how device %1 was reached").arg(deviceId));
        });
    } catch (const std::exception& exception) {
        error(QStringLiteral("Cannot record how device %1 was reached: %2").arg(deviceId, exception.what()));
    }
}

QString MainAppServerPeers::ownDeviceId() const {
    return app.webSocketManager ? app.webSocketManager->deviceUuid() : QString();
}

// The mapping is renumbered only after the wrapper has confirmed the removal; doing it earlier
// would point later devices at the wrong peers if the removal failed. Removing b from a to 0, b to
// 1 and c to 2 leaves a to 0 and c to 1.
void MainAppServerPeers::removePeerForDevice(const QString& deviceId, std::function<void(bool)> done) {
    if (deviceId.isEmpty()) {
        error("Cannot remove peer: Invalid device ID");
        return done(false);
    }
    const auto index = peerDeviceMapping.indexFor(deviceId);
    if (!index) {
        error(QStringLiteral("No peer found for device ID: %1").arg(deviceId));
        return done(false);
    }
    info(QStringLiteral("Removing peer at index %1 for device ID %2").arg(*index).arg(deviceId));
    // Other devices on this index go whatever becomes of the removal: the peer is this device's.
    peerDeviceMapping.dropSharers(deviceId);
    std::size_t peerCount = 0;
    try {
        peerCount = serverConfig().peers.size();
    } catch (const std::exception& exception) {
        // The device keeps its entry here, unlike in the failures further down: an unreadable
        // configuration does not show that the index is wrong.
        error(QStringLiteral("Cannot verify peer index: %1").arg(exception.what()));
        return done(false);
    }
    if (*index >= peerCount) {
        warning(QStringLiteral("Cannot remove peer: Index %1 is invalid (peer count: %2). Clearing stale mapping.")
                    .arg(*index)
                    .arg(peerCount));
        // The answer is still false: only the mapping entry went, no peer was removed.
        peerDeviceMapping.clear(deviceId);
        return done(false);
    }
    // Without a wrapper removePeer answers at once, so this function can run before the call
    // returns; the entry is cleared in that case too.
    removePeer(*index, [this, deviceId, index = *index, done = std::move(done)](bool removed) {
        if (!removed) {
            error(QStringLiteral(
                      "Failed to remove peer at index %1 for device %2. Clearing mapping to prevent retry loops.")
                      .arg(index)
                      .arg(deviceId));
            peerDeviceMapping.clear(deviceId);
            return done(false);
        }
        // Entries sharing the index were stale; later peers moved one place forward.
        peerDeviceMapping.removeAndShift(deviceId);
        info(QStringLiteral("Successfully removed peer for device ID: %1").arg(deviceId));
        done(true);
    });
}

// Forgets the device's entry only; the peer itself stays in the tunnel.
void MainAppServerPeers::clearPeerMappingForDevice(const QString& deviceId) { peerDeviceMapping.clear(deviceId); }

void MainAppServerPeers::associateDeviceWithPeer(std::uint64_t index, const QString& deviceId) {
    peerDeviceMapping.associate(index, deviceId);
}

// Throws when there is no active server tunnel. The public key is derived from the stored private
// key on each call, and the private key itself is not put into the answer.
IServerConnections::ServerAnswer MainAppServerPeers::serverAnswer() const {
    const ConfigTypes::TunnelConfig config = serverConfig();
    ServerAnswer answer;
    answer.publicKeyBase64 = ConfigTypes::bytesToBase64(ConfigTypes::derivePublicKey(config.interface.privateKey));
    answer.publicIp = app.currentPublicIp;
    // Clients have to reach the port the tunnel really listens on, which can differ from the
    // stored one.
    answer.listenPort = runningListenPort(config);
    answer.address = text(config.interface.address);
    QStringList dns;
    for (const auto& server : config.interface.dns) dns << text(server);
    answer.dns = dns.join(", ");
    return answer;
}

// The notice is logged even when there is no user interface to show it. The parameter named text
// hides the text() conversion used elsewhere in this code.
void MainAppServerPeers::notify(const QString& title, const QString& text) {
    info(QStringLiteral("MainApp: %1: %2").arg(title, text));
    if (app.uiController) app.uiController->showTrayNotice(title, text);
}
