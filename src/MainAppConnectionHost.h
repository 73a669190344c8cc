/*
 * Declares one adapter for two interfaces, so that the ladder can steer the client tunnel and read
 * its counters through the same object without depending on MainApp's full definition. Each call
 * goes through the single MainApp reference, and the forward declaration is enough because the
 * bodies that use it live in the source file.
 */
#pragma once

#include "Connection/IConnectionHost.h"
#include "Connection/ISessionServices.h"

class MainApp;

// The application object as the client's connection ladder sees it: the client tunnel's configuration, start,
// stop and counters, the STUN query, the NAT-traversal engine and the signalling link.
class MainAppConnectionHost : public IConnectionHost, public ISessionCounters {
public:
    // Keeps a reference and takes no ownership, so the MainApp has to outlive this object.
    explicit MainAppConnectionHost(MainApp& app) : app(app) {}

    bool hasClientConfigForServer(const QString& serverId) const override;
    bool setupClientTunnel(const QString& serverId, const ConfigTypes::ClientConfig& config) override;
    void associateDeviceWithPeer(const QString& serverId, std::uint64_t peerIndex) override;
    bool updateServerEndpoint(const QString& serverId, const QString& endpoint) override;
    // The outcome arrives through done, also when the start is refused at once; done may therefore
    // run before this call returns.
    void startClientTunnel(const QString& serverId, TunnelResult done) override;
    bool stopClientTunnel(const QString& serverId, std::function<void()> done) override;
    bool stopClientTunnelCounted(const QString& serverId, std::function<void(std::optional<Traffic>)> done) override;
    bool isTunnelActive() const override;
    QString activeServerId() const override;
    void activeTunnelListenPort(const QString& requester, std::function<void(std::optional<int>)> done) override;
    void getTunnelRxBytesAsync(const QString& serverId) override;
    void performStunRequestAsync(int localPort, StunResult done) override;
    bool updateTunnelEndpointForConnection(const Server& server, const QString& endpoint, int keepaliveSeconds,
                                           int listenPort, TunnelResult done) override;
    // This and signalling() return pointers that may be null and stay owned by MainApp.
    INatTraversalControl* natTraversal() override;
    IConnectionSignalling* signalling() override;
    QVariant setting(const QString& key) const override;
    QList<LocalNetwork> localNetworks() const override;

    void readClientTunnelLastHandshake(const QString& serverId, HandshakeRead done) override;
    Traffic lastReadTraffic(const QString& serverId) override;

private:
    MainApp& app;
};
