#pragma once

#include <nlohmann/json.hpp>

// What the link does with each inbound message type once the envelope has been read. Each handler gets
// the frame's "payload" (null when the frame had none), catches what it can itself, and answers, if at all,
// through the link's senders.
class ISignallingMessageHandler {
public:
    virtual ~ISignallingMessageHandler() = default;

    // The link has just connected: announce the device mode, then ask for the peer list.
    virtual void onLinkEstablished() = 0;

    virtual void handleServerList(const nlohmann::json& payload) = 0;
    virtual void handleConnectionRequest(const nlohmann::json& payload) = 0;
    virtual void handleConnectionResponse(const nlohmann::json& payload) = 0;
    // VPN_CONFIG_UPDATE_REQUEST: the payload is not read; the public address is fetched again.
    virtual void handleConfigUpdateRequest() = 0;
    virtual void handleProxyResponse(const nlohmann::json& payload) = 0;
    virtual void handlePeerListResponse(const nlohmann::json& payload) = 0;
    virtual void handleNatTraversalRequest(const nlohmann::json& payload) = 0;
    virtual void handleNatTraversalResponse(const nlohmann::json& payload) = 0;
    virtual void handleRemovePeerResponse(const nlohmann::json& payload) = 0;
    virtual void handleDeviceNameUpdateResponse(const nlohmann::json& payload) = 0;
    virtual void handleServerError(const nlohmann::json& payload) = 0;
    virtual void handleClientGeolocationUpdate(const nlohmann::json& payload) = 0;
};
