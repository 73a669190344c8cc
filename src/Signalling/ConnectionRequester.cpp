/*
 * Runs the client's side of asking a server for VPN access. prepareRequest makes a new key pair,
 * saves the private half in the file for that server, records the request id and returns the
 * payload for the caller to send. handleResponse takes only an answer whose id is still pending,
 * joins the saved key with the server's data and passes the resulting configuration to
 * setupClientTunnel. The two meet through pendingRequestIds and the key file, both looked up by
 * server id.
 */
#include "Signalling/ConnectionRequester.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "KeyPair.h"
#include "Signalling/ConnectionResponse.h"
#include "Utils/SourceLog.h"

std::optional<nlohmann::json> ConnectionRequester::prepareRequest(const QString& serverId,
                                                                  const QString& clientDeviceId,
                                                                  const QString& clientName) {
    try {
        const KeyPair keys = generateKeyPair();
        const QString path = dependencies.keyFilePath(serverId);
        QFile file(path);
        // A failure here returns before an id is recorded, so no answer can match a request whose
        // key was not saved. Truncate makes a new request overwrite the key of an earlier one to
        // the same server.
        if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath()) ||
            !file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
            logError("WebSocket: Failed to save private key");
            return std::nullopt;
        }
        file.write(QByteArray::fromStdString(ConfigTypes::bytesToBase64(keys.privateKey)));
        file.close();
        const QString requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // One id is kept per server. A second request replaces the first id just as its key
        // replaced the first key, so a late answer to the older request is ignored.
        pendingRequestIds.insert(serverId, requestId);
        return nlohmann::json{
            {"request_id", requestId.toStdString()},
            {"client_device_id", clientDeviceId.toStdString()},
            {"server_device_id", serverId.toStdString()},
            {"client_name", (clientName.isEmpty() ? QStringLiteral("Unnamed Device") : clientName).toStdString()},
            {"client_public_key", ConfigTypes::bytesToBase64(keys.publicKey)}};
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Failed to send VPN connection request - %1").arg(e.what()));
        return std::nullopt;
    }
}

std::optional<ConnectionRequester::Result> ConnectionRequester::handleResponse(const nlohmann::json& payload) {
    try {
        const auto response = payload.get<ConnectionResponse>();
        logDebug(
            QStringLiteral("WebSocket: Received VPN_CONNECTION_RESPONSE: %1 - %2")
                .arg(response.accepted ? QStringLiteral("Accepted") : QStringLiteral("Rejected"), response.message));
        // For a server with nothing pending, value returns an empty string, which would equal an
        // empty id in the answer; the isEmpty test rules that match out.
        if (pendingRequestIds.value(response.serverDeviceId) != response.requestId || response.requestId.isEmpty()) {
            logWarning(QStringLiteral("WebSocket: Ignoring VPN_CONNECTION_RESPONSE from %1: no such request pending")
                           .arg(response.serverDeviceId));
            return std::nullopt;
        }
        if (!response.accepted) {
            logWarning(QStringLiteral("WebSocket: VPN connection request was rejected: %1").arg(response.message));
            // The rejection settles the request, so a repeat of the same answer is ignored by the
            // check above.
            pendingRequestIds.remove(response.serverDeviceId);
            return Result{response.serverDeviceId, false, response.message};
        }
        const QString path = dependencies.keyFilePath(response.serverDeviceId);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            logError(QStringLiteral("WebSocket: Failed to read private key from %1").arg(path));
            return std::nullopt;
        }
        // Trimming keeps a line ending or stray spaces out of the Base64 decoder.
        const std::string keyText = file.readLine().trimmed().toStdString();
        file.close();
        logInfo(QStringLiteral("WebSocket: Setting up client tunnel to server %1").arg(response.serverDeviceId));
        const ConfigTypes::ClientConfig config = response.toClientConfig(decodeBase64(keyText));
        if (response.serverEndpoint.isEmpty())
            logInfo(QStringLiteral("WebSocket: Server %1 sent no endpoint; the connection ladder will set one")
                        .arg(response.serverDeviceId));
        const bool stored = dependencies.setupClientTunnel(response.serverDeviceId, config);
        if (stored)
            logInfo(QStringLiteral("WebSocket: Successfully set up client tunnel to %1").arg(response.serverDeviceId));
        else
            logError(QStringLiteral("WebSocket: Failed to set up client tunnel to %1").arg(response.serverDeviceId));
        // The request ends here whether or not the tunnel was stored. With the id and the key file
        // gone, another attempt has to start from prepareRequest with a new key pair.
        pendingRequestIds.remove(response.serverDeviceId);
        QFile::remove(path);
        return Result{response.serverDeviceId, stored,
                      stored ? QStringLiteral("Approved") : QStringLiteral("Failed to store client config")};
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Failed to handle VPN_CONNECTION_RESPONSE - %1").arg(e.what()));
        return std::nullopt;
    }
}
