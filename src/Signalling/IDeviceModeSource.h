#pragma once

#include <QString>

#include "Signalling/DeviceModePayload.h"

// Where a device mode announcement reads this device's state: the application object in the program.
class IDeviceModeSource {
public:
    enum class ServerTunnel { Missing, Activating, Up };

    virtual ~IDeviceModeSource() = default;

    virtual QString deviceName() const = 0;
    // False when there is no network address manager: then NAT "unknown" and no addresses.
    virtual bool hasAddressManager() const = 0;
    // Fills the NAT record and the interface addresses.
    virtual void readNetwork(DeviceModePayload& payload) const = 0;
    virtual ServerTunnel serverTunnel() const = 0;
    // Throws std::runtime_error when the server configuration cannot be read.
    virtual DeviceModePayload::ServerSide serverSide() const = 0;
    virtual QString currentPublicIp() const = 0;
};
