#pragma once

#include <QString>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "Signalling/DomainRule.h"

#include "WireGuard/ConfigTypes.h"

class IServerConnections;
class IDeviceModeSource;

// The application core as the devices-in-contact handlers see it: who this device is, its mode, its
// server peers and client tunnels, and the link to send on.
class IContactHost {
public:
    virtual ~IContactHost() = default;

    virtual QString ownDeviceId() const = 0;
    virtual QString operationMode() const = 0;
    virtual bool isTunnelBeingStopped() const = 0;
    // The server tunnel is up and its peers can be changed (false while it is still coming up).
    virtual bool isServerTunnelUp() const = 0;
    virtual IServerConnections& serverConnections() = 0;
    virtual const IDeviceModeSource& deviceModeSource() const = 0;
    virtual bool hasClientConfigForServer(const QString& serverId) const = 0;
    virtual bool updateClientConfigPublicKey(const QString& serverId, const ConfigTypes::KeyBytes& key) = 0;
    virtual bool setupClientTunnel(const QString& serverId, const ConfigTypes::ClientConfig& config) = 0;
    // Empty when the server id is not a safe file name.
    virtual QString keyFilePath(const QString& serverId) const = 0;
    virtual QString deviceName() const = 0;
    // False when the link is not connected.
    virtual bool sendFrame(const std::string& type, const nlohmann::json& payload) = 0;
    virtual void refreshPublicAddress() = 0;
    // The website rules the user saved on this device, sent again whenever the link (re)connects.
    virtual std::optional<DomainRuleSet> savedDomainRules() const { return std::nullopt; }
};
