#include "Signalling/ConnectionRequestHandler.h"

#include <algorithm>
#include <stdexcept>

#include "KeyPair.h"
#include "Signalling/IServerConnections.h"
#include "Utils/SourceLog.h"

namespace {

QString text(const nlohmann::json& value, const char* key) {
    return QString::fromStdString(value.at(key).get<std::string>());
}

const QString kRejected = QStringLiteral("Connection Rejected");

}  // namespace

std::optional<nlohmann::json> ConnectionRequestHandler::handle(const nlohmann::json& payload) {
    try {
        const Request request{text(payload, "request_id"), text(payload, "client_device_id"),
                              text(payload, "server_device_id"), text(payload, "client_name")};
        // The service lists a client to its server only after a grant, so a first request comes from a
        // device in no list; the service has checked it belongs to this user.
        if (request.serverDeviceId != server.ownDeviceId()) {
            logWarning(QStringLiteral("WebSocket: Ignoring VPN_CONNECTION_REQUEST for another server %1")
                           .arg(request.serverDeviceId));
            return std::nullopt;
        }
        const auto keyMember = payload.find("client_public_key");
        if (keyMember == payload.end() || keyMember->is_null()) {
            logError(QStringLiteral("WebSocket: Missing client_public_key in VPN_CONNECTION_REQUEST for client: %1")
                         .arg(request.clientName));
            return refuse(request, "Missing client_public_key",
                          "Client '%1' connection rejected: Missing authentication key");
        }
        const QString keyText = QString::fromStdString(keyMember->get<std::string>());
        const std::vector<std::uint8_t> key = decodeBase64(keyText.toStdString());
        logInfo(QStringLiteral("Handling VPN_CONNECTION_REQUEST for client: %1").arg(request.clientName));
        server.notify("New Connection Request",
                      QStringLiteral("Client '%1' is requesting VPN access").arg(request.clientName));
        try {
            if (!dropPreviousPeer(request))
                return refuse(request, "Failed to replace existing peer",
                              "Client '%1' connection rejected: Failed to replace existing peer");
        } catch (const std::exception& e) {
            logError(
                QStringLiteral("WebSocket: Cannot handle connection request - no server configuration available: %1")
                    .arg(e.what()));
            return refuse(request, "Server not configured",
                          "Client '%1' connection rejected: Server not properly configured");
        }
        try {
            return grant(request, keyText, key);
        } catch (const std::exception& e) {
            logError(QStringLiteral("WebSocket: Failed to process connection request for client %1: %2")
                         .arg(request.clientName, e.what()));
            return refuse(request, "Server configuration error",
                          "Client '%1' connection rejected: Server configuration error");
        }
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Failed to handle VPN_CONNECTION_REQUEST - %1").arg(e.what()));
        return std::nullopt;
    }
}

bool ConnectionRequestHandler::dropPreviousPeer(const Request& request) {
    const std::size_t peerCount = server.getServerPeers().size();
    const auto index = server.getPeerIndexForDevice(request.clientDeviceId);
    if (!index) return true;
    logInfo(
        QStringLiteral("WebSocket: Existing peer mapping found for device %1 (index %2); removing before processing "
                       "new request")
            .arg(request.clientDeviceId)
            .arg(*index));
    if (*index < peerCount) {
        if (!server.removePeerForDevice(request.clientDeviceId)) {
            logError(QStringLiteral("WebSocket: Failed to remove existing peer mapping for device %1")
                         .arg(request.clientDeviceId));
            return false;
        }
    } else {
        logWarning(QStringLiteral("WebSocket: Stale peer mapping detected for device %1 (index %2 >= peer count %3); "
                                  "clearing mapping")
                       .arg(request.clientDeviceId)
                       .arg(*index)
                       .arg(peerCount));
        server.clearPeerMappingForDevice(request.clientDeviceId);
    }
    return true;
}

nlohmann::json ConnectionRequestHandler::grant(const Request& request, const QString& keyText,
                                               const std::vector<std::uint8_t>& key) {
    auto peers = server.getServerPeers();
    auto found = std::find_if(peers.begin(), peers.end(), [&](const auto& peer) { return peer.publicKey == key; });
    if (found != peers.end()) {
        logInfo(QStringLiteral("Peer already exists for client: %1").arg(request.clientName));
    } else {
        if (!server.addClientPeerAndWait(key)) {
            logError(QStringLiteral("WebSocket: Failed to add peer for client: %1").arg(request.clientName));
            return refuse(request, "Failed to add peer", "Client '%1' connection rejected: Failed to configure peer");
        }
        peers = server.getServerPeers();
        found = std::find_if(peers.begin(), peers.end(), [&](const auto& peer) { return peer.publicKey == key; });
        if (found == peers.end()) throw std::runtime_error("the new peer is not in the server configuration");
    }
    const auto index = static_cast<std::uint64_t>(found - peers.begin());
    server.associateDeviceWithPeer(index, request.clientDeviceId);
    // The address the server stored for this peer, which may have been moved off a collision.
    if (found->allowedIps.empty()) throw std::runtime_error("the client's peer has no tunnel address");
    const IServerConnections::ServerAnswer answer = server.serverAnswer();
    nlohmann::json payload{{"request_id", request.requestId.toStdString()},
                           {"client_device_id", request.clientDeviceId.toStdString()},
                           {"server_device_id", request.serverDeviceId.toStdString()},
                           {"accepted", true},
                           {"message", "Connection accepted"},
                           {"server_public_key", answer.publicKeyBase64},
                           {"server_address", answer.address.toStdString()},
                           {"allowed_ips", kFullTunnel},
                           {"dns_servers", answer.dns.toStdString()},
                           {"client_public_key", keyText.toStdString()},
                           {"client_address", found->allowedIps.front()},
                           {"interface_name", "vpn_client_" + request.clientDeviceId.toStdString()}};
    // Without a known public address the client's connection ladder finds the server instead.
    if (!answer.publicIp.isEmpty())
        payload["server_endpoint"] = (answer.publicIp + ':' + QString::number(answer.listenPort)).toStdString();
    server.notify("Connection Accepted",
                  QStringLiteral("Client '%1' has been granted VPN access").arg(request.clientName));
    return payload;
}

nlohmann::json ConnectionRequestHandler::refuse(const Request& request, const char* message,
                                                const QString& notification) {
    server.notify(kRejected, notification.arg(request.clientName));
    return nlohmann::json{{"request_id", request.requestId.toStdString()},
                          {"client_device_id", request.clientDeviceId.toStdString()},
                          {"server_device_id", request.serverDeviceId.toStdString()},
                          {"accepted", false},
                          {"message", message}};
}
