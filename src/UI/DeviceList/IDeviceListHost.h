#pragma once

#include <QString>

// What the device list reads of the application core: the mode and the client tunnel.
class IDeviceListHost {
public:
    virtual ~IDeviceListHost() = default;
    // "client" or "server".
    virtual QString operationMode() const = 0;
    virtual bool isTunnelActive() const = 0;
    // The active tunnel is being taken down: still active until the helper has it down.
    virtual bool isTunnelBeingStopped() const = 0;
    // As the application stored it, not necessarily normalised; empty without a client tunnel.
    virtual QString activeServerId() const = 0;
    virtual bool hasClientConfigForServer(const QString& serverId) const = 0;
};
