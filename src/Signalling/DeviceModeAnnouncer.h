#pragma once

#include <QString>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "Signalling/DeviceModePayload.h"

class IDeviceModeSource;

// Sends VPN_DEVICE_MODE_UPDATE and remembers what it last said, so that the guarded variants repeat it
// only when the interface addresses or the public address moved. A server announces itself only once
// its tunnel is up.
class DeviceModeAnnouncer {
public:
    // Sends one payload as a frame; false when the link is not connected.
    using Sender = std::function<bool(const nlohmann::json& payload)>;

    DeviceModeAnnouncer(const IDeviceModeSource& source, Sender sender) : source(source), send(std::move(sender)) {}

    // True when an update was sent.
    bool sendDeviceModeUpdate(const QString& mode);
    bool sendDeviceModeUpdateIfAddressesChanged(const QString& mode);
    bool sendDeviceModeUpdateIfChanged(const QString& mode);
    // After an ERROR from the service the next change check announces again.
    void forgetPublicAddress() { lastPublicAddress.reset(); }

private:
    std::optional<DeviceModePayload::AddressList> currentAddresses() const;

    const IDeviceModeSource& source;
    Sender send;
    std::optional<DeviceModePayload::AddressList> lastAddresses;
    std::optional<QString> lastPublicAddress;
};
