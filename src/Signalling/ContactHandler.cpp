/*
 * Handles the messages that arrive over the signalling link and sends this device's own requests,
 * with IContactHost supplying the link, the device's identity, the tunnels and the stored
 * settings. A handler decodes its JSON payload, updates the cached peers or the own location where
 * needed, and reports through Qt signals. Connection requests and confirmed peer removals share
 * the change queue held by peerListUpdates. Both end by asking for the peer list again when they
 * succeed, and handlePeerListResponse then replaces the cache with the service's list.
 */
#include "Signalling/ContactHandler.h"

#include <QUuid>
#include <nlohmann/json.hpp>

#include "KeyPair.h"
#include "Signalling/IContactHost.h"
#include "Signalling/IServerConnections.h"
#include "Signalling/NatTraversalRendezvous.h"
#include "Signalling/RelayRequests.h"
#include "Signalling/SignallingEnvelope.h"
#include "Utils/LogRedaction.h"
#include "Utils/SourceLog.h"

namespace {

// An absent key gives an empty string, but a value of another type or a payload that is not an
// object throws. That is why several callers test is_object first.
QString member(const nlohmann::json& payload, const char* key) {
    return QString::fromStdString(payload.value(key, std::string()));
}

QString newRequestId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

}  // namespace

// Members are built in the order the class declares them, so peerListUpdates has to stay declared
// before connectionRequests, which takes its queue. The removal callback touches peers, which is
// built later still, so it must not run during construction. The lambdas hold host by reference,
// so the host has to outlive this object.
ContactHandler::ContactHandler(IContactHost& host, QObject* parent)
    : QObject(parent),
      host(host),
      peerListUpdates(host.serverConnections()),
      connectionRequests(host.serverConnections(), peerListUpdates.changeQueue(),
                         [this](const QString& deviceId) { removePeerFromLocalList(deviceId); }),
      modeAnnouncer(host.deviceModeSource(),
                    [&host](const nlohmann::json& payload) {
                        // False tells the announcer that nothing went out, so it leaves its record
                        // of the last announcement unchanged and a later check can try again.
                        if (!host.sendFrame("VPN_DEVICE_MODE_UPDATE", payload)) return false;
                        logInfo(QStringLiteral("WebSocket: Sent VPN_DEVICE_MODE_UPDATE with message: %1")
                                    .arg(SignallingEnvelope::loggableFrame("VPN_DEVICE_MODE_UPDATE", payload)));
                        return true;
                    }),
      requester({[&host](const QString& id) { return host.keyFilePath(id); },
                 [&host](const QString& id, const ConfigTypes::ClientConfig& config) {
                     return host.setupClientTunnel(id, config);
                 }}) {}

// The result of the mode update is not checked: a server whose tunnel is still coming up defers
// it, and the peer list request and the saved rules go out all the same.
void ContactHandler::onLinkEstablished() {
    logInfo(QStringLiteral("WebSocket: Sending current device mode: %1").arg(host.operationMode()));
    modeAnnouncer.sendDeviceModeUpdate(host.operationMode());
    requestPeerList();
    // Rules saved while signed out or offline would otherwise never reach the service.
    if (const std::optional<DomainRuleSet> saved = host.savedDomainRules()) sendDomainRules(*saved);
    emit linkEstablished();
}

// sentLine needs a %1, which takes the loggable form of the frame. Exceptions from sendFrame pass
// through to the caller here, unlike in sendGuarded.
bool ContactHandler::sendLogged(const std::string& type, const nlohmann::json& payload, const char* sentLine) {
    if (!host.sendFrame(type, payload)) return false;
    logInfo(QString::fromLatin1(sentLine).arg(SignallingEnvelope::loggableFrame(type, payload)));
    return true;
}

// failure needs a %1 for the exception's text, while notConnected is logged as it stands. Both
// kinds of failure return false, so a caller can log its own success line after a true result
// without checking further.
bool ContactHandler::sendGuarded(const std::string& type, const nlohmann::json& payload, const char* notConnected,
                                 const char* failure) {
    try {
        if (host.sendFrame(type, payload)) return true;
        logError(notConnected);
    } catch (const std::exception& e) {
        logError(QString::fromLatin1(failure).arg(QString::fromUtf8(e.what())));
    }
    return false;
}

void ContactHandler::requestPeerList() {
    if (!sendLogged("VPN_PEERLIST_REQUEST", {{"device_id", host.ownDeviceId().toStdString()}},
                    "WebSocket: Sent VPN_PEERLIST_REQUEST: %1"))
        logError("WebSocket: Cannot send VPN_PEERLIST_REQUEST; socket not connected");
}

// A null payload stands for an empty list, and any other payload that is not an array also reports
// an empty list. An array with an entry that cannot be decoded is dropped as a whole without a
// signal, so listeners keep the servers they had.
void ContactHandler::handleServerList(const nlohmann::json& payload) {
    if (!payload.is_array()) {
        if (payload.is_null())
            logInfo("WebSocket: Received empty server list");
        else
            logError("WebSocket: Server list payload is not an array");
        emit serversUpdated({});
        return;
    }
    std::vector<Server> servers;
    try {
        servers = payload.get<std::vector<Server>>();
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Failed to decode server list - %1").arg(e.what()));
        return;
    }
    QSet<QString> ids;
    for (Server& server : servers) {
        // QUuid writes lower-case hex, here without braces. Ignoring case below still finds this
        // device when its own id is held in upper case.
        const QString id = server.id.toString(QUuid::WithoutBraces);
        ids.insert(id);
        server.isCurrentDevice = id.compare(host.ownDeviceId(), Qt::CaseInsensitive) == 0;
    }
    logDebug(QStringLiteral("WebSocket: VPN_SERVER_LIST summary - total:%1%2")
                 .arg(servers.size())
                 .arg(serverListChanges.follow(ids)));
    emit serversUpdated(servers);
}

// Replaces the cached peers with the list in the answer, then acts by mode: a client refreshes the
// stored keys of its servers, while any other mode reconciles the peers of the server tunnel. When
// that tunnel is stopping or not up, the cache has already been replaced but peersUpdated is not
// emitted.
void ContactHandler::handlePeerListResponse(const nlohmann::json& payload) {
    try {
        const QString owner = payload.is_object() ? member(payload, "device_id") : QString();
        if (owner != host.ownDeviceId()) {
            logWarning(QStringLiteral("WebSocket: Ignoring VPN_PEERLIST_RESPONSE for another device %1").arg(owner));
            return;
        }
        // Cleared only after the owner check, so a list meant for another device cannot wipe the
        // cache. An answer whose "peers" is absent or not an array leaves it empty.
        peers.clear();
        QSet<QString> ids;
        QStringList keys;
        const auto list = payload.find("peers");
        if (list != payload.end() && list->is_array()) {
            for (const auto& element : *list) {
                // Each entry has its own try, and the conversion runs before emplace_back, so a
                // malformed entry leaves no half-filled peer. With the second of three entries
                // broken, the first and third are still cached.
                try {
                    const PeerInfo& peer = peers.emplace_back(element.get<PeerInfo>());
                    if (!peer.deviceId.isEmpty()) ids.insert(peer.deviceId);
                    keys << QStringLiteral("%1=%2 allowed=[%3]")
                                .arg(peer.deviceId.isEmpty() ? QStringLiteral("unknown") : peer.deviceId,
                                     LogRedaction::maskValue(peer.publicKey),
                                     peer.allowedIps.isEmpty() ? QStringLiteral("none")
                                                               : peer.allowedIps.join(QStringLiteral(", ")));
                } catch (const std::exception& e) {
                    logError(QStringLiteral("WebSocket: Error parsing peer info - %1").arg(e.what()));
                }
            }
        }
        if (!keys.isEmpty())
            logDebug(QStringLiteral("WebSocket: VPN_PEERLIST_RESPONSE keys - %1").arg(keys.join(", ")));
        // The total counts distinct, non-empty device ids, not entries: three entries of which two
        // share an id are logged as 2.
        logDebug(QStringLiteral("WebSocket: VPN_PEERLIST_RESPONSE (%1) summary - total:%2%3")
                     .arg(owner)
                     .arg(ids.size())
                     .arg(peerListChanges.follow(ids)));
        logDebug(QStringLiteral("WebSocket: Processing peer list response in %1 mode").arg(host.operationMode()));
        if (host.operationMode() == QLatin1String("client")) {
            refreshClientKeys();
            return;
        }
        if (host.isTunnelBeingStopped()) {
            logInfo("WebSocket: Server tunnel is being stopped; not reconciling its peers with this list");
            return;
        }
        // The list is asked for again once the tunnel is up; its peers cannot be changed before.
        if (!host.isServerTunnelUp()) {
            logInfo("WebSocket: Server tunnel is not up yet; its peers follow the list asked for once it is");
            return;
        }
        // On this path peersUpdated waits for the callback and carries the list that apply hands
        // back, not the cache.
        peerListUpdates.apply(peers, [this](const std::vector<PeerInfo>& applied) { emit peersUpdated(applied); });
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Failed to handle VPN_PEERLIST_RESPONSE - %1").arg(e.what()));
    }
}

// In client mode the listed peers are servers, so a peer's device id is used as the server id to
// find the saved tunnel configuration. One peer's failure does not stop the others, and
// peersUpdated goes out once at the end whatever the outcomes were.
void ContactHandler::refreshClientKeys() {
    for (const PeerInfo& peer : peers) {
        if (peer.publicKey.isEmpty() || peer.deviceId.isEmpty()) continue;
        try {
            // Decoded before anything is stored, so a key that cannot be decoded ends in the catch
            // below and leaves the saved configuration with its old key.
            const auto key = decodeKey(peer.publicKey.toStdString());
            if (!host.hasClientConfigForServer(peer.deviceId)) {
                logDebug(
                    QStringLiteral("WebSocket: Client mode - No saved config found for peer %1").arg(peer.deviceId));
                continue;
            }
            if (host.updateClientConfigPublicKey(peer.deviceId, key))
                logInfo(QStringLiteral("WebSocket: Client mode - Successfully updated public key for peer %1")
                            .arg(peer.deviceId));
            else
                logError(QStringLiteral("WebSocket: Client mode - Failed to update public key for peer %1")
                             .arg(peer.deviceId));
        } catch (const std::exception& e) {
            logError(
                QStringLiteral("WebSocket: Error processing client mode peer %1: %2").arg(peer.deviceId, e.what()));
        }
    }
    emit peersUpdated(peers);
}

// The payload is captured by value because the answer may come after this call has returned and
// the caller's object is gone.
void ContactHandler::handleConnectionRequest(const nlohmann::json& payload) {
    // A device without an active server configuration (in client mode, say) refuses at once rather than leave the
    // client waiting. The answer comes once the client's peer is in; the handler's queue goes with this object.
    connectionRequests.handle(payload, [this, payload](const nlohmann::json& answer) {
        // The local list changes only once an accepting answer has gone out. After a failed send
        // the client knows of no acceptance, so no entry is shown for it.
        if (!sendLogged("VPN_CONNECTION_RESPONSE", answer, "WebSocket: Sent VPN_CONNECTION_RESPONSE: %1")) {
            logError("WebSocket: Failed to send VPN_CONNECTION_RESPONSE - link not connected");
            return;
        }
        if (!answer.at("accepted").get<bool>()) return;
        // The placeholder shows the new client at once, with only its id and name, until the list
        // requested below replaces it. An older entry with the same id is removed first so that
        // the client appears once; listeners therefore get two updates, one without the client and
        // one with it.
        PeerInfo placeholder;
        placeholder.deviceId = member(payload, "client_device_id");
        placeholder.name = member(payload, "client_name");
        removePeerFromLocalList(placeholder.deviceId);
        peers.push_back(placeholder);
        emit peersUpdated(peers);
        requestPeerList();
    });
}

// The request is prepared before it is sent so that the private key is already kept when the
// server answers. When the key could not be kept there is no payload, and nothing is sent.
void ContactHandler::sendConnectionRequest(const QString& serverId) {
    const auto payload = requester.prepareRequest(serverId, host.ownDeviceId(), host.deviceName());
    if (payload && !sendLogged("VPN_CONNECTION_REQUEST", *payload, "WebSocket: Sent VPN_CONNECTION_REQUEST: %1"))
        logError("WebSocket: Cannot send VPN connection request, WebSocket is not connected");
}

// A dropped answer emits nothing. For an accepted one clientConfigUpdated comes before the result,
// so directly connected listeners can reload the configurations before the outcome is reported.
void ContactHandler::handleConnectionResponse(const nlohmann::json& payload) {
    const auto result = requester.handleResponse(payload);
    if (!result) return;
    if (result->accepted) emit clientConfigUpdated();
    emit vpnConnectionRequestResult(result->serverId, result->accepted, result->message);
}

void ContactHandler::handleConfigUpdateRequest() { host.refreshPublicAddress(); }

// Relay offers and the NAT-traversal rendezvous go to their own handlers once the application attaches them.
void ContactHandler::attachTraversal(NatTraversalRendezvous* rendezvous, RelayRequests* relay) {
    // Only the pointers are kept, so both objects have to stay alive while messages can arrive, or
    // be detached by passing null. With null, their messages are merely logged.
    natRendezvous = rendezvous;
    relayRequests = relay;
}

void ContactHandler::handleProxyResponse(const nlohmann::json& payload) {
    if (relayRequests)
        relayRequests->handleProxyResponse(payload);
    else
        logInfo("WebSocket: VPN_PROXY_RESPONSE is not used by this device yet");
}
void ContactHandler::handleNatTraversalRequest(const nlohmann::json& payload) {
    if (natRendezvous)
        natRendezvous->handleNatTraversalRequest(payload);
    else
        logInfo("WebSocket: NAT_TRAVERSAL_REQUEST is not used by this device yet");
}
void ContactHandler::handleNatTraversalResponse(const nlohmann::json& payload) {
    if (natRendezvous)
        natRendezvous->handleNatTraversalResponse(payload);
    else
        logInfo("WebSocket: NAT_TRAVERSAL_RESPONSE is not used by this device yet");
}

// This only asks the service. The peer stays in the server configuration and in the cached list
// until handleRemovePeerResponse receives a success.
bool ContactHandler::sendRemovePeerRequest(const QString& clientDeviceId) {
    const nlohmann::json payload{{"request_id", newRequestId().toStdString()},
                                 {"server_device_id", host.ownDeviceId().toStdString()},
                                 {"client_device_id", clientDeviceId.toStdString()}};
    if (!sendGuarded("VPN_REMOVE_PEER", payload,
                     "WebSocket: Cannot send VPN_REMOVE_PEER request, WebSocket is not connected",
                     "WebSocket: Failed to send VPN_REMOVE_PEER request - %1"))
        return false;
    logInfo(QStringLiteral("WebSocket: Sent VPN_REMOVE_PEER request for client: %1").arg(clientDeviceId));
    return true;
}

bool ContactHandler::sendDomainRules(const DomainRuleSet& set) {
    // Created as an array explicitly, because a default JSON value is null: an empty rule set then
    // goes out as [] and not as null.
    nlohmann::json rules = nlohmann::json::array();
    for (const DomainRule& rule : set.rules)
        rules.push_back(
            {{"domain", rule.domain.toStdString()}, {"is_allowed", rule.isAllowed}, {"is_active", rule.isActive}});
    const nlohmann::json payload{{"device_id", host.ownDeviceId().toStdString()},
                                 {"rules", rules},
                                 {"allow_all_by_default", set.allowAllByDefault}};
    if (!sendGuarded("UPDATE_DOMAIN_RULES", payload, "WebSocket: Cannot send domain rules, not connected",
                     "WebSocket: Failed to send domain rules - %1"))
        return false;
    logInfo("WebSocket: Domain rules sent");
    return true;
}

// True means the frame was handed to the link, not that the name was accepted; that answer arrives
// in handleDeviceNameUpdateResponse.
bool ContactHandler::sendDeviceNameUpdate(const QString& name) {
    const nlohmann::json payload{{"request_id", newRequestId().toStdString()},
                                 {"device_id", host.ownDeviceId().toStdString()},
                                 {"device_name", name.toStdString()}};
    if (!sendGuarded("DEVICE_NAME_UPDATE_REQUEST", payload,
                     "WebSocket: Cannot send DEVICE_NAME_UPDATE request, WebSocket is not connected",
                     "WebSocket: Failed to send DEVICE_NAME_UPDATE_REQUEST - %1"))
        return false;
    logInfo(QStringLiteral("WebSocket: Sent DEVICE_NAME_UPDATE_REQUEST for device: %1 with name: %2")
                .arg(host.ownDeviceId(), name));
    return true;
}

// The client id and the success flag are required: without either, at() throws, the error is
// logged and no peer is removed. A refusal by the service leaves both the configuration and the
// cached list as they are.
void ContactHandler::handleRemovePeerResponse(const nlohmann::json& payload) {
    try {
        const QString clientId = QString::fromStdString(payload.at("client_device_id").get<std::string>());
        const bool success = payload.at("success").get<bool>();
        const QString message = member(payload, "message");
        logDebug(QStringLiteral("WebSocket: Received VPN_REMOVE_PEER_RESPONSE: %1 - %2")
                     .arg(success ? QStringLiteral("Success") : QStringLiteral("Failed"), message));
        if (!success) {
            logWarning(QStringLiteral("WebSocket: VPN_REMOVE_PEER request failed: %1").arg(message));
            return;
        }
        // Queued behind the peer changes before it, so an older add of this client never lands after its removal.
        peerListUpdates.changeQueue().push([this, clientId](const PeerChangeQueue::Completion& done) {
            // The cached entry goes only after the host reports the removal. On failure it stays,
            // so the list does not hide a peer that the configuration may still hold.
            host.serverConnections().removePeerForDevice(clientId, done.then([this, clientId](bool removed) {
                if (!removed) {
                    logError(
                        QStringLiteral("WebSocket: Failed to remove peer %1 from local configuration").arg(clientId));
                    return;
                }
                logInfo(
                    QStringLiteral("WebSocket: Successfully removed peer %1 from local configuration").arg(clientId));
                removePeerFromLocalList(clientId);
                requestPeerList();
            }));
        });
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Failed to handle VPN_REMOVE_PEER_RESPONSE - %1").arg(e.what()));
    }
}

// Changes the cache alone, not the tunnel. Every entry with this id goes, and the log line and the
// signal follow even when none matched.
void ContactHandler::removePeerFromLocalList(const QString& deviceId) {
    std::erase_if(peers, [&](const PeerInfo& peer) { return peer.deviceId == deviceId; });
    logInfo(QStringLiteral("WebSocket: Removed peer with device ID: %1 from local list").arg(deviceId));
    emit peersUpdated(peers);
}

// Only logs the outcome. A missing success flag or a payload that is not an object counts as a
// failure, with empty texts for what could not be read.
void ContactHandler::handleDeviceNameUpdateResponse(const nlohmann::json& payload) {
    try {
        const bool success = payload.is_object() && payload.value("success", false);
        const QString deviceId = payload.is_object() ? member(payload, "device_id") : QString();
        const QString message = payload.is_object() ? member(payload, "message") : QString();
        logDebug(QStringLiteral("WebSocket: Received DEVICE_NAME_UPDATE_RESPONSE: %1 - %2")
                     .arg(success ? QStringLiteral("Success") : QStringLiteral("Failed"), message));
        if (success)
            logInfo(QStringLiteral("WebSocket: Device name updated successfully for device: %1").arg(deviceId));
        else
            logWarning(QStringLiteral("WebSocket: Device name update failed for device %1: %2").arg(deviceId, message));
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Failed to handle DEVICE_NAME_UPDATE_RESPONSE - %1").arg(e.what()));
    }
}

void ContactHandler::handleServerError(const nlohmann::json& payload) {
    try {
        // The error may concern the last mode announcement. Once the announcer has no public
        // address on record, sendDeviceModeUpdateIfChanged cannot hold back the next one as a
        // repeat.
        modeAnnouncer.forgetPublicAddress();
        const QString message = payload.is_object() ? member(payload, "message") : QString();
        const QString requestId = payload.is_object() ? member(payload, "request_id") : QString();
        logError(QStringLiteral("WebSocket: Received ERROR from server: %1").arg(message));
        // The match ignores case. "Invalid token: expired" emits serviceRejectedToken(true) and
        // ends here, while "Invalid token" emits serviceRejectedToken(false) and goes on to
        // serverError as well.
        if (message.contains(QLatin1String("invalid token"), Qt::CaseInsensitive)) {
            const bool expired = message.contains(QLatin1String("expired"), Qt::CaseInsensitive);
            emit serviceRejectedToken(expired);
            // A token that is only to be renewed is no error of the request that met it.
            if (expired) return;
        }
        // Queued so that listeners run from the event loop after this frame is done. The lambda
        // copies both strings because the locals are gone by then, and with this as context Qt
        // drops the call if the handler is destroyed first.
        QMetaObject::invokeMethod(
            this, [this, message, requestId] { emit serverError(message, requestId); }, Qt::QueuedConnection);
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Failed to handle error message - %1").arg(e.what()));
    }
}

// Reports the position of any device, but stores only the own one. A payload that is not an object
// throws at the first member call and is just logged.
void ContactHandler::handleClientGeolocationUpdate(const nlohmann::json& payload) {
    try {
        const QString deviceId = member(payload, "device_id");
        QString location = member(payload, "location");
        if (location.isEmpty()) {
            // Without a ready-made text, the label is joined from the parts that are present: city
            // "Oslo", no region and country "Norway" give "Oslo, Norway".
            QStringList parts;
            for (const char* key : {"city", "region", "country"})
                if (!member(payload, key).isEmpty()) parts << member(payload, key);
            location = parts.join(QStringLiteral(", "));
        }
        // A coordinate that is absent or not a number reads as 0.0. The pair 0.0 and 0.0 therefore
        // counts as no position and does not overwrite the stored one, though the signal still
        // carries it; 0.0 with 12.5 is stored.
        const auto number = [&](const char* key) {
            const auto it = payload.find(key);
            return it != payload.end() && it->is_number() ? it->get<double>() : 0.0;
        };
        const double latitude = number("latitude");
        const double longitude = number("longitude");
        // Only this device's own position is kept as its location; others are only shown.
        if ((latitude != 0.0 || longitude != 0.0) && deviceId == host.ownDeviceId())
            ownLocation = {latitude, longitude};
        emit clientGeolocationUpdated(deviceId, latitude, longitude, location);
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Failed to handle CLIENT_GEOLOCATION_UPDATE - %1").arg(e.what()));
    }
}
