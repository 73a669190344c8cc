/*
 * Decides a client's request for VPN access and builds the reply. After checking the payload,
 * handle queues two peer changes that share one Grant: the first drops the peer the device had
 * before, the second finds or adds a peer for the key just sent. That order keeps the fresh
 * mapping from being taken for the old one. A refusal in the first change marks the Grant as
 * answered, which makes the second do nothing. Each path through a change ends by using its
 * Completion, directly with now or through a callback wrapped by then.
 */
#include "Signalling/ConnectionRequestHandler.h"

#include <algorithm>
#include <stdexcept>

#include "KeyPair.h"
#include "Signalling/IServerConnections.h"
#include "Signalling/SignallingPayload.h"
#include "Utils/SourceLog.h"

using SignallingPayload::text;

namespace {

const QString kRejected = QStringLiteral("Connection Rejected");

}  // namespace

void ConnectionRequestHandler::handle(const nlohmann::json& payload, Answer answer) {
    try {
        const Request request{text(payload, "request_id"), text(payload, "client_device_id"),
                              text(payload, "server_device_id"), text(payload, "client_name")};
        // The service lists a client to its server only after a grant, so a first request comes from a
        // device in no list; the service has checked it belongs to this user.
        if (request.serverDeviceId != server.ownDeviceId()) {
            logWarning(QStringLiteral("WebSocket: Ignoring VPN_CONNECTION_REQUEST for another server %1")
                           .arg(request.serverDeviceId));
            return;
        }
        // An absent key and an explicit null are both refused with an answer. A key of another
        // JSON type makes get throw instead, and the catch below logs it without answering.
        const auto keyMember = payload.find("client_public_key");
        if (keyMember == payload.end() || keyMember->is_null()) {
            logError(QStringLiteral("WebSocket: Missing client_public_key in VPN_CONNECTION_REQUEST for client: %1")
                         .arg(request.clientName));
            return answer(refuse(request, "Missing client_public_key",
                                 "Client '%1' connection rejected: Missing authentication key"));
        }
        const QString keyText = QString::fromStdString(keyMember->get<std::string>());
        // Decoded before anything is queued, so an exception here leaves the device's present peer
        // untouched.
        std::vector<std::uint8_t> key = decodeKey(keyText.toStdString());
        logInfo(QStringLiteral("Handling VPN_CONNECTION_REQUEST for client: %1").arg(request.clientName));
        server.notify("New Connection Request",
                      QStringLiteral("Client '%1' is requesting VPN access").arg(request.clientName));
        // Shared ownership keeps the request alive for both changes and their callbacks, which can
        // run after this method has returned. The answer callback is moved in, so from here on it
        // is reachable only through the grant.
        const auto grant = std::make_shared<Grant>(Grant{request, keyText, std::move(key), std::move(answer)});
        // The removal has to be pushed first: addPeer relies on the old peer being gone and on the
        // answered flag the removal may have set. Both lambdas hold this, so the handler must
        // outlive them.
        changes.push([this, grant](const PeerChangeQueue::Completion& done) { dropPreviousPeer(grant, done); });
        changes.push([this, grant](const PeerChangeQueue::Completion& done) { addPeer(grant, done); });
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Failed to handle VPN_CONNECTION_REQUEST - %1").arg(e.what()));
    }
}

void ConnectionRequestHandler::Grant::finish(const nlohmann::json& payload) {
    // This flag is how addPeer learns that dropPreviousPeer has already refused the request.
    answered = true;
    answer(payload);
}

void ConnectionRequestHandler::dropPreviousPeer(const std::shared_ptr<Grant>& grant,
                                                const PeerChangeQueue::Completion& done) {
    const Request& request = grant->request;
    std::size_t peerCount = 0;
    // Reading the peers gives the count for the stale check below and also shows whether a server
    // configuration can be read at all. If it can't, the grant is refused here and addPeer skips
    // it.
    try {
        peerCount = server.getServerPeers().size();
    } catch (const std::exception& e) {
        logError(QStringLiteral("WebSocket: Cannot handle connection request - no server configuration available: %1")
                     .arg(e.what()));
        grant->finish(refuse(request, "Server not configured",
                             "Client '%1' connection rejected: Server not properly configured"));
        return done.now();
    }
    const auto index = server.getPeerIndexForDevice(request.clientDeviceId);
    // A device without a mapping has nothing to replace, so the request goes straight on to
    // addPeer and no drop is reported.
    if (!index) return done.now();
    logInfo(
        QStringLiteral("WebSocket: Existing peer mapping found for device %1 (index %2); removing before processing "
                       "new request")
            .arg(request.clientDeviceId)
            .arg(*index));
    // The index is a position in the peer list: with 3 peers, 0 to 2 are valid and a mapping to 3
    // points at nothing. In that case only the mapping is cleared, because there is no peer to
    // remove.
    if (*index >= peerCount) {
        logWarning(QStringLiteral("WebSocket: Stale peer mapping detected for device %1 (index %2 >= peer count %3); "
                                  "clearing mapping")
                       .arg(request.clientDeviceId)
                       .arg(*index)
                       .arg(peerCount));
        server.clearPeerMappingForDevice(request.clientDeviceId);
        tellPreviousPeerDropped(request.clientDeviceId);
        return done.now();
    }
    // The outcome arrives through the callback. On failure the grant is finished with a refusal,
    // so addPeer won't give the device a second peer beside the one that stayed.
    server.removePeerForDevice(request.clientDeviceId, done.then([this, grant](bool removed) {
        if (removed) return tellPreviousPeerDropped(grant->request.clientDeviceId);
        logError(QStringLiteral("WebSocket: Failed to remove existing peer mapping for device %1")
                     .arg(grant->request.clientDeviceId));
        grant->finish(refuse(grant->request, "Failed to replace existing peer",
                             "Client '%1' connection rejected: Failed to replace existing peer"));
    }));
}

void ConnectionRequestHandler::tellPreviousPeerDropped(const QString& deviceId) const {
    // The callback is optional and empty by default; calling an empty std::function would throw.
    if (previousPeerDropped) previousPeerDropped(deviceId);
}

void ConnectionRequestHandler::addPeer(const std::shared_ptr<Grant>& grant, const PeerChangeQueue::Completion& done) {
    // Stops a request refused by dropPreviousPeer from getting a peer and a second answer.
    if (grant->answered) return done.now();
    try {
        // A key that is already configured is reused with its stored address, so the same key
        // isn't added twice.
        if (const auto held = peerHolding(grant->key)) {
            logInfo(QStringLiteral("Peer already exists for client: %1").arg(grant->request.clientName));
            accept(*grant, *held);
            return done.now();
        }
    } catch (const std::exception& e) {
        refuseForConfiguration(*grant, e);
        return done.now();
    }
    // The address in the result only tells success from failure here. What the client is sent
    // comes from a fresh lookup, which also supplies the index that accept needs.
    server.addClientPeer(grant->key, done.then([this, grant](const std::optional<std::string>& address) {
        if (!address) {
            logError(QStringLiteral("WebSocket: Failed to add peer for client: %1").arg(grant->request.clientName));
            return grant->finish(refuse(grant->request, "Failed to add peer",
                                        "Client '%1' connection rejected: Failed to configure peer"));
        }
        try {
            const auto held = peerHolding(grant->key);
            // Thrown to reach the catch just below, so the client still gets a refusal instead of
            // silence.
            if (!held) throw std::runtime_error("the new peer is not in the server configuration");
            accept(*grant, *held);
        } catch (const std::exception& e) {
            refuseForConfiguration(*grant, e);
        }
    }));
}

std::optional<ConnectionRequestHandler::HeldPeer> ConnectionRequestHandler::peerHolding(
    const std::vector<std::uint8_t>& key) const {
    const auto peers = server.getServerPeers();
    const auto found =
        std::find_if(peers.begin(), peers.end(), [&](const auto& peer) { return peer.publicKey == key; });
    if (found == peers.end()) return std::nullopt;
    if (found->allowedIps.empty()) throw std::runtime_error("the client's peer has no tunnel address");
    // The index is the peer's place in the list just read, so the third peer gives 2. It goes
    // stale once the list changes, which is why callers pass it to accept at once. The first
    // allowed address becomes the client's tunnel address.
    return HeldPeer{static_cast<std::uint64_t>(found - peers.begin()), found->allowedIps.front()};
}

void ConnectionRequestHandler::accept(Grant& grant, const HeldPeer& peer) {
    const Request& request = grant.request;
    // This mapping is what dropPreviousPeer looks up when the same device asks again, so its next
    // request replaces this peer.
    server.associateDeviceWithPeer(peer.index, request.clientDeviceId);
    const IServerConnections::ServerAnswer answer = server.serverAnswer();
    // The ids are echoed so the client can match the answer to its pending request, and the
    // client's key goes back as the text it sent. A device id of "abc" gives the interface name
    // "vpn_client_abc".
    nlohmann::json payload{{"request_id", request.requestId.toStdString()},
                           {"client_device_id", request.clientDeviceId.toStdString()},
                           {"server_device_id", request.serverDeviceId.toStdString()},
                           {"accepted", true},
                           {"message", "Connection accepted"},
                           {"server_public_key", answer.publicKeyBase64},
                           {"server_address", answer.address.toStdString()},
                           {"allowed_ips", kFullTunnel},
                           {"dns_servers", answer.dns.toStdString()},
                           {"client_public_key", grant.keyText.toStdString()},
                           {"client_address", peer.address},
                           {"interface_name", "vpn_client_" + request.clientDeviceId.toStdString()}};
    // Without a known public address the client's connection ladder finds the server instead.
    if (!answer.publicIp.isEmpty())
        payload["server_endpoint"] = (answer.publicIp + ':' + QString::number(answer.listenPort)).toStdString();
    server.notify("Connection Accepted",
                  QStringLiteral("Client '%1' has been granted VPN access").arg(request.clientName));
    grant.finish(payload);
}

// Common end for addPeer's failures, whether the lookup came before or after adding: the error's
// text goes to the log, while the client gets only a general message.
void ConnectionRequestHandler::refuseForConfiguration(Grant& grant, const std::exception& error) {
    logError(QStringLiteral("WebSocket: Failed to process connection request for client %1: %2")
                 .arg(grant.request.clientName, error.what()));
    grant.finish(refuse(grant.request, "Server configuration error",
                        "Client '%1' connection rejected: Server configuration error"));
}

// Notifies the server's user and builds the payload but sends nothing; the caller has to pass the
// result to the answer. The notification text needs a %1 for the client's name.
nlohmann::json ConnectionRequestHandler::refuse(const Request& request, const char* message,
                                                const QString& notification) {
    server.notify(kRejected, notification.arg(request.clientName));
    return nlohmann::json{{"request_id", request.requestId.toStdString()},
                          {"client_device_id", request.clientDeviceId.toStdString()},
                          {"server_device_id", request.serverDeviceId.toStdString()},
                          {"accepted", false},
                          {"message", message}};
}
