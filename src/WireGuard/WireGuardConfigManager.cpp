/*
 * Keeps tunnel records in memory maps guarded by one mutex and mirrors the server and client maps
 * to disk, with one folder per tunnel id. A set call checks the record, gives a server record an
 * address if it has none, stores it under the lock and then writes the whole map of that kind. The
 * mutex is not recursive, so the lock must be released before a save, which takes it again to copy
 * the map and then writes files from the copy. Loading reads the folders, skips unusable ones,
 * registers server subnets with the address manager and swaps in the finished map. Runtime records
 * and backups stay in memory.
 */
#include "WireGuard/WireGuardConfigManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "Utils/LogRedaction.h"
#include "Utils/Logger.h"
#include "Utils/UserDataManager.h"
#include "WireGuard/ConfLine.h"
#include "WireGuard/NetworkAddressManager.h"
#include "WireGuard/WrapperLog.h"

namespace WireGuard {
namespace {

// Any stored device mode other than this exact text counts as client mode.
constexpr const char* kServerModeText = "server";
constexpr const char* kDefaultDeviceMode = "client";
constexpr const char* kHostPrefixSuffix = "/32";

using WrapperLog::text;

// Uses the encoding Qt applies to local file names, so the narrow string names the same file as
// the QString it came from.
std::string narrowPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

std::string addressWithoutPrefix(const std::string& address) { return address.substr(0, address.find('/')); }

// Tunnel ids become folder names: only ids that are safe as one path component are kept.
bool isSafeTunnelId(const std::string& tunnelId) { return UserDataManager::isSafePathComponent(text(tunnelId)); }

// Values come from the service and from peers; one with a line break would add lines to the stored file.
bool isWritable(const std::string& tunnelId, const ConfigTypes::TunnelConfig& config, const char* kindName) {
    // The text is built for its exceptions alone and thrown away. An std::invalid_argument means
    // that a value cannot be written and becomes a logged refusal; other exceptions pass to the
    // caller.
    try {
        (void)config.toConfString();
        return true;
    } catch (const std::invalid_argument& failure) {
        Logger::warning(QStringLiteral("Refused to set %1 config for tunnel %2: %3")
                            .arg(QLatin1String(kindName), text(tunnelId), QString::fromUtf8(failure.what())),
                        __FILE__, __LINE__);
        return false;
    }
}

// The second octet of a stored dotted address, or nothing when the text has no two dots.
std::optional<int> secondOctetOf(const std::string& address) {
    const std::string host = addressWithoutPrefix(address);
    const auto firstDot = host.find('.');
    if (firstDot == std::string::npos) return std::nullopt;
    const auto secondDot = host.find('.', firstDot + 1);
    if (secondDot == std::string::npos) return std::nullopt;
    // std::stoi throws when there is no number between the dots, as in "10.x.0.1" or "10..0.1", so
    // callers need a handler around this function. The value is not limited to 0..255 here.
    return std::stoi(host.substr(firstDot + 1, secondDot - firstDot - 1));
}

// The subnet of a server's clients is the one of the server's own address: the address manager forgets the
// octet it kept for a tunnel when the tunnel stops, and would then hand out the lowest free one instead.
std::optional<int> subnetOctetOfServer(const ConfigTypes::TunnelConfig& server) {
    constexpr int kHighestOctet = 255;
    try {
        const auto octet = secondOctetOf(server.interface.address);
        // A number outside the octet range, such as 300, is treated like an address that names no
        // subnet.
        if (octet && *octet >= 0 && *octet <= kHighestOctet) return octet;
    } catch (const std::exception&) {
        // An address that is not a dotted quad names no subnet.
    }
    return std::nullopt;
}

// Single-host addresses a server record already gives out: its own and its peers', except those of one key.
std::unordered_set<std::string> addressesInUse(const ConfigTypes::TunnelConfig& server,
                                               const ConfigTypes::KeyBytes& exceptKey) {
    std::unordered_set<std::string> used;
    if (!server.interface.address.empty()) used.insert(addressWithoutPrefix(server.interface.address));
    for (const auto& peer : server.peers) {
        // Entries of the client being served must not block it from getting the address it already
        // has.
        if (peer.publicKey == exceptKey) continue;
        for (const auto& allowed : peer.allowedIps) {
            const auto slash = allowed.find('/');
            if (slash == std::string::npos || allowed.substr(slash) == kHostPrefixSuffix) {
                used.insert(addressWithoutPrefix(allowed));
            }
        }
    }
    return used;
}

// Returns the first "/32" entry of the peer with this key, suffix included, so
// allocateClientAddress can pass it on unchanged. Nothing is returned for an unknown key or for a
// peer that has just wider ranges.
std::optional<std::string> hostAddressOfPeer(const ConfigTypes::TunnelConfig& server,
                                             const ConfigTypes::KeyBytes& publicKey) {
    for (const auto& peer : server.peers) {
        if (peer.publicKey != publicKey) continue;
        for (const auto& allowed : peer.allowedIps) {
            if (allowed.ends_with(kHostPrefixSuffix)) return allowed;
        }
    }
    return std::nullopt;
}

}  // namespace

// Loads nothing: the maps stay empty until a load or set call. The user id source is held as a
// plain pointer and not owned, so it has to outlive this object.
WireGuardConfigManager::WireGuardConfigManager(std::shared_ptr<NetworkAddressManager> networkAddressManager,
                                               const IUserIdSource* authManager)
    : networkAddressManager(std::move(networkAddressManager)), authManager(authManager) {}

bool WireGuardConfigManager::isServerMode() {
    // Read from the settings on every call, so a changed mode takes effect at the next load or
    // save that is given no kind. A missing setting means client mode.
    return QSettings().value(kDeviceModeSettingsKey, kDefaultDeviceMode).toString() == QLatin1String(kServerModeText);
}

// The caller hands over one of the guarded maps by reference without reading it; the search and
// the copy of the record both happen under the lock taken here. That is why callers must not hold
// the mutex already.
ConfigTypes::TunnelConfig WireGuardConfigManager::lookUp(const ConfigMap& map, const std::string& tunnelId,
                                                         const char* kindName) const {
    const std::lock_guard lock(mutex);
    const auto found = map.find(tunnelId);
    if (found == map.end()) {
        throw std::runtime_error(std::string(kindName) + " configuration not found for tunnel: " + tunnelId);
    }
    return found->second;
}

ConfigTypes::TunnelConfig WireGuardConfigManager::copyTunnelConfig(const std::string& tunnelId) const {
    const std::lock_guard lock(mutex);
    // The first map with the id wins. setTunnelConfig puts a record in the tunnel map and in one
    // of the other two, while a load fills just the server or client map, so after a restart the
    // record is found further down this list.
    for (const ConfigMap* map : {&tunnelConfigs, &serverConfigs, &clientConfigs}) {
        if (const auto found = map->find(tunnelId); found != map->end()) return found->second;
    }
    throw std::runtime_error("Tunnel configuration not found for tunnel: " + tunnelId);
}

ConfigTypes::TunnelConfig WireGuardConfigManager::getTunnelConfig(const std::string& tunnelId) const {
    return copyTunnelConfig(tunnelId);
}

ConfigTypes::TunnelConfig WireGuardConfigManager::getServerConfig(const std::string& tunnelId) const {
    return lookUp(serverConfigs, tunnelId, "Server");
}

ConfigTypes::TunnelConfig WireGuardConfigManager::getClientConfig(const std::string& tunnelId) const {
    return lookUp(clientConfigs, tunnelId, "Client");
}

bool WireGuardConfigManager::hasTunnelConfig(const std::string& tunnelId) const {
    const std::lock_guard lock(mutex);
    return tunnelConfigs.contains(tunnelId) || serverConfigs.contains(tunnelId) || clientConfigs.contains(tunnelId);
}

bool WireGuardConfigManager::hasClientConfig(const std::string& tunnelId) const {
    const std::lock_guard lock(mutex);
    return clientConfigs.contains(tunnelId);
}

// The order is that of an unordered map and can differ between calls. A listed tunnel may be gone
// by the time the caller looks it up, and getServerConfig then throws.
std::vector<std::string> WireGuardConfigManager::getServerTunnelIds() const {
    const std::lock_guard lock(mutex);
    std::vector<std::string> ids;
    ids.reserve(serverConfigs.size());
    for (const auto& [id, config] : serverConfigs) ids.push_back(id);
    return ids;
}

// Redaction applies to the logged text alone: the returned record still holds its private key. An
// unknown id throws, as in getServerConfig.
ConfigTypes::TunnelConfig WireGuardConfigManager::getCompleteServerConfig(const std::string& tunnelId) const {
    ConfigTypes::TunnelConfig config = getServerConfig(tunnelId);
    Logger::debug("Generated complete server config for tunnel: " +
                      LogRedaction::redactKeyValueLines(text(config.toConfString())),
                  __FILE__, __LINE__);
    return config;
}

ConfigTypes::TunnelConfig WireGuardConfigManager::getCompleteClientConfig(const std::string& tunnelId) const {
    ConfigTypes::TunnelConfig config = getClientConfig(tunnelId);
    Logger::debug("Generated complete client config for tunnel: " +
                      LogRedaction::redactKeyValueLines(text(config.toConfString())),
                  __FILE__, __LINE__);
    return config;
}

// Unlike the other lookups, a missing record is an ordinary answer here and not an exception.
std::optional<ConfigTypes::TunnelConfig> WireGuardConfigManager::getRuntimeConfig(const std::string& tunnelId) const {
    const std::lock_guard lock(mutex);
    const auto found = runtimeConfigs.find(tunnelId);
    if (found == runtimeConfigs.end()) return std::nullopt;
    return found->second;
}

// Replaces the earlier runtime record as a whole. There is no check of the id or the values
// because this map is not written to disk; the entry stays until it is replaced or
// removeTunnelConfig erases it.
void WireGuardConfigManager::setRuntimeConfig(const std::string& tunnelId, const ConfigTypes::TunnelConfig& config) {
    const std::lock_guard lock(mutex);
    runtimeConfigs.insert_or_assign(tunnelId, config);
}

// Fills in the address in the caller's copy before that copy enters a map. An address that is
// present is kept, since clients of the tunnel have theirs in the same subnet. The private key
// must not be empty, which isStorable has checked by then.
void WireGuardConfigManager::allocateServerAddress(const std::string& tunnelId, ConfigTypes::TunnelConfig& config,
                                                   const char* logSubject) const {
    if (!config.interface.address.empty()) {
        Logger::info(QStringLiteral("Preserving existing IP address for %1 %2: %3")
                         .arg(QLatin1String(logSubject), text(tunnelId), text(config.interface.address)),
                     __FILE__, __LINE__);
        return;
    }
    const ConfigTypes::KeyBytes publicKey = ConfigTypes::derivePublicKey(config.interface.privateKey);
    config.interface.address = networkAddressManager->calculateServerIP(tunnelId, publicKey) + "/16";
    Logger::info(QStringLiteral("Allocated new IP address for %1 %2: %3")
                     .arg(QLatin1String(logSubject), text(tunnelId), text(config.interface.address)),
                 __FILE__, __LINE__);
}

// The first check that fails ends the test and writes the warning, so a refused record is logged
// once. The id comes first because it later becomes part of a path.
bool WireGuardConfigManager::isStorable(const std::string& tunnelId, const ConfigTypes::TunnelConfig& config,
                                        const char* kindName) const {
    if (!isSafeTunnelId(tunnelId)) {
        Logger::warning(QStringLiteral("Refused to set %1 config for a tunnel id that is not a safe folder name: %2")
                            .arg(QLatin1String(kindName), text(tunnelId)),
                        __FILE__, __LINE__);
        return false;
    }
    if (config.interface.privateKey.empty()) {
        Logger::warning(QStringLiteral("Attempted to set %1 config without a private key for tunnel: %2")
                            .arg(QLatin1String(kindName), text(tunnelId)),
                        __FILE__, __LINE__);
        return false;
    }
    return isWritable(tunnelId, config, kindName);
}

// Works on a copy because an address may be added to it. The caller's record does not change, so a
// newly allocated address has to be read back with getServerConfig.
void WireGuardConfigManager::setServerConfig(const std::string& tunnelId, const ConfigTypes::TunnelConfig& config) {
    ConfigTypes::TunnelConfig copy = config;
    if (!isStorable(tunnelId, copy, "server")) return;
    allocateServerAddress(tunnelId, copy, "server tunnel");
    {
        const std::lock_guard lock(mutex);
        // Must share one locked section with the replacement below. If the lock were released in
        // between, a path recorded at that moment would be overwritten by the older record.
        keepOpenedPaths(serverConfigs, tunnelId, copy);
        serverConfigs.insert_or_assign(tunnelId, std::move(copy));
    }
    // A failed save is logged and not reported to the caller; the new record stays in use in
    // memory and goes to disk with the next successful save.
    if (!saveServerConfigs()) {
        Logger::warning("Failed to save server configs to disk after setting server config.", __FILE__, __LINE__);
    }
}

// Sorts a record into the server or client map by its content and keeps a second copy in the
// tunnel map, where copyTunnelConfig looks first.
void WireGuardConfigManager::setTunnelConfig(const std::string& tunnelId, const ConfigTypes::TunnelConfig& config) {
    Logger::info(text("Setting tunnel config for tunnel: " + tunnelId), __FILE__, __LINE__);
    ConfigTypes::TunnelConfig copy = config;
    if (!isStorable(tunnelId, copy, "tunnel")) return;
    // A record without peers counts as a server even when its flag is off, as a server may have no
    // clients yet. With the flag off, 0 peers means server and 1 peer means client; with the flag
    // on, 3 peers still mean server. The flag itself is left as it came.
    const bool isServerRecord = copy.peers.empty() || copy.isServer;
    if (isServerRecord) allocateServerAddress(tunnelId, copy, "tunnel");
    {
        const std::lock_guard lock(mutex);
        // Has to run before both inserts, so that the two maps receive the same opened paths.
        if (isServerRecord) keepOpenedPaths(serverConfigs, tunnelId, copy);
        // This insert copies and the next one moves, so their order matters: swapped, the tunnel
        // map would receive a record that has been moved from.
        tunnelConfigs.insert_or_assign(tunnelId, copy);
        (isServerRecord ? serverConfigs : clientConfigs).insert_or_assign(tunnelId, std::move(copy));
    }
    // The map the record went to, whatever the device mode: a server record saved only in server mode
    // would be gone after a restart in client mode.
    if (!saveConfigs(isServerRecord)) {
        Logger::warning("Failed to save tunnel configs to disk after setting tunnel config.", __FILE__, __LINE__);
    }
}

// Stores the record as given: no address is allocated and no opened paths are merged in, as both
// belong to server records.
void WireGuardConfigManager::setClientConfig(const std::string& tunnelId, const ConfigTypes::TunnelConfig& config) {
    Logger::info(text("Setting client config for tunnel: " + tunnelId), __FILE__, __LINE__);
    if (!isSafeTunnelId(tunnelId)) {
        Logger::warning(
            text("Refused to set client config for a tunnel id that is not a safe folder name: " + tunnelId), __FILE__,
            __LINE__);
        return;
    }
    // Tested before the map changes, because one unwritable value in a stored record would disturb
    // later saves of the whole client map.
    if (!isWritable(tunnelId, config, "client")) return;
    {
        const std::lock_guard lock(mutex);
        clientConfigs.insert_or_assign(tunnelId, config);
    }
    if (!saveClientConfigs()) {
        Logger::warning("Failed to save client configs to disk after setting client config.", __FILE__, __LINE__);
    }
}

// Changes the port in memory and does not save; the next save of that kind writes it. The runtime
// record and the backups keep their old port.
bool WireGuardConfigManager::updateListenPort(const std::string& tunnelId, std::int32_t port) {
    bool found = false;
    {
        const std::lock_guard lock(mutex);
        // No stop at the first match: a record set through setTunnelConfig exists twice, and both
        // copies must show the same port.
        for (ConfigMap* map : {&tunnelConfigs, &serverConfigs, &clientConfigs}) {
            const auto entry = map->find(tunnelId);
            if (entry == map->end()) continue;
            entry->second.interface.listenPort = port;
            found = true;
        }
    }
    if (!found) {
        Logger::warning(
            QStringLiteral("WireGuardConfigManager: Cannot update listen port, unknown tunnel %1").arg(text(tunnelId)),
            __FILE__, __LINE__);
        return false;
    }
    Logger::info(
        QStringLiteral("WireGuardConfigManager: Listen port for tunnel %1 updated to %2").arg(text(tunnelId)).arg(port),
        __FILE__, __LINE__);
    return true;
}

bool WireGuardConfigManager::recordOpenedPath(const std::string& tunnelId, const ConfigTypes::KeyBytes& peerKey,
                                              const ConfigTypes::OpenedPath& path) {
    // This method writes straight into a stored record, past the isWritable check of the set
    // calls, so the endpoint has to be checked here, before anything changes.
    if (!ConfigTypes::fitsOnConfLine(path.endpoint)) {
        Logger::warning(QStringLiteral("WireGuardConfigManager: Refused an opened path of tunnel %1 with a line break")
                            .arg(text(tunnelId)),
                        __FILE__, __LINE__);
        return false;
    }
    bool found = false;
    {
        const std::lock_guard lock(mutex);
        // Both copies are updated, as copyTunnelConfig reads the tunnel map first while the save
        // below takes the server map.
        for (ConfigMap* map : {&tunnelConfigs, &serverConfigs}) {
            const auto entry = map->find(tunnelId);
            if (entry == map->end()) continue;
            for (auto& peer : entry->second.peers) {
                if (peer.publicKey != peerKey) continue;
                peer.openedPath = path;
                found = true;
            }
        }
    }
    if (!found) {
        Logger::warning(QStringLiteral("WireGuardConfigManager: No peer of server tunnel %1 to record its opened path")
                            .arg(text(tunnelId)),
                        __FILE__, __LINE__);
        return false;
    }
    // When the save fails the path still stays in memory, so false does not mean that the record
    // is unchanged.
    return saveServerConfigs();
}

// Zero and an empty result differ: zero means there was nothing to write, which includes an
// unknown tunnel, and an empty result means that changes were made in memory but could not be
// saved.
std::optional<std::size_t> WireGuardConfigManager::keepPeerEndpoints(
    const std::string& tunnelId, const std::map<ConfigTypes::KeyBytes, std::string>& endpoints) {
    std::size_t changed = 0;
    {
        const std::lock_guard lock(mutex);
        const auto entry = serverConfigs.find(tunnelId);
        if (entry == serverConfigs.end()) return 0;
        for (auto& peer : entry->second.peers) {
            // With three peers, one heard at a new endpoint, one at its stored endpoint and one
            // absent from the map, just the first is changed. The count is 1 and a single save
            // follows the loop.
            const auto heard = endpoints.find(peer.publicKey);
            if (heard == endpoints.end() || peer.endpoint == heard->second ||
                !ConfigTypes::fitsOnConfLine(heard->second))
                continue;
            peer.endpoint = heard->second;
            ++changed;
        }
    }
    // Without a change the files are left alone, since a save rewrites every server record and not
    // this one alone.
    if (changed == 0) return 0;
    if (!saveServerConfigs()) return std::nullopt;
    return changed;
}

// Writers that read the record before recordOpenedPath changed it must not take the path back out.
void WireGuardConfigManager::keepOpenedPaths(const ConfigMap& map, const std::string& tunnelId,
                                             ConfigTypes::TunnelConfig& incoming) {
    // The caller must hold the mutex. This function is static and cannot take it, and the map has
    // to stay unchanged until the incoming record is stored.
    const auto stored = map.find(tunnelId);
    if (stored == map.end()) return;
    for (auto& peer : incoming.peers) {
        for (const auto& known : stored->second.peers) {
            // The stored path wins even over one in the incoming record, so a set call cannot
            // replace it; recordOpenedPath can. A stored peer without a path leaves the incoming
            // one as it is, and a peer missing from the incoming record goes together with its
            // path.
            if (known.publicKey == peer.publicKey && known.openedPath) peer.openedPath = known.openedPath;
        }
    }
}

// The maps are cleared before the folders are deleted, so a save that copies its map afterwards
// does not create the folder again. Backups go as well, which means restoreTunnelConfig cannot
// bring a removed tunnel back.
void WireGuardConfigManager::removeTunnelConfig(const std::string& tunnelId) {
    {
        const std::lock_guard lock(mutex);
        for (ConfigMap* map :
             {&serverConfigs, &tunnelConfigs, &clientConfigs, &serverBackups, &clientBackups, &runtimeConfigs}) {
            map->erase(tunnelId);
        }
    }
    // An id such as ".." must never pick the folder that is removed with all its contents.
    if (!isSafeTunnelId(tunnelId)) {
        Logger::warning(
            text("Not removing config directories of a tunnel id that is not a safe folder name: " + tunnelId),
            __FILE__, __LINE__);
        return;
    }
    // Both kinds are tried without asking which one the tunnel was; a folder that does not exist
    // counts as removed.
    removeConfigDirectory(tunnelId, true);
    removeConfigDirectory(tunnelId, false);
}

void WireGuardConfigManager::removeConfigDirectory(const std::string& tunnelId, bool isServer) const {
    const QString path = configDirectory(isServer) + "/" + text(tunnelId);
    QDir directory(path);
    // removeRecursively returns false when some entry could not be deleted. That is logged and
    // otherwise ignored, and the tunnel is gone from memory either way.
    if (!directory.exists() || directory.removeRecursively()) return;
    Logger::warning(text(std::string("Failed to remove ") + (isServer ? "server" : "client") +
                         " config directory for tunnel: " + tunnelId),
                    __FILE__, __LINE__);
}

// Copies the server and client records of a tunnel so that restoreTunnelConfig can undo later
// changes. There is one backup per kind, and a new snapshot replaces it.
void WireGuardConfigManager::snapshotTunnelConfig(const std::string& tunnelId) {
    const std::lock_guard lock(mutex);
    for (auto [source, backup] :
         {std::pair{&serverConfigs, &serverBackups}, std::pair{&clientConfigs, &clientBackups}}) {
        const auto found = source->find(tunnelId);
        if (found == source->end()) {
            // Drops the backup of an earlier snapshot; otherwise a restore would bring back a
            // record that did not exist when this snapshot was taken.
            backup->erase(tunnelId);
        } else {
            backup->insert_or_assign(tunnelId, found->second);
        }
    }
}

// Changes memory and not the disk, so the caller has to save if the files should match. The backup
// is kept and can be restored again.
void WireGuardConfigManager::restoreTunnelConfig(const std::string& tunnelId) {
    const std::lock_guard lock(mutex);
    for (auto [target, backup] :
         {std::pair{&serverConfigs, &serverBackups}, std::pair{&clientConfigs, &clientBackups}}) {
        const auto found = backup->find(tunnelId);
        // No backup means no change: a record added after the snapshot stays where it is.
        if (found != backup->end()) target->insert_or_assign(tunnelId, found->second);
    }
}

std::string WireGuardConfigManager::allocateClientAddress(const std::string& tunnelId,
                                                          const ConfigTypes::KeyBytes& clientPublicKey) const {
    // Filled with a copy so that the lock is free again before the address manager is called. For
    // an unknown tunnel it stays a default record.
    ConfigTypes::TunnelConfig server;
    {
        const std::lock_guard lock(mutex);
        if (const auto found = serverConfigs.find(tunnelId); found != serverConfigs.end()) server = found->second;
    }
    if (auto existing = hostAddressOfPeer(server, clientPublicKey)) return *existing;
    return networkAddressManager->calculateUniqueClientIP(tunnelId, subnetOctetOfServer(server), clientPublicKey,
                                                          addressesInUse(server, clientPublicKey)) +
           kHostPrefixSuffix;
}

bool WireGuardConfigManager::loadServerConfigs() { return loadConfigsFrom(true); }

bool WireGuardConfigManager::loadClientConfigs() { return loadConfigsFrom(false); }

bool WireGuardConfigManager::loadConfigs(bool isServer) { return loadConfigsFrom(isServer); }

// Without an argument the device mode picks the kind, so in client mode the server records are not
// loaded by this call.
bool WireGuardConfigManager::loadConfigs() { return loadConfigsFrom(isServerMode()); }

// Accepts a file if it can be read and has both a private key and an address. An exception from
// parsing is left to loadConfigsFrom, which handles it per file.
std::optional<ConfigTypes::TunnelConfig> WireGuardConfigManager::loadOneConfig(const std::string& path,
                                                                               const char* kindName) const {
    ConfigTypes::TunnelConfig config;
    if (!config.loadFromFile(path)) {
        Logger::warning(text(std::string("Failed to load ") + kindName + " config from: " + path), __FILE__, __LINE__);
        return std::nullopt;
    }
    if (config.interface.privateKey.empty()) {
        Logger::warning(text("Ignoring config with no private key (file is empty or truncated): " + path), __FILE__,
                        __LINE__);
        return std::nullopt;
    }
    // No address is allocated during a load, and a server's subnet is read from this field, so the
    // record would be of no use without it.
    if (config.interface.address.empty()) {
        Logger::warning(text("Ignoring config with no interface address: " + path), __FILE__, __LINE__);
        return std::nullopt;
    }
    return config;
}

// Reports true even when single files were skipped, as those are just logged. A missing folder,
// normal before the first save, also gives true and leaves the map in memory as it was.
bool WireGuardConfigManager::loadConfigsFrom(bool isServer) {
    const char* kindName = isServer ? "server" : "client";
    const QString capitalKind = isServer ? QStringLiteral("Server") : QStringLiteral("Client");
    const QString directoryPath = configDirectory(isServer);
    Logger::info(QStringLiteral("Loading %1 configs from disk at: %2").arg(QLatin1String(kindName), directoryPath),
                 __FILE__, __LINE__);
    const QDir directory(directoryPath);
    if (!directory.exists()) {
        Logger::info(capitalKind + " config directory does not exist, will be created when needed.", __FILE__,
                     __LINE__);
        return true;
    }

    // Built aside and moved in at the end, so other threads see either the old map or the complete
    // new one, and no lock is held while files are read.
    ConfigMap loaded;
    std::vector<std::pair<std::string, int>> subnets;
    for (const QString& name : directory.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        const std::string tunnelId = name.toStdString();
        const std::string path = narrowPath(directory.filePath(name) + "/" + kConfigFileName);
        // The folder name becomes the tunnel id, so it has to pass the same test as the ids given
        // to the set calls.
        if (!UserDataManager::isSafePathComponent(name)) {
            Logger::warning(text("Ignoring config directory whose name is not a tunnel id: " + path), __FILE__,
                            __LINE__);
            continue;
        }
        // One damaged file must not keep the user's other tunnels from loading.
        try {
            auto config = loadOneConfig(path, kindName);
            if (!config) continue;
            // The directory decides the kind, whatever the flag was after reading the file.
            config->isServer = isServer;
            if (isServer) {
                // An address such as "10.x.0.1/16" makes secondOctetOf throw before the record is
                // added, so that tunnel is skipped. An address without two dots is loaded but
                // registers no subnet.
                if (const auto octet = secondOctetOf(config->interface.address)) subnets.emplace_back(tunnelId, *octet);
            }
            loaded.insert_or_assign(tunnelId, std::move(*config));
        } catch (const std::exception& error) {
            Logger::warning(QStringLiteral("Ignoring %1 config that cannot be read: %2 (%3)")
                                .arg(QLatin1String(kindName), text(path), QString::fromUtf8(error.what())),
                            __FILE__, __LINE__);
        }
    }
    for (const auto& [tunnelId, octet] : subnets) networkAddressManager->registerSubnet(tunnelId, octet);

    // Replaces the whole map: a record of this kind that was in memory but not on disk is gone
    // afterwards.
    const std::lock_guard lock(mutex);
    (isServer ? serverConfigs : clientConfigs) = std::move(loaded);
    return true;
}

bool WireGuardConfigManager::saveServerConfigs() { return saveConfigsOf(true); }

bool WireGuardConfigManager::saveClientConfigs() { return saveConfigsOf(false); }

bool WireGuardConfigManager::saveConfigs(bool isServer) { return saveConfigsOf(isServer); }

bool WireGuardConfigManager::saveConfigs() { return saveConfigsOf(isServerMode()); }

// Writes every record of one kind, not just the changed one. Folders of tunnels no longer in the
// map are left alone here; removeTunnelConfig deletes them.
bool WireGuardConfigManager::saveConfigsOf(bool isServer) {
    // A copy, so that slow disk writes do not block other threads. A change made during the
    // writing is not part of this save.
    ConfigMap snapshot;
    {
        const std::lock_guard lock(mutex);
        snapshot = isServer ? serverConfigs : clientConfigs;
    }
    const QString directory = configDirectory(isServer);
    if (!isServer) Logger::info("Saving client configs to disk at: " + directory, __FILE__, __LINE__);
    for (const auto& [tunnelId, config] : snapshot) {
        const QString tunnelDirectory = directory + "/" + text(tunnelId);
        UserDataManager::ensureDirectoryExists(tunnelDirectory);
        const std::string path = narrowPath(tunnelDirectory + "/" + kConfigFileName);
        // The first failure ends the save. Records after it in the map's unspecified order are not
        // written by this call.
        if (config.saveToFile(path)) continue;
        const std::string message =
            std::string("Failed to save ") + (isServer ? "server" : "client") + " config to " + path;
        {
            // lastError shares the mutex with the maps. It is locked again for this one
            // assignment, since the copy's lock has long been released.
            const std::lock_guard lock(mutex);
            lastError = message;
        }
        Logger::error(text("Error: " + message), __FILE__, __LINE__);
        return false;
    }
    return true;
}

// Asked for on each call and not cached, so the user id source is consulted every time.
QString WireGuardConfigManager::configDirectory(bool isServer) const {
    return isServer ? UserDataManager::getServerConfigsDirectory(authManager)
                    : UserDataManager::getClientConfigsDirectory(authManager);
}

std::string WireGuardConfigManager::getConfigDirectory(bool isServer) const {
    return narrowPath(configDirectory(isServer));
}

std::string WireGuardConfigManager::getConfigDirectory() const { return getConfigDirectory(isServerMode()); }

std::string WireGuardConfigManager::getServerConfigsDirectoryPath() const { return getConfigDirectory(true); }

std::string WireGuardConfigManager::getClientConfigsDirectoryPath() const { return getConfigDirectory(false); }

// Returns a copy made under the lock, because a save on another thread may be replacing the text.
std::string WireGuardConfigManager::getLastError() const {
    const std::lock_guard lock(mutex);
    return lastError;
}

}  // namespace WireGuard
