#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Signalling/PeerChangeQueue.h"

class IServerConnections;

// A server's side of VPN_CONNECTION_REQUEST: sets up (or finds) the client's peer, maps the device to it
// and builds the answer. Requests for another server get no answer at all.
class ConnectionRequestHandler {
public:
    static constexpr const char* kFullTunnel = "0.0.0.0/0";
    using Answer = std::function<void(const nlohmann::json&)>;
    // The device's old peer (or its stale mapping) is gone, whatever becomes of the request.
    using PreviousPeerDropped = std::function<void(const QString& deviceId)>;

    // The peer changes join the server's other changes, so a grant keeps its place among them.
    ConnectionRequestHandler(IServerConnections& server, PeerChangeQueue& changes,
                             PreviousPeerDropped previousPeerDropped = {})
        : server(server), changes(changes), previousPeerDropped(std::move(previousPeerDropped)) {}

    // answer gets the VPN_CONNECTION_RESPONSE payload to send on this thread once the client's peer is in (or
    // refused), at once when the request is refused outright; never when the request is not answered, nor once
    // the queue is gone.
    void handle(const nlohmann::json& request, Answer answer);

private:
    struct Request {
        QString requestId;
        QString clientDeviceId;
        QString serverDeviceId;
        QString clientName;
    };
    // A request waiting on its peer changes; answered once.
    struct Grant {
        Request request;
        QString keyText;
        std::vector<std::uint8_t> key;
        Answer answer;
        bool answered = false;
        void finish(const nlohmann::json& payload);
    };
    struct HeldPeer {
        std::uint64_t index;
        std::string address;
    };

    nlohmann::json refuse(const Request& request, const char* message, const QString& notification);
    void refuseForConfiguration(Grant& grant, const std::exception& error);
    // Drops the peer the device had before, refusing the grant when that fails.
    void dropPreviousPeer(const std::shared_ptr<Grant>& grant, const PeerChangeQueue::Completion& done);
    void addPeer(const std::shared_ptr<Grant>& grant, const PeerChangeQueue::Completion& done);
    // The peer holding key and the address the server stored for it, which may have been moved off a collision.
    // Throws when the server configuration cannot be read or the peer has no tunnel address.
    std::optional<HeldPeer> peerHolding(const std::vector<std::uint8_t>& key) const;
    void accept(Grant& grant, const HeldPeer& peer);

    void tellPreviousPeerDropped(const QString& deviceId) const;

    IServerConnections& server;
    PeerChangeQueue& changes;
    PreviousPeerDropped previousPeerDropped;
};
