#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <optional>

#include "Connection/ISessionServices.h"
#include "WireGuard/ConfigTypes.h"

struct Server;
class INatTraversalControl;
class IConnectionSignalling;

// The application core as the connection ladder sees it: the client tunnel's configuration, start and stop,
// its counters, the STUN query from the tunnel's port, the NAT-traversal engine and the signalling link.
// Every callback comes back on the GUI thread, at most once.
class IConnectionHost {
public:
    using TunnelResult = std::function<void(bool ok, const QString& error)>;
    using StunResult = std::function<void(bool ok, const QString& externalIp, int externalPort)>;
    // (address, netmask), both dotted-quad.
    using LocalNetwork = QPair<QString, QString>;

    virtual ~IConnectionHost() = default;

    virtual bool hasClientConfigForServer(const QString& serverId) const = 0;
    virtual bool setupClientTunnel(const QString& serverId, const ConfigTypes::ClientConfig& config) = 0;
    virtual void associateDeviceWithPeer(const QString& serverId, std::uint64_t peerIndex) = 0;
    // Writes the endpoint of peer 0 of the server's stored client configuration.
    virtual bool updateServerEndpoint(const QString& serverId, const QString& endpoint) = 0;
    virtual void startClientTunnel(const QString& serverId, TunnelResult done) = 0;
    // False when no stop was started; done runs only when one was.
    virtual bool stopClientTunnel(const QString& serverId, std::function<void()> done = {}) = 0;
    // As stopClientTunnel; done also gets the tunnel's counters read off the GUI thread just before it was taken
    // down, empty when they could not be read (the tunnel was already gone, nothing was taken down).
    virtual bool stopClientTunnelCounted(const QString& serverId,
                                         std::function<void(std::optional<ISessionCounters::Traffic>)> done) = 0;
    virtual bool isTunnelActive() const = 0;
    virtual QString activeServerId() const = 0;
    // The running tunnel's listen port, when its configuration could be read; asked off the GUI thread, done runs on
    // it.
    virtual void activeTunnelListenPort(const QString& requester, std::function<void(std::optional<int>)> done) = 0;
    // Answered through ClientConnectionManager::onTunnelRxBytesReady.
    virtual void getTunnelRxBytesAsync(const QString& serverId) = 0;
    virtual void performStunRequestAsync(int localPort, StunResult done) = 0;
    // Restarts the client tunnel towards endpoint with that keep-alive, from listenPort unless it is -1.
    virtual bool updateTunnelEndpointForConnection(const Server& server, const QString& endpoint, int keepaliveSeconds,
                                                   int listenPort, TunnelResult done) = 0;
    virtual INatTraversalControl* natTraversal() = 0;
    virtual IConnectionSignalling* signalling() = 0;
    // A value of the default settings store; invalid when the key is absent.
    virtual QVariant setting(const QString& key) const = 0;
    virtual QList<LocalNetwork> localNetworks() const = 0;
};
