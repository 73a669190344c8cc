#pragma once

#include <QHash>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "WireGuard/ConfigTypes.h"

// A client's side of a connection to one of the user's servers: makes the key pair, keeps the private key
// in a file while the request is pending, and turns the server's answer into a stored client tunnel.
// Answers for no pending request of that server are dropped.
class ConnectionRequester {
public:
    struct Dependencies {
        // The key file for a server id; empty when the id is not a safe file name.
        std::function<QString(const QString& serverId)> keyFilePath;
        std::function<bool(const QString& serverId, const ConfigTypes::ClientConfig& config)> setupClientTunnel;
    };
    // What the user is told about a request: the server, whether it went through, and why.
    struct Result {
        QString serverId;
        bool accepted = false;
        QString message;
    };

    explicit ConnectionRequester(Dependencies dependencies) : dependencies(std::move(dependencies)) {}

    // The VPN_CONNECTION_REQUEST payload, or nothing when the key could not be kept.
    std::optional<nlohmann::json> prepareRequest(const QString& serverId, const QString& clientDeviceId,
                                                 const QString& clientName);
    // The result to report, or nothing when the answer is dropped.
    std::optional<Result> handleResponse(const nlohmann::json& payload);

private:
    Dependencies dependencies;
    QHash<QString, QString> pendingRequestIds;
};
