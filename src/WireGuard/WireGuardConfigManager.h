#pragma once

#include <QString>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "WireGuard/ConfigTypes.h"

class IUserIdSource;

namespace WireGuard {

class NetworkAddressManager;

// The signed-in user's tunnel records: in memory, and on disk as one .conf file per tunnel under the user's
// server and client configuration directories. Shared by the application core and the tunnel wrapper; every
// operation may be called from any thread. Lookups return copies, so no caller holds on to a map entry.
class WireGuardConfigManager {
public:
    static constexpr const char* kDeviceModeSettingsKey = "deviceMode";
    static constexpr const char* kConfigFileName = "config.conf";

    WireGuardConfigManager(std::shared_ptr<NetworkAddressManager> networkAddressManager,
                           const IUserIdSource* authManager);

    // copyTunnelConfig and getTunnelConfig look in the tunnel, server, then client map; getServerConfig and
    // getClientConfig in their own map. An unknown id throws std::runtime_error.
    ConfigTypes::TunnelConfig copyTunnelConfig(const std::string& tunnelId) const;
    ConfigTypes::TunnelConfig getTunnelConfig(const std::string& tunnelId) const;
    ConfigTypes::TunnelConfig getServerConfig(const std::string& tunnelId) const;
    ConfigTypes::TunnelConfig getClientConfig(const std::string& tunnelId) const;
    bool hasTunnelConfig(const std::string& tunnelId) const;
    bool hasClientConfig(const std::string& tunnelId) const;
    std::vector<std::string> getServerTunnelIds() const;
    // Copies that are also logged with their keys redacted.
    ConfigTypes::TunnelConfig getCompleteServerConfig(const std::string& tunnelId) const;
    ConfigTypes::TunnelConfig getCompleteClientConfig(const std::string& tunnelId) const;

    std::optional<ConfigTypes::TunnelConfig> getRuntimeConfig(const std::string& tunnelId) const;
    void setRuntimeConfig(const std::string& tunnelId, const ConfigTypes::TunnelConfig& config);

    // The set operations refuse a record without a private key or an id that cannot be a folder name.
    void setTunnelConfig(const std::string& tunnelId, const ConfigTypes::TunnelConfig& config);
    void setServerConfig(const std::string& tunnelId, const ConfigTypes::TunnelConfig& config);
    void setClientConfig(const std::string& tunnelId, const ConfigTypes::TunnelConfig& config);
    bool updateListenPort(const std::string& tunnelId, std::int32_t port);
    // Stores how the server opened the path of the client with that key; the record's later writers keep it until
    // the next opening replaces it or the peer goes. False (logged) when the server tunnel has no such peer or the
    // save failed.
    bool recordOpenedPath(const std::string& tunnelId, const ConfigTypes::KeyBytes& peerKey,
                          const ConfigTypes::OpenedPath& path);
    // Gives the server tunnel's peers the endpoints they were last heard from (by key; other peers stay as they
    // are) and saves the records when one changed. The number of peers changed, none when the save failed.
    std::optional<std::size_t> keepPeerEndpoints(const std::string& tunnelId,
                                                 const std::map<ConfigTypes::KeyBytes, std::string>& endpoints);
    void removeTunnelConfig(const std::string& tunnelId);
    void snapshotTunnelConfig(const std::string& tunnelId);
    void restoreTunnelConfig(const std::string& tunnelId);

    // "a.b.c.d/32" for a new client of the server tunnel: its key's address inside the tunnel's subnet, moved
    // to a free one when the server or another peer already holds it. The caller serialises this with adding
    // the peer to the record.
    std::string allocateClientAddress(const std::string& tunnelId, const ConfigTypes::KeyBytes& clientPublicKey) const;

    bool loadServerConfigs();
    bool loadClientConfigs();
    bool loadConfigs(bool isServer);
    bool loadConfigs();
    bool saveServerConfigs();
    bool saveClientConfigs();
    bool saveConfigs(bool isServer);
    bool saveConfigs();

    std::string getConfigDirectory(bool isServer) const;
    std::string getConfigDirectory() const;
    std::string getServerConfigsDirectoryPath() const;
    std::string getClientConfigsDirectoryPath() const;
    // The message of the last failed save; empty when none failed.
    std::string getLastError() const;

private:
    using ConfigMap = std::unordered_map<std::string, ConfigTypes::TunnelConfig>;

    static bool isServerMode();
    QString configDirectory(bool isServer) const;
    bool loadConfigsFrom(bool isServer);
    bool saveConfigsOf(bool isServer);
    std::optional<ConfigTypes::TunnelConfig> loadOneConfig(const std::string& path, const char* kindName) const;
    // False (logged) for an id that cannot be a folder name or a record without a private key.
    bool isStorable(const std::string& tunnelId, const ConfigTypes::TunnelConfig& config, const char* kindName) const;
    // Gives a server record without an address its tunnel address.
    void allocateServerAddress(const std::string& tunnelId, ConfigTypes::TunnelConfig& config,
                               const char* logSubject) const;
    void removeConfigDirectory(const std::string& tunnelId, bool isServer) const;
    static void keepOpenedPaths(const ConfigMap& map, const std::string& tunnelId, ConfigTypes::TunnelConfig& incoming);
    ConfigTypes::TunnelConfig lookUp(const ConfigMap& map, const std::string& tunnelId, const char* kindName) const;

    ConfigMap tunnelConfigs;
    ConfigMap serverConfigs;
    ConfigMap clientConfigs;
    ConfigMap serverBackups;
    ConfigMap clientBackups;
    std::shared_ptr<NetworkAddressManager> networkAddressManager;
    const IUserIdSource* authManager;
    mutable std::mutex mutex;
    ConfigMap runtimeConfigs;
    std::string lastError;
};

}  // namespace WireGuard
