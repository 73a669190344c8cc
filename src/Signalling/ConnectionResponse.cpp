/*
 * Reads a server's answer to a connection request from JSON and turns it into a client tunnel
 * configuration whose single peer is that server. from_json has to fill the fields first, since
 * toClientConfig works only from them and the private key passed in.
 */
#include "Signalling/ConnectionResponse.h"

#include <QStringList>
#include <nlohmann/json.hpp>

#include "KeyPair.h"
#include "Signalling/SignallingPayload.h"

using SignallingPayload::text;

namespace {

// The empty default covers an absent key only; a member that is present with another type, null
// included, still throws.
QString optional(const nlohmann::json& value, const char* key) {
    return QString::fromStdString(value.value(key, std::string()));
}

}  // namespace

void from_json(const nlohmann::json& value, ConnectionResponse& response) {
    response.requestId = text(value, "request_id");
    response.clientDeviceId = text(value, "client_device_id");
    response.serverDeviceId = text(value, "server_device_id");
    response.accepted = value.at("accepted").get<bool>();
    response.message = optional(value, "message");
    // A refusal ends here, so it need not carry a key or an address.
    if (!response.accepted) return;
    response.serverPublicKey = text(value, "server_public_key");
    response.clientAddress = text(value, "client_address");
    response.serverEndpoint = optional(value, "server_endpoint");
    response.allowedIps = optional(value, "allowed_ips");
    response.dnsServers = optional(value, "dns_servers");
}

ConfigTypes::ClientConfig ConnectionResponse::toClientConfig(const ConfigTypes::KeyBytes& privateKey) const {
    ConfigTypes::ClientConfig config;
    config.interface.privateKey = privateKey;
    config.interface.address = clientAddress.toStdString();
    config.interface.mtu = kClientMtu;
    // The text "first, second" gives two entries, and an empty one gives none.
    for (const QString& server : dnsServers.split(QStringLiteral(", "), Qt::SkipEmptyParts))
        if (!server.trimmed().isEmpty()) config.interface.dns.push_back(server.trimmed().toStdString());
    ConfigTypes::PeerConfig peer;
    peer.publicKey = decodeKey(serverPublicKey.toStdString());
    // An endpoint or address range the server left out keeps the default of PeerConfig.
    if (!serverEndpoint.isEmpty()) peer.endpoint = serverEndpoint.toStdString();
    if (!allowedIps.isEmpty()) peer.allowedIps = {allowedIps.toStdString()};
    peer.persistentKeepalive = ConfigTypes::PeerConfig::kDefaultPersistentKeepaliveSeconds;
    config.peers = {peer};
    return config;
}
