#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <nlohmann/json_fwd.hpp>
#include <optional>

// One peer of a device as the service lists it in VPN_PEERLIST_RESPONSE.
struct PeerInfo {
    QString deviceId;
    QString name;
    QString publicKey;
    QString endpoint;
    QStringList allowedIps;
    // "allowed_ips" was sent, even if it gave no address: the local peer's list is then emptied.
    bool hasAllowedIps = false;
    bool isServer = true;
    QString location;
    std::optional<double> latitude;
    std::optional<double> longitude;
};
Q_DECLARE_METATYPE(PeerInfo)

// Throws the JSON library's errors for a missing "device_id"/"name" or a member of the wrong type.
void from_json(const nlohmann::json& value, PeerInfo& peer);
