/*
 * Brings WireGuard tunnels up and down and keeps the table of which tunnel runs on which interface
 * in step with the platform. Activation creates an interface, resolves client endpoints, sets
 * routes, applies the configuration with a few alternative listen ports and, for a server, asks
 * the gateway to forward the port that was bound. A failure after the interface is recorded is
 * undone by a guard object. Deactivation and removal take the interface down first and drop its
 * table entry afterwards. Because tunnelMutex is released between such steps, they compare the
 * table again before erasing. Activation reads a stored configuration, so the tunnel needs a
 * record, such as the one createTunnel makes, beforehand.
 */
#include <QHostAddress>
#include <algorithm>
#include <random>
#include <stdexcept>

#include "KeyPair.h"
#include "Utils/StringUtils.h"
#include "WireGuard/EndpointResolver.h"
#include "WireGuard/NetworkAddressManager.h"
#include "WireGuard/PortForwardingManager.h"
#include "WireGuard/WireGuardConfigManager.h"
#include "WireGuard/WireGuardWrapperBase.h"
#include "WireGuard/WrapperLog.h"

namespace WireGuard {
namespace {

using namespace WrapperLog;

// Resolvers that tunnelDnsServers falls back to when a client configuration names no usable IPv4
// server.
constexpr const char* kServerDnsPrimary = "1.1.1.1";
constexpr const char* kServerDnsSecondary = "1.0.0.1";

// A host name does not parse as an address and leaves QHostAddress null, so names and IPv6
// addresses both give false.
bool isIpv4Address(const std::string& text) {
    const QHostAddress address(QString::fromStdString(text));
    return !address.isNull() && address.protocol() == QAbstractSocket::IPv4Protocol;
}

}  // namespace

// Undoes an activation that fails after it recorded its interface, however it leaves.
class WireGuardWrapperBase::ActivationRollbackGuard {
public:
    // Takes the strings by value and keeps its own copies, so the roll-back does not depend on the
    // caller's variables still being unchanged when the destructor runs.
    ActivationRollbackGuard(WireGuardWrapperBase& wrapper, std::string tunnelId, std::string interfaceName,
                            std::uint64_t generation)
        : wrapper(wrapper),
          tunnelId(std::move(tunnelId)),
          interfaceName(std::move(interfaceName)),
          generation(generation) {}
    // Runs on an early return as well as during exception unwinding, which is why
    // rollbackFailedActivation is noexcept and handles exceptions itself.
    ~ActivationRollbackGuard() {
        if (armed) wrapper.rollbackFailedActivation(tunnelId, interfaceName, generation);
    }
    // A copy would be armed too and would run the roll-back a second time.
    ActivationRollbackGuard(const ActivationRollbackGuard&) = delete;
    ActivationRollbackGuard& operator=(const ActivationRollbackGuard&) = delete;

    void disarm() { armed = false; }

private:
    WireGuardWrapperBase& wrapper;
    const std::string tunnelId;
    const std::string interfaceName;
    // Tells this activation from a later one of the same tunnel that was given the same interface
    // name.
    const std::uint64_t generation;
    bool armed = true;
};

// Makes and saves a server record without starting anything. The lock covers the existence check
// and the write, so two calls for the same new ID cannot both pass the check. getServerConfig
// reports a missing record by throwing, so reaching the line after it means the ID is taken.
bool WireGuardWrapperBase::createTunnel(const std::string& tunnelId) {
    const std::lock_guard lock(tunnelMutex);
    try {
        configManager->getServerConfig(tunnelId);
        error(QStringLiteral("Tunnel ID %1 already exists. Cannot create new tunnel.").arg(text(tunnelId)));
        setLastError("Tunnel already exists.");
        return false;
    } catch (const std::exception&) {
        // No server record yet: make one.
    }
    const KeyPair keys = generateKeyPair();
    ConfigTypes::TunnelConfig config;
    config.interface.privateKey = keys.privateKey;
    // The /16 matches kServerRoutePrefixLength, with which interfaceRoutes later derives the
    // server's subnet from this address. The public key goes into the address calculation, so the
    // keys must exist first.
    config.interface.address = networkAddressManager->calculateServerIP(tunnelId, keys.publicKey) + "/16";
    config.interface.listenPort = ConfigTypes::getConfiguredListenPort();
    config.interface.mtu = kServerMtu;
    config.setDefaultDns();
    config.isServer = true;

    configManager->setServerConfig(tunnelId, config);
    // The store refuses some records with only a log line; that must not read as a created tunnel.
    if (!configManager->hasTunnelConfig(tunnelId)) {
        setLastError("Tunnel configuration was refused by the store.");
        return false;
    }
    if (!configManager->saveConfigs()) {
        error("Failed to save configurations after creating tunnel.");
        setLastError("Failed to save configs.");
        return false;
    }
    info(QStringLiteral("WireGuardWrapperBase: Created new tunnel %1").arg(text(tunnelId)));
    return true;
}

// Stops an earlier run of the tunnel, creates and records a new interface, then works through
// endpoints, routes, client networking, configuration and port forwarding in that order. Each
// failing step returns false with a last error, and the guard takes the new interface down again.
bool WireGuardWrapperBase::activateTunnel(const std::string& tunnelId) {
    const OperationScope counted(*this);
    // Clears the reason left by an earlier activation, so that it is not read as the outcome of
    // this one.
    setNatUnavailableReason({});

    std::optional<std::string> previousInterface;
    {
        const std::lock_guard lock(tunnelMutex);
        previousInterface = activeInterfaceLocked(tunnelId);
        // The entry goes before the interface is torn down, so a look-up in between does not hand
        // out an interface that is disappearing. The removal itself runs after the lock is
        // released.
        activeTunnels.erase(tunnelId);
    }
    if (previousInterface) {
        warning(QStringLiteral("WireGuardWrapperBase: Tunnel %1 already has active interface %2, stopping it before "
                               "re-activation")
                    .arg(text(tunnelId), text(*previousInterface)));
        platformRemoveInterface(*previousInterface);
        portForwardingManager->releasePortForwarding(*previousInterface);
    }

    ConfigTypes::TunnelConfig config;
    std::string interfaceName;
    std::uint64_t generation = 0;
    {
        // Held from reading the configuration until the new interface is recorded, so no other
        // thread sees an interface that exists but has no table entry. platformCreateInterface
        // therefore runs under tunnelMutex and must not lock it.
        const std::lock_guard lock(tunnelMutex);
        try {
            config = configManager->copyTunnelConfig(tunnelId);
        } catch (const std::exception& exception) {
            setLastError("Tunnel config not found.");
            error(QStringLiteral("WireGuardWrapperBase: Tunnel config not found for %1: %2")
                      .arg(text(tunnelId), text(exception.what())));
            return false;
        }
        if (!runPlatformOperation([&] { return platformCreateInterface(std::nullopt, interfaceName); },
                                  "Platform-specific interface creation failed.")) {
            error(QStringLiteral("WireGuardWrapperBase: Platform-specific interface creation failed: %1")
                      .arg(text(getLastError())));
            return false;
        }
        activeTunnels[tunnelId] = interfaceName;
        // Interface names can be reused, so the name alone does not identify an activation. If one
        // activation gets generation 7 and a newer one of the same tunnel gets 8 on the same name,
        // a late failure of the first finds 8 recorded and leaves the interface alone.
        generation = ++lastActivationGeneration;
        activationGenerations[tunnelId] = generation;
    }
    // Must come after the table entries are written, because the roll-back acts only on an
    // interface still recorded with this generation. The returns above it have recorded nothing
    // that needs undoing.
    ActivationRollbackGuard rollback(*this, tunnelId, interfaceName, generation);

    // Endpoints are resolved before any route is set: once the peers' allowed IPs lead into the
    // tunnel, a look-up could be sent into a tunnel that is not connected yet. The results go into
    // the local config that is applied further down.
    if (!config.isServer && !prepareClientEndpoints({tunnelId, interfaceName}, config)) return false;
    if (config.interface.address.empty()) {
        error("WireGuardWrapperBase: Configuration does not contain a valid IP address.");
        setLastError("No IP address.");
        return false;
    }
    // No value means the subnet calculation failed; an empty list is a valid result for a client
    // without allowed IPs, and activation goes on with it.
    const auto routes = interfaceRoutes(config);
    if (!routes) return false;
    if (!runPlatformOperation([&] { return configureInterface(interfaceName, config.interface.address, *routes); },
                              "Configure interface failed.")) {
        error(QStringLiteral("WireGuardWrapperBase: Failed to configure interface: %1").arg(text(getLastError())));
        return false;
    }
    // Neither call returns a status, so trouble in these client steps does not by itself fail the
    // activation.
    if (!config.isServer) {
        keepHostsOutsideConnectingTunnel(interfaceName);
        setUpClientNetworking(interfaceName, config);
    }

    // Starts as the requested port and comes back as the one actually bound. With a requested port
    // of 0 and a successful bind on 30000, the gateway is asked to forward 30000.
    int port = config.interface.listenPort;
    if (!runPlatformOperation([&] { return applyConfigurationWithPort(tunnelId, config, port); },
                              "Apply config failed.")) {
        error(QStringLiteral("WireGuardWrapperBase: Failed to apply complete configuration after activating tunnel: "
                             "%1")
                  .arg(text(getLastError())));
        return false;
    }
    // Comes after the configuration is applied because the bound port is not known earlier, and
    // before the guard is disarmed, so an exception thrown here still takes the interface down.
    if (config.isServer) portForwardingManager->startPortForwarding(interfaceName, port);

    rollback.disarm();
    info(QStringLiteral("WireGuardWrapperBase: Activated tunnel %1").arg(text(tunnelId)));
    return true;
}

// Replaces each peer's endpoint in config with its resolved form, then names the first peer's host
// to the platform so that its route can be prepared. One endpoint that cannot be resolved fails
// the whole call; peers handled before it keep their replaced values.
bool WireGuardWrapperBase::prepareClientEndpoints(const TunnelInterface& tunnel, ConfigTypes::TunnelConfig& config) {
    for (auto& peer : config.peers) {
        // A peer without an endpoint has nothing to resolve and is not an error.
        if (!peer.endpoint) continue;
        const auto resolved = resolveEndpoint(*peer.endpoint);
        if (!resolved) {
            setLastError("Could not resolve endpoint " + *peer.endpoint + ".");
            error(QStringLiteral("WireGuardWrapperBase: %1").arg(text(getLastError())));
            return false;
        }
        if (*resolved != *peer.endpoint) {
            info(QStringLiteral("WireGuardWrapperBase: Resolved endpoint %1 to %2 before routing into %3")
                     .arg(text(*peer.endpoint), text(*resolved), text(tunnel.interfaceName)));
            peer.endpoint = *resolved;
        }
    }
    // Only the first peer gets an endpoint route. No peers, or a first peer without an endpoint,
    // counts as success.
    if (config.peers.empty() || !config.peers.front().endpoint) return true;
    const std::string& endpoint = *config.peers.front().endpoint;
    const std::string host = endpoint.substr(0, endpoint.rfind(':'));
    if (isIpv4Address(host) && !platformPrepareEndpointRoute(tunnel.tunnelId, host)) {
        error(QStringLiteral("WireGuardWrapperBase: could not name endpoint %1 to the helper before routing: %2")
                  .arg(text(host), text(getLastError())));
        return false;
    }
    return true;
}

// A server gets a single route, the subnet of its own address. A client gets the allowed IPs of
// its peers joined in peer order, duplicates included: peers with two and one entries give three
// routes.
std::optional<std::vector<std::string>> WireGuardWrapperBase::interfaceRoutes(const ConfigTypes::TunnelConfig& config) {
    if (config.isServer) {
        try {
            return std::vector<std::string>{
                NetworkAddressManager::calculateSubnet(config.interface.address, kServerRoutePrefixLength)};
        } catch (const std::exception& exception) {
            error(QStringLiteral("WireGuardWrapperBase: Failed to calculate subnet: %1").arg(text(exception.what())));
            setLastError("Subnet calculation failed.");
            return std::nullopt;
        }
    }
    std::vector<std::string> routes;
    for (const auto& peer : config.peers) routes.insert(routes.end(), peer.allowedIps.begin(), peer.allowedIps.end());
    return routes;
}

// Both steps are best effort: a failure is logged as a warning and the tunnel still comes up, with
// IPv6 or DNS traffic staying outside it as the message says.
void WireGuardWrapperBase::setUpClientNetworking(const std::string& interfaceName,
                                                 const ConfigTypes::TunnelConfig& config) {
    if (platformBlackholeIpv6(interfaceName)) {
        info(QStringLiteral("WireGuardWrapperBase: IPv6 routed into the tunnel on %1 to be dropped")
                 .arg(text(interfaceName)));
    } else {
        warning(QStringLiteral("WireGuardWrapperBase: could not route IPv6 into the tunnel on %1 \u2014 the tunnel is "
                               "up, but IPv6 traffic will leave outside it")
                    .arg(text(interfaceName)));
    }
    // This list is not empty even if the configuration names no DNS server, because
    // tunnelDnsServers supplies defaults.
    const std::vector<std::string> servers = tunnelDnsServers(config.interface.dns);
    const QString serverList = text(StringUtils::join(servers, ", "));
    if (platformSetDns(interfaceName, servers)) {
        info(QStringLiteral("WireGuardWrapperBase: DNS set to %1 while %2 is up").arg(serverList, text(interfaceName)));
    } else {
        warning(QStringLiteral("WireGuardWrapperBase: could not set DNS to %1 for %2 \u2014 the tunnel is up, but "
                               "lookups still go to the local network's resolvers: %3")
                    .arg(serverList, text(interfaceName), text(getLastError())));
    }
}

// Drops the port that was bound in the end; a caller learns of a changed port through
// listenPortChanged.
bool WireGuardWrapperBase::applyConfiguration(const std::string& tunnelId, const ConfigTypes::TunnelConfig& config) {
    int port = config.interface.listenPort;
    return applyConfigurationWithPort(tunnelId, config, port);
}

// Tries the configuration on one listen port after another until the platform accepts it. On
// success port holds the accepted port; on failure after the look-up it holds the requested one,
// and the stored record is restored from the snapshot.
bool WireGuardWrapperBase::applyConfigurationWithPort(const std::string& tunnelId,
                                                      const ConfigTypes::TunnelConfig& config, int& port) {
    // When called from activateTunnel this is a second, nested scope, so one activation then adds
    // two to operationsInFlight. The count is meant for telling zero from non-zero, not for
    // counting tunnels.
    const OperationScope counted(*this);
    std::string interfaceName;
    {
        const std::lock_guard lock(tunnelMutex);
        const auto found = activeInterfaceOrErrorLocked(tunnelId);
        if (!found) return false;
        interfaceName = *found;
        // Taken before updateListenPort can touch the record, since restoreTunnelConfig below goes
        // back to it. The lock ends here, so the platform calls that follow do not block other
        // tunnels' table look-ups.
        configManager->snapshotTunnelConfig(tunnelId);
    }

    ConfigTypes::TunnelConfig attempt = config;
    const int requestedPort = config.interface.listenPort;
    port = requestedPort;
    const std::vector<int> candidates = listenPortCandidates(requestedPort);
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        const int candidate = candidates[index];
        attempt.interface.listenPort = candidate;
        if (platformApplyConfiguration(interfaceName, attempt)) {
            port = candidate;
            // The store and the listeners hear of the port only when it differs from the requested
            // one.
            if (candidate != requestedPort) {
                configManager->updateListenPort(tunnelId, candidate);
                // A record asking for any port had nothing refused: its first pick is no warning.
                if (requestedPort == 0)
                    info(QStringLiteral("WireGuardWrapperBase: Tunnel %1 listens on port %2 (any port was asked for)")
                             .arg(text(tunnelId))
                             .arg(candidate));
                else
                    warning(QStringLiteral("WireGuardWrapperBase: Listen port %1 was rejected by the system for tunnel "
                                           "%2; the tunnel is now on port %3")
                                .arg(requestedPort)
                                .arg(text(tunnelId))
                                .arg(candidate));
                // tunnelMutex is not held here, so a directly connected slot can call back into
                // the wrapper without deadlocking. In an asynchronous activation this runs on a
                // pool thread.
                emit listenPortChanged(text(tunnelId), candidate);
            }
            return true;
        }
        // Another port helps only if the port was the problem. Any other error ends the loop at
        // once, so a bad configuration is not applied four times.
        if (!StringUtils::contains(getLastError(), "PORT_IN_USE")) break;
        if (index + 1 < candidates.size()) {
            warning(QStringLiteral("WireGuardWrapperBase: Listen port %1 refused for tunnel %2 (in use or reserved by "
                                   "the system); retrying on port %3")
                        .arg(candidate)
                        .arg(text(tunnelId))
                        .arg(candidates[index + 1]));
        }
    }
    // Reached when the candidates run out and also when the loop stops on an error unrelated to
    // the port.
    error("WireGuardWrapperBase: Failed to apply configuration; rolling back to the last known good configuration");
    configManager->restoreTunnelConfig(tunnelId);
    return false;
}

// Returns kListenPortAttempts different ports, the requested one first. A request for 5000 gives
// 5000 and three random ports; a request for 0, meaning any port, gives four random ones.
std::vector<int> WireGuardWrapperBase::listenPortCandidates(int requestedPort) {
    std::vector<int> candidates;
    if (requestedPort > 0) candidates.push_back(requestedPort);
    std::mt19937 generator(std::random_device{}());
    std::uniform_int_distribution<int> distribution(kFirstRandomListenPort, kLastRandomListenPort);
    // Redraws on a duplicate, so a refused port is not tried again. The loop ends because the
    // range holds 24000 ports and only four are needed; a much smaller range or a higher attempt
    // count would put that at risk.
    while (candidates.size() < kListenPortAttempts) {
        const int port = distribution(generator);
        if (std::find(candidates.begin(), candidates.end(), port) == candidates.end()) candidates.push_back(port);
    }
    return candidates;
}

std::optional<std::string> WireGuardWrapperBase::resolveEndpoint(const std::string& endpoint) {
    return EndpointResolver().resolve(endpoint);
}

std::vector<std::string> WireGuardWrapperBase::tunnelDnsServers(const std::vector<std::string>& dns) {
    std::vector<std::string> servers;
    for (const auto& entry : dns) {
        const QHostAddress address(QString::fromStdString(entry).trimmed());
        if (!address.isNull() && address.protocol() == QAbstractSocket::IPv4Protocol) {
            servers.push_back(address.toString().toStdString());
        }
    }
    if (servers.empty()) servers = {kServerDnsPrimary, kServerDnsSecondary};
    return servers;
}

// Called by the guard's destructor. Holds tunnelMutex throughout, including the platform removal,
// so no new activation can record the same interface name between the check and the removal.
void WireGuardWrapperBase::rollbackFailedActivation(const std::string& tunnelId, const std::string& interfaceName,
                                                    std::uint64_t generation) noexcept {
    try {
        // Read first because the removal below may overwrite it; it is put back at the end so that
        // the caller sees why the activation failed, not how the clean-up went.
        const std::string failure = getLastError();
        const std::lock_guard lock(tunnelMutex);
        const auto recorded = activeTunnels.find(tunnelId);
        const auto recordedGeneration = activationGenerations.find(tunnelId);
        // The interface may be removed only if the tunnel is still recorded on it with this
        // generation. A deactivation in the meantime has erased the entry, and a re-activation has
        // changed the generation; in both cases the interface is no longer this activation's
        // concern.
        if (recorded == activeTunnels.end() || recorded->second != interfaceName ||
            recordedGeneration == activationGenerations.end() || recordedGeneration->second != generation) {
            info(QStringLiteral("WireGuardWrapperBase: Activation of tunnel %1 failed, but interface %2 is no longer "
                                "its own to remove")
                     .arg(text(tunnelId), text(interfaceName)));
            return;
        }
        // Erased before the search below, which would otherwise find this tunnel's own entry and
        // leave the interface up.
        activeTunnels.erase(recorded);
        const auto sharing = std::find_if(activeTunnels.begin(), activeTunnels.end(),
                                          [&](const auto& entry) { return entry.second == interfaceName; });
        if (sharing != activeTunnels.end()) {
            info(QStringLiteral("WireGuardWrapperBase: Activation of tunnel %1 failed; interface %2 now belongs to "
                                "tunnel %3, leaving it up")
                     .arg(text(tunnelId), text(interfaceName), text(sharing->first)));
            return;
        }
        warning(QStringLiteral("WireGuardWrapperBase: Activation of tunnel %1 failed; removing interface %2 it created")
                    .arg(text(tunnelId), text(interfaceName)));
        if (!platformRemoveInterface(interfaceName)) {
            QString message = QStringLiteral(
                                  "WireGuardWrapperBase: Could not remove interface %1 after the failed "
                                  "activation of tunnel %2")
                                  .arg(text(interfaceName), text(tunnelId));
            const std::string removalError = getLastError();
            // If the failed removal set no error of its own, the last error is still the
            // activation's; repeating it here would pass it off as the reason for the failed
            // removal.
            if (!removalError.empty() && removalError != failure) message += ": " + text(removalError);
            error(message);
        }
        setLastError(failure);
    } catch (const std::exception& exception) {
        error(QStringLiteral("WireGuardWrapperBase: Exception while undoing the failed activation of tunnel %1: %2")
                  .arg(text(tunnelId), text(exception.what())));
    } catch (...) {
        error(QStringLiteral("WireGuardWrapperBase: Unknown exception while undoing the failed activation of tunnel "
                             "%1")
                  .arg(text(tunnelId)));
    }
}

// Looks the interface up, removes it without holding the lock and erases the table entry only
// after the removal succeeded. A tunnel that is not running gives false, so a second call for the
// same tunnel fails.
bool WireGuardWrapperBase::deactivateTunnel(const std::string& tunnelId) {
    const OperationScope counted(*this);
    std::string interfaceName;
    {
        const std::lock_guard lock(tunnelMutex);
        const auto found = activeInterfaceLocked(tunnelId);
        if (!found) {
            setLastError("Tunnel ID not found.");
            error(QStringLiteral("WireGuardWrapperBase: Tunnel ID not found for deactivateTunnel: %1")
                      .arg(text(tunnelId)));
            return false;
        }
        interfaceName = *found;
    }
    if (!runPlatformOperation([&] { return platformRemoveInterface(interfaceName); },
                              "Platform-specific interface removal failed.")) {
        // The interface may still run: keep tracking it, so that the health check watches it and a later
        // deactivation, removal or activation tries again.
        error(QStringLiteral("WireGuardWrapperBase: Platform-specific interface removal failed for deactivateTunnel: "
                             "%1: %2")
                  .arg(text(tunnelId), text(getLastError())));
        return false;
    }
    // The gateway must not keep forwarding a port that no tunnel listens on any more.
    portForwardingManager->releasePortForwarding(interfaceName);
    if (networkAddressManager) {
        // Mappings are cleared under both the tunnel ID and the interface name, after the
        // interface is gone.
        networkAddressManager->clearSubnetMapping(tunnelId);
        networkAddressManager->clearSubnetMapping(interfaceName);
    }
    {
        const std::lock_guard lock(tunnelMutex);
        const auto found = activeTunnels.find(tunnelId);
        // The lock was released during the removal, so the tunnel may have been activated again on
        // another interface meanwhile. The comparison keeps that newer entry.
        if (found != activeTunnels.end() && found->second == interfaceName) activeTunnels.erase(found);
    }
    info(QStringLiteral("WireGuardWrapperBase: Deactivated tunnel %1").arg(text(tunnelId)));
    return true;
}

// Works for running and stopped tunnels alike. The interface goes first: if its removal fails, the
// stored configuration is left untouched and the call can be repeated.
bool WireGuardWrapperBase::removeTunnel(const std::string& tunnelId) {
    const OperationScope counted(*this);
    std::optional<std::string> interfaceName;
    {
        const std::lock_guard lock(tunnelMutex);
        interfaceName = activeInterfaceLocked(tunnelId);
    }
    if (!interfaceName) {
        info(
            QStringLiteral("WireGuardWrapperBase: No active interface for removeTunnel %1; removing configuration only")
                .arg(text(tunnelId)));
    } else if (!runPlatformOperation([&] { return platformRemoveInterface(*interfaceName); },
                                     "Platform-specific interface removal failed.")) {
        error(
            QStringLiteral("WireGuardWrapperBase: Platform-specific interface removal failed for removeTunnel: %1: %2")
                .arg(text(tunnelId), text(getLastError())));
        return false;
    }
    if (interfaceName) portForwardingManager->releasePortForwarding(*interfaceName);
    configManager->removeTunnelConfig(tunnelId);
    if (!configManager->saveServerConfigs()) {
        error("WireGuardWrapperBase: Failed to save server configurations after removing tunnel.");
        setLastError("Failed to save configs.");
        return false;
    }
    {
        const std::lock_guard lock(tunnelMutex);
        const auto found = activeTunnels.find(tunnelId);
        // As in deactivateTunnel, an entry that now names a different interface belongs to a newer
        // activation and stays.
        if (interfaceName && found != activeTunnels.end() && found->second == *interfaceName) {
            activeTunnels.erase(found);
        }
    }
    if (networkAddressManager) {
        networkAddressManager->clearSubnetMapping(tunnelId);
        // A tunnel that was not running has no interface name to clear, only its ID.
        if (interfaceName) networkAddressManager->clearSubnetMapping(*interfaceName);
    }
    info(QStringLiteral("WireGuardWrapperBase: Removed tunnel %1").arg(text(tunnelId)));
    return true;
}

}  // namespace WireGuard
