#pragma once

#include "Signalling/IRendezvousHost.h"

class MainApp;

// The application object as the NAT-traversal rendezvous and the relay offer see it: the server's tunnel,
// mapping and peers, the client's connection ladder and the link.
class MainAppRendezvousHost : public IRendezvousHost {
public:
    explicit MainAppRendezvousHost(MainApp& app) : app(app) {}

    QString ownDeviceId() const override;
    QString operationMode() const override;
    bool isActiveTunnelUp() const override;
    void activeTunnelListenPort(const QString& requester, std::function<void(std::optional<int>)> done) override;
    bool hasNatTraversalManager() const override;
    void refreshServerMapping(int listenPort, bool askAllServers, std::function<void()> done) override;
    bool hasFreshServerMapping(int listenPort) const override;
    WireGuard::ServerMapping serverMapping() const override;
    bool isOwnClient(const QString& deviceId) const override;
    void updatePeerEndpoint(const QString& deviceId, const QString& endpoint, int keepaliveSeconds,
                            std::function<void(bool)> done) override;
    bool sendFrame(const std::string& type, const nlohmann::json& payload) override;
    bool forwardNatTraversalResponse(const QString& serverId, bool success, const QString& externalIp,
                                     int externalPort) override;

private:
    MainApp& app;
};
