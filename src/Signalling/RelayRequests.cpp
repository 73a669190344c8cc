/*
 * Asks the signalling service for relays and acts on its answers. sendProxyRequest() notes the
 * server in pendingServers; outside server mode, handleProxyResponse() accepts an answer only by
 * taking that note out, then emits the relay endpoint. In server mode it has the host update the
 * client's peer instead, and emits its signal only once that has succeeded.
 */
#include "Signalling/RelayRequests.h"

#include <QPointer>
#include <nlohmann/json.hpp>

#include "Signalling/IRendezvousHost.h"
#include "Signalling/SignallingEnvelope.h"
#include "Signalling/SignallingPayload.h"
#include "Utils/SourceLog.h"

using SignallingPayload::integer;
using SignallingPayload::text;

void RelayRequests::sendProxyRequest(const QString& serverDeviceId) {
    const QString requestId = SignallingEnvelope::newRequestId();
    try {
        const nlohmann::json payload{{"request_id", requestId.toStdString()},
                                     {"client_device_id", host.ownDeviceId().toStdString()},
                                     {"server_device_id", serverDeviceId.toStdString()}};
        if (!host.sendFrame("VPN_PROXY_REQUEST", payload)) {
            logError("WebSocket: Cannot send VPN_PROXY_REQUEST, WebSocket is not connected");
            return;
        }
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Failed to send VPN proxy request - %1").arg(e.what()));
        return;
    }
    // Noted only after the frame was sent, so a failed send leaves no request for a later offer to
    // match. Ids are lowered here and on removal, so a difference in case does not matter, and
    // asking twice for one server leaves a single entry.
    pendingServers.insert(serverDeviceId.toLower());
    logInfo(QStringLiteral("WebSocket: Sent VPN_PROXY_REQUEST for server: %1").arg(serverDeviceId));
}

void RelayRequests::handleProxyResponse(const nlohmann::json& payload) {
    QString sessionId, proxyHost, clientId, serverId;
    int serverPort = 0;
    int clientPort = 0;
    // All fields are read before any is acted on, so a payload that fails halfway changes nothing.
    try {
        sessionId = text(payload, "session_id");
        proxyHost = text(payload, "proxy_host");
        serverPort = integer(payload, "server_port");
        clientPort = integer(payload, "client_port");
        clientId = text(payload, "client_device_id");
        serverId = text(payload, "server_device_id");
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Failed to handle VPN_PROXY_RESPONSE - %1").arg(e.what()));
        return;
    }
    logDebug(
        QStringLiteral("WebSocket: Received VPN_PROXY_RESPONSE with session: %1, proxy: %2").arg(sessionId, proxyHost));
    // Removing the pending entry is part of the test and uses the request up: a second offer for
    // the same server is ignored until a relay is asked for again. The client id is compared
    // first, so an offer meant for another device leaves the request pending.
    if (host.operationMode() != QLatin1String("server")) {
        // Only an offer for this device's own outstanding request moves its tunnel.
        if (clientId != host.ownDeviceId() || !pendingServers.remove(serverId.toLower())) {
            logWarning(QStringLiteral("WebSocket: Ignoring VPN_PROXY_RESPONSE for server %1 - no relay request of this "
                                      "device is waiting for it")
                           .arg(serverId));
            return;
        }
        const QString endpoint = QStringLiteral("%1:%2").arg(proxyHost).arg(serverPort);
        logInfo(QStringLiteral("WebSocket: Emitting proxy endpoint for client (serverDeviceID): %1 to %2")
                    .arg(serverId, endpoint));
        emit proxyEndpointReceived(serverId, endpoint);
        return;
    }
    // A server re-points only the peer of one of its own clients.
    if (serverId != host.ownDeviceId() || !host.isOwnClient(clientId)) {
        logWarning(QStringLiteral("WebSocket: Ignoring VPN_PROXY_RESPONSE for client %1 - not a client of this server")
                       .arg(clientId));
        return;
    }
    // Each side uses its own relay port: with server_port 5000 and client_port 6000, the client is
    // sent to 5000 and the server points that client's peer at 6000.
    const QString endpoint = QStringLiteral("%1:%2").arg(proxyHost).arg(clientPort);
    if (!isIPv4Endpoint(endpoint)) {
        logError(QStringLiteral("WebSocket: Ignoring relay endpoint %1 for client %2: not an IPv4 address and port")
                     .arg(endpoint, clientId));
        return;
    }
    // The answer may come after this object is destroyed; the QPointer is then null and the
    // callback returns before using it.
    const QPointer<RelayRequests> self(this);
    host.updatePeerEndpoint(clientId, endpoint, kServerPeerKeepaliveSeconds, [self, clientId, endpoint](bool updated) {
        if (!self) return;
        if (!updated) {
            logError(QStringLiteral("WebSocket: Failed to update peer endpoint for client %1").arg(clientId));
            return;
        }
        logInfo(QStringLiteral("WebSocket: Updated peer endpoint for client %1 to %2").arg(clientId, endpoint));
        emit self->clientRelayEstablished(clientId, endpoint);
    });
}
