#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

class IServerConnections;

// A server's side of VPN_CONNECTION_REQUEST: sets up (or finds) the client's peer, maps the device to it
// and builds the answer. Requests for another server get no answer at all.
class ConnectionRequestHandler {
public:
    static constexpr const char* kFullTunnel = "0.0.0.0/0";

    explicit ConnectionRequestHandler(IServerConnections& server) : server(server) {}

    // The VPN_CONNECTION_RESPONSE payload to send, or nothing when the request is not answered.
    std::optional<nlohmann::json> handle(const nlohmann::json& request);

private:
    struct Request {
        QString requestId;
        QString clientDeviceId;
        QString serverDeviceId;
        QString clientName;
    };

    nlohmann::json refuse(const Request& request, const char* message, const QString& notification);
    nlohmann::json grant(const Request& request, const QString& keyText, const std::vector<std::uint8_t>& key);
    // False when the device's previous peer could not be removed.
    bool dropPreviousPeer(const Request& request);

    IServerConnections& server;
};
