#pragma once

#include <QString>
#include <QStringList>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "WireGuard/ConfigTypes.h"
#include "WireGuard/IWireGuardWrapper.h"

// What VPN_DEVICE_MODE_UPDATE tells the service about this device; the link reads these from the
// application object and builds the payload with build().
struct DeviceModePayload {
    using AddressList = std::vector<std::pair<QString, QString>>;

    // How clients reach this device's server tunnel.
    struct ServerSide {
        ConfigTypes::KeyBytes privateKey;
        QString address;
        int listenPort = 0;
        std::optional<int> runningListenPort;
        QStringList dns;
        QString publicIp;
    };

    QString deviceName;
    QString mode;
    QString natBehavior = QStringLiteral("unknown");
    QString natFiltering = QStringLiteral("unknown");
    QString externalAddress;
    AddressList addresses;
    std::optional<ServerSide> server;

    // The NAT-type record as the network address manager keeps it.
    void setNatType(const WireGuard::NatTypeResult& record);

    // Throws std::runtime_error when the server's public key cannot be derived: no update goes out without it.
    nlohmann::json build() const;

    // Equal when the same pairs are listed, in whatever order.
    static bool sameAddresses(AddressList left, AddressList right);
};
