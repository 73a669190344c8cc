/*
 * Exchanges NAT-traversal requests and responses as JSON frames through the host, in both the
 * client's and the server's role. On the server a request passes through a chain of callbacks: get
 * the tunnel's listen port, refresh the external mapping, re-point the client's peer, then
 * respond. The ids and the client's endpoint travel along as arguments, so no state of a request
 * is kept in this object. Once a request has been read, a check that fails ends the chain with a
 * response naming the reason. On the client a response is handed to the host, or applied to the
 * peer directly when the host does not take it.
 */
#include "Signalling/NatTraversalRendezvous.h"

#include <QPointer>
#include <nlohmann/json.hpp>

#include "Signalling/IRendezvousHost.h"
#include "Signalling/SignallingEnvelope.h"
#include "Signalling/SignallingPayload.h"
#include "Utils/SourceLog.h"

using SignallingPayload::integer;
using SignallingPayload::text;

namespace {

// The word unknown counts as no address, just as an empty string does.
bool isKnownAddress(const QString& address) { return !address.isEmpty() && address != QLatin1String("unknown"); }

}  // namespace

// An unknown address does not stop the request: the external_ip key is left out and the frame is
// still offered to the host. False means that the host did not take the frame or that building it
// threw.
bool NatTraversalRendezvous::sendNatTraversalRequest(const QString& serverDeviceId, const QString& externalIp,
                                                     int externalPort, int listeningPort) {
    try {
        nlohmann::json payload{{"request_id", SignallingEnvelope::newRequestId().toStdString()},
                               {"client_device_id", host.ownDeviceId().toStdString()},
                               {"server_device_id", serverDeviceId.toStdString()},
                               {"external_port", externalPort},
                               {"listening_port", listeningPort}};
        if (isKnownAddress(externalIp)) {
            payload["external_ip"] = externalIp.toStdString();
            logDebug(QStringLiteral("WebSocket: NAT traversal request carries external IP %1").arg(externalIp));
        } else {
            logDebug(
                "WebSocket: NAT traversal request carries no external IP: this device's public address is unknown");
        }
        if (!host.sendFrame("NAT_TRAVERSAL_REQUEST", payload)) {
            logError("WebSocket: Cannot send NAT traversal request, WebSocket is not connected");
            return false;
        }
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Failed to send NAT traversal request - %1").arg(e.what()));
        return false;
    }
    logInfo(QStringLiteral("WebSocket: Sent NAT traversal request to server %1, external %2:%3, listening port %4")
                .arg(serverDeviceId, externalIp)
                .arg(externalPort)
                .arg(listeningPort));
    return true;
}

// Makes the checks that need no waiting before it asks for the listen port: server mode, a usable
// client endpoint, a tunnel that is up. Each of these failures is answered with its own error
// text, so the client hears of it instead of running into its time limit.
void NatTraversalRendezvous::handleNatTraversalRequest(const nlohmann::json& payload) {
    QString requestId;
    QString clientId;
    QString serverId;
    try {
        requestId = text(payload, "request_id");
        clientId = text(payload, "client_device_id");
        serverId = text(payload, "server_device_id");
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Failed to handle NAT traversal request - %1").arg(e.what()));
        return;
    }
    QString externalIp;
    int externalPort = -1;
    int listeningPort = -1;
    try {
        externalIp = text(payload, "external_ip");
        externalPort = integer(payload, "external_port");
        listeningPort = integer(payload, "listening_port");
    } catch (const std::exception& e) {
        // Unread, unanswered: the client's own time limit ends its wait.
        logError(QStringLiteral("WebSocket: Failed to handle NAT traversal request - %1").arg(e.what()));
        return;
    }
    logInfo(
        QStringLiteral("WebSocket: Received NAT traversal request from client %1, external %2:%3, listening port %4")
            .arg(clientId, externalIp)
            .arg(externalPort)
            .arg(listeningPort));
    if (host.operationMode() != QLatin1String("server")) {
        logError("WebSocket: Cannot process NAT traversal request in client mode");
        return sendNatTraversalResponse(requestId, clientId, serverId, false, "Not in server mode");
    }
    QString endpointHost;
    quint16 endpointPort = 0;
    // The address and the port are parsed together as one endpoint. Later steps get the text
    // rebuilt from the parsed parts, not the payload's own wording.
    if (!parseIPv4Endpoint(QStringLiteral("%1:%2").arg(externalIp).arg(externalPort), endpointHost, endpointPort)) {
        logError(QStringLiteral("WebSocket: NAT traversal request %1 names no usable client endpoint").arg(requestId));
        return sendNatTraversalResponse(requestId, clientId, serverId, false, "Invalid client external endpoint");
    }
    if (!host.isActiveTunnelUp()) {
        logError("WebSocket: No active server tunnel for NAT traversal");
        return sendNatTraversalResponse(requestId, clientId, serverId, false, "No active tunnel");
    }
    const QString clientEndpoint = QStringLiteral("%1:%2").arg(endpointHost).arg(endpointPort);
    // The listen port may arrive after this object is gone; the QPointer is then null and the
    // request is dropped without an answer. The ids are captured by value because the locals they
    // come from end with this call.
    QPointer<NatTraversalRendezvous> self(this);
    host.activeTunnelListenPort("WebSocketManager::processNatTraversalRequest",
                                [self, requestId, clientId, serverId, clientEndpoint](std::optional<int> listenPort) {
                                    if (self)
                                        self->refreshMappingForRequest(requestId, clientId, serverId, clientEndpoint,
                                                                       listenPort);
                                });
}

// Second step on the server, entered with the tunnel's listen port. The port, the manager and the
// client's membership are all checked before the mapping is refreshed, so a request refused here
// causes no refresh and touches no peer.
void NatTraversalRendezvous::refreshMappingForRequest(const QString& requestId, const QString& clientId,
                                                      const QString& serverId, const QString& clientEndpoint,
                                                      std::optional<int> listenPort) {
    // A missing port and one of zero or less are treated alike: the client is told that there is
    // no active tunnel.
    if (!listenPort || *listenPort <= 0) {
        logError("WebSocket: Failed to get active tunnel runtime config");
        return sendNatTraversalResponse(requestId, clientId, serverId, false, "No active tunnel");
    }
    if (!host.hasNatTraversalManager()) {
        logError("WebSocket: Failed to get NatTraversalManager");
        return sendNatTraversalResponse(requestId, clientId, serverId, false, "Failed to get NatTraversalManager");
    }
    if (!host.isOwnClient(clientId)) {
        // Only a peer of this server's own clients is re-pointed, whoever names it.
        logError(QStringLiteral("WebSocket: NAT traversal request %1 names %2, which is not a client of this server")
                     .arg(requestId, clientId));
        // The client gets the same error text as when the peer update itself fails; only the log
        // tells the two cases apart.
        return sendNatTraversalResponse(requestId, clientId, serverId, false, "Failed to update peer endpoint");
    }
    QPointer<NatTraversalRendezvous> self(this);
    // Copied out of the optional so that the next step can ask for a mapping of the very port that
    // was refreshed.
    const int port = *listenPort;
    host.refreshServerMapping(port, true, [self, requestId, clientId, serverId, clientEndpoint, port] {
        if (self) self->answerNatTraversalRequest(requestId, clientId, serverId, clientEndpoint, port);
    });
}

// Last step on the server once a mapping was found. The response waits for the outcome of the peer
// update, so a client that is told of success can count on the server's peer already pointing at
// its endpoint.
void NatTraversalRendezvous::answerWithMapping(const QString& requestId, const QString& clientId,
                                               const QString& serverId, const QString& clientEndpoint,
                                               const WireGuard::ServerMapping& mapping, bool peerUpdated) {
    if (!peerUpdated) {
        logError(QStringLiteral("WebSocket: Could not point client %1 at %2 for NAT traversal request %3")
                     .arg(clientId, clientEndpoint, requestId));
        return sendNatTraversalResponse(requestId, clientId, serverId, false, "Failed to update peer endpoint");
    }
    const QString external = QString::fromStdString(mapping.host);
    logInfo(QStringLiteral("WebSocket: NAT traversal request %1: client %2 now at %3 with a %4 s keepalive, "
                           "answering with %5:%6 (%7)")
                .arg(requestId, clientId, clientEndpoint)
                .arg(kServerPeerKeepaliveSeconds)
                .arg(external)
                .arg(mapping.externalPort)
                .arg(WireGuard::ServerMapping::behaviorWord(mapping.behavior)));
    sendNatTraversalResponse(requestId, clientId, serverId, true, {}, external, mapping.externalPort);
    // sendNatTraversalResponse returns nothing and only logs a failed send, so the signal vouches
    // for the re-pointed peer and not for the delivery of the response.
    emit clientTraversalAnswered(clientId, clientEndpoint);
}

// Third step on the server, run when the mapping refresh has ended, whether or not it found a
// mapping. Time has passed since the request came in, so the manager, the mode and the tunnel are
// checked again: server mode may have been left or the tunnel stopped in the meantime.
void NatTraversalRendezvous::answerNatTraversalRequest(const QString& requestId, const QString& clientId,
                                                       const QString& serverId, const QString& clientEndpoint,
                                                       int listenPort) {
    if (!host.hasNatTraversalManager())
        return sendNatTraversalResponse(requestId, clientId, serverId, false, "Failed to access MainApp instance");
    if (host.operationMode() != QLatin1String("server")) {
        logWarning(QStringLiteral("WebSocket: Left server mode during NAT traversal for request %1").arg(requestId));
        return sendNatTraversalResponse(requestId, clientId, serverId, false, "Not in server mode");
    }
    if (!host.isActiveTunnelUp()) {
        logWarning(
            QStringLiteral("WebSocket: Server tunnel stopped during NAT traversal for request %1").arg(requestId));
        return sendNatTraversalResponse(requestId, clientId, serverId, false, "No active tunnel");
    }
    // A copy, because the response is sent from a later callback: the client then gets the mapping
    // as it stood here, even if the host's own has changed by that time.
    const WireGuard::ServerMapping mapping = host.serverMapping();
    // The peer is re-pointed only when there is a mapping to give, so a request that fails for
    // want of one leaves the client's peer as it was.
    if (host.hasFreshServerMapping(listenPort)) {
        QPointer<NatTraversalRendezvous> self(this);
        host.updatePeerEndpoint(clientId, clientEndpoint, kServerPeerKeepaliveSeconds,
                                [self, requestId, clientId, serverId, clientEndpoint, mapping](bool updated) {
                                    if (self)
                                        self->answerWithMapping(requestId, clientId, serverId, clientEndpoint, mapping,
                                                                updated);
                                });
        return;
    }
    // Only chooses the reason to report. A symmetric NAT uses another external port for each
    // destination, so the port a STUN server saw is no use to the client. The mapping must also
    // belong to this listen port: with listenPort 5000, a symmetric mapping whose localPort is
    // 5001 is reported as a failed STUN request.
    const bool symmetric = !mapping.host.empty() && mapping.externalPort > 0 && mapping.localPort == listenPort &&
                           mapping.behavior == WireGuard::MappingBehavior::Symmetric;
    logError(QStringLiteral("WebSocket: No external mapping to give the client for NAT traversal request %1: %2")
                 .arg(requestId, symmetric ? "this server's NAT is symmetric" : "no STUN server answered"));
    sendNatTraversalResponse(requestId, clientId, serverId, false, symmetric ? "Symmetric NAT" : "STUN request failed");
}

// Sends both outcomes. A success carries the server's external address and port and no error key;
// a failure carries the error and neither of the other two. handleNatTraversalResponse reads these
// same keys on the client, so the two have to change together.
void NatTraversalRendezvous::sendNatTraversalResponse(const QString& requestId, const QString& clientId,
                                                      const QString& serverId, bool success, const QString& error,
                                                      const QString& externalIp, int externalPort) {
    try {
        nlohmann::json payload{{"request_id", requestId.toStdString()},
                               {"client_device_id", clientId.toStdString()},
                               {"server_device_id", serverId.toStdString()},
                               {"success", success}};
        if (success) {
            payload["server_external_ip"] = externalIp.toStdString();
            payload["server_external_port"] = externalPort;
        } else {
            payload["error"] = error.toStdString();
        }
        if (!host.sendFrame("NAT_TRAVERSAL_RESPONSE", payload)) {
            logError("WebSocket: Cannot send NAT traversal response, WebSocket is not connected");
            return;
        }
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Failed to send NAT traversal response - %1").arg(e.what()));
        return;
    }
    logInfo(
        QStringLiteral("WebSocket: Sent NAT traversal response: %1").arg(success ? QStringLiteral("success") : error));
}

// Sorts a response by this device's role and the ids in it. A client that is named passes the
// outcome on, failures included; a server that finds its own id takes the frame for an echo; a
// success that fits neither is logged and dropped. A payload that cannot be read ends in the
// catch, which forwards nothing.
void NatTraversalRendezvous::handleNatTraversalResponse(const nlohmann::json& payload) {
    try {
        const QString requestId = text(payload, "request_id");
        const QString clientId = text(payload, "client_device_id");
        const QString serverId = text(payload, "server_device_id");
        // A missing key makes at throw, and a value such as 1 or a quoted true is refused here, so
        // neither can pass for a success.
        if (!payload.at("success").is_boolean())
            throw nlohmann::json::type_error::create(302, "success must be a boolean", &payload);
        const bool success = payload.at("success").get<bool>();
        // A success is sent without an error key, so its absence is normal and gives an empty
        // text.
        const QString error = payload.contains("error") ? text(payload, "error") : QString();
        const bool isServer = host.operationMode() == QLatin1String("server");
        // Role and id must both match: in server mode a response is not taken as a client's, even
        // if client_device_id is this device.
        const bool forThisClient = !isServer && clientId == host.ownDeviceId();
        if (!success) {
            logError(QStringLiteral("WebSocket: NAT traversal failed: %1").arg(error));
            if (forThisClient) host.forwardNatTraversalResponse(serverId, false, {}, 0);
            return;
        }
        const QString externalIp = text(payload, "server_external_ip");
        const int externalPort = integer(payload, "server_external_port");
        logInfo(QStringLiteral("WebSocket: Received successful NAT traversal response from %1, external %2:%3")
                    .arg(serverId, externalIp)
                    .arg(externalPort));
        // A success without a usable endpoint is turned into a failure, so the client side still
        // gets an outcome but not an endpoint it could not use.
        if (forThisClient && !isIPv4Endpoint(QStringLiteral("%1:%2").arg(externalIp).arg(externalPort))) {
            logError(
                QStringLiteral("WebSocket: NAT traversal response of %1 names no IPv4 address and port").arg(serverId));
            host.forwardNatTraversalResponse(serverId, false, {}, 0);
            return;
        }
        if (forThisClient) {
            logInfo("WebSocket: Client received NAT traversal response, forwarding to ClientConnectionManager");
            // If the host takes the result, the work is done. If not, the server's peer is pointed
            // at the endpoint from here, so the answer is not lost.
            if (host.forwardNatTraversalResponse(serverId, true, externalIp, externalPort)) return;
            logWarning("WebSocket: ClientConnectionManager not available, falling back to direct endpoint update");
            const QString endpoint = QStringLiteral("%1:%2").arg(externalIp).arg(externalPort);
            // The callback captures the endpoint and not this object, so it needs no QPointer
            // however late it runs.
            host.updatePeerEndpoint(serverId, endpoint, kServerPeerKeepaliveSeconds, [endpoint](bool updated) {
                // The 7 in this text is written out and has to follow kServerPeerKeepaliveSeconds.
                if (updated)
                    logInfo(QStringLiteral(
                                "WebSocket: Updated server endpoint to %1 with persistent keepalive of 7 seconds")
                                .arg(endpoint));
                else
                    logError("WebSocket: Failed to update server endpoint");
            });
            return;
        }
        // Nothing is left to do for an echo: a server re-points its peer before it sends a
        // success.
        if (isServer && serverId == host.ownDeviceId()) {
            logDebug(QStringLiteral("WebSocket: NAT traversal response %1 echoed back to the server").arg(requestId));
            return;
        }
        logWarning("WebSocket: Received NAT traversal response for unknown device IDs");
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Failed to handle NAT traversal response - %1").arg(e.what()));
    }
}
