#pragma once

#include <QString>
#include <optional>

#include "WireGuard/ConfigTypes.h"

// What the server screens read of the application core: the server's name, its tunnel address and the running
// configuration of its tunnel. The application core implements it; screen tests give a fake.
class IServerTunnelView {
public:
    virtual ~IServerTunnelView() = default;
    virtual QString serverName() const = 0;
    // Empty when no server tunnel is configured.
    virtual std::optional<QString> serverAddress() const = 0;
    // As the helper reads it back; empty without an active tunnel.
    virtual std::optional<ConfigTypes::TunnelConfig> runningConfig() = 0;
};
