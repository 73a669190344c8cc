#pragma once

#include "WireGuard/INatTraversalHost.h"

class MainApp;

// The application object as the NAT-traversal engine sees it: which tunnel is up, how to mark it down and
// up again around a traversal, and the server's mapping probe.
class MainAppNatTraversalHost : public WireGuard::INatTraversalHost {
public:
    explicit MainAppNatTraversalHost(MainApp& app) : app(app) {}

    QString operationMode() const override;
    bool isTunnelActive() const override;
    bool isTunnelBeingStopped() const override;
    QString activeTunnelId() const override;
    QString activeServerId() const override;
    void activeTunnelListenPort(const QString& requester, std::function<void(std::optional<int>)> done) override;
    void markTunnelInactiveForNatTraversal(const QString& tunnelId, bool clientTunnel) override;
    void markTunnelActiveAfterNatTraversal(const QString& tunnelId, bool clientTunnel) override;
    void runHelperCall(std::function<void()> work, std::function<void()> done) override;
    void probeServerMappingAsync(int port, bool askAllServers,
                                 std::function<void(std::vector<std::string>)> done) override;

private:
    MainApp& app;
};
