#pragma once

#include <QString>
#include <nlohmann/json_fwd.hpp>

#include "WireGuard/ConfigTypes.h"

// A server's answer to this client's VPN_CONNECTION_REQUEST, as the client reads it.
struct ConnectionResponse {
    static constexpr std::int32_t kClientMtu = 1280;

    QString requestId;
    QString clientDeviceId;
    QString serverDeviceId;
    bool accepted = false;
    QString message;
    // Read only for an accepted answer.
    QString serverPublicKey;
    QString clientAddress;
    QString serverEndpoint;
    QString allowedIps;
    QString dnsServers;

    // The client tunnel this answer describes, with the private key kept since the request. Throws
    // std::runtime_error when the server's key is not Base64.
    ConfigTypes::ClientConfig toClientConfig(const ConfigTypes::KeyBytes& privateKey) const;
};

// Throws the JSON library's errors for a missing required member or a member of the wrong type.
void from_json(const nlohmann::json& value, ConnectionResponse& response);
