/*
 * Lets the contact handlers and the mode announcement share one adapter, backed by MainApp for
 * general state and by MainAppServerPeers for identity and the server's connections. Both are held
 * by reference, and the object adds no state of its own.
 */
#pragma once

#include "Signalling/IContactHost.h"
#include "Signalling/IDeviceModeSource.h"

class MainApp;
class MainAppServerPeers;

// The application object as the devices-in-contact handlers see it: this device's identity and mode,
// its client tunnel configurations, what a mode announcement reads and the link to send on.
class MainAppContactHost : public IContactHost, public IDeviceModeSource {
public:
    // Neither argument is owned, so both must outlive this object.
    MainAppContactHost(MainApp& app, MainAppServerPeers& peers) : app(app), peers(peers) {}

    QString ownDeviceId() const override;
    QString operationMode() const override;
    bool isTunnelBeingStopped() const override;
    bool isServerTunnelUp() const override;
    IServerConnections& serverConnections() override;
    // The object is its own mode source, so the returned reference is valid only as long as this
    // host lives.
    const IDeviceModeSource& deviceModeSource() const override { return *this; }
    bool hasClientConfigForServer(const QString& serverId) const override;
    bool updateClientConfigPublicKey(const QString& serverId, const ConfigTypes::KeyBytes& key) override;
    bool setupClientTunnel(const QString& serverId, const ConfigTypes::ClientConfig& config) override;
    QString keyFilePath(const QString& serverId) const override;
    QString deviceName() const override;
    bool sendFrame(const std::string& type, const nlohmann::json& payload) override;
    void refreshPublicAddress() override;
    std::optional<DomainRuleSet> savedDomainRules() const override;

    bool hasAddressManager() const override;
    // Call only after hasAddressManager() has returned true; the payload's address list is
    // replaced, not extended.
    void readNetwork(DeviceModePayload& payload) const override;
    ServerTunnel serverTunnel() const override;
    DeviceModePayload::ServerSide serverSide() const override;
    QString currentPublicIp() const override;

private:
    MainApp& app;
    MainAppServerPeers& peers;
};
