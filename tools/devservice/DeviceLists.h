#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <functional>

#include "ServiceState.h"

namespace DevService {

// The lists the service sends: the user's servers as one recipient sees them (VPN_SERVER_LIST) and
// a device's peers (VPN_PEERLIST_RESPONSE), built only from grants a server accepted and keys each
// server announced on its own link.
class DeviceLists {
public:
    using OnlineTest = std::function<bool(const QString& deviceId)>;

    DeviceLists(const ServiceState& state, OnlineTest isOnline);

    QJsonArray serverList(const Device& recipient) const;
    // The user's server entries built once for all recipients of a push; each recipient's list then
    // differs only in "isClientOf".
    QJsonArray sharedServerList(const QString& userId) const;
    QJsonArray serverListFor(QJsonArray shared, const Device& recipient) const;
    QJsonObject serverEntry(const Device& server, const Device& recipient) const;
    QJsonObject peerList(const Device& owner) const;

    // A WireGuard key: standard padded Base64 of exactly 32 bytes.
    static bool isValidKey(const QString& key);
    // "public_ip" of a server: configured override, announced address, host of the announced
    // endpoint, else the address its link came from.
    static QString publicIpOf(const Device& server);

private:
    QJsonObject peerEntry(const Device& device, const QString& publicKey, bool isServer) const;

    const ServiceState& state_;
    OnlineTest isOnline_;
};

}  // namespace DevService
