#pragma once

#include <QString>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "WireGuard/ServerMapping.h"

// The application core as the NAT-traversal rendezvous and the relay offer see it, on both sides: the
// server's tunnel, mapping and peers, the client's connection ladder, and the link to send on.
class IRendezvousHost {
public:
    virtual ~IRendezvousHost() = default;

    virtual QString ownDeviceId() const = 0;
    virtual QString operationMode() const = 0;
    // The active tunnel is up and not being stopped.
    virtual bool isActiveTunnelUp() const = 0;
    // The running tunnel's listen port, when its configuration could be read; asked off the GUI thread, done runs on
    // it.
    virtual void activeTunnelListenPort(const QString& requester, std::function<void(std::optional<int>)> done) = 0;
    virtual bool hasNatTraversalManager() const = 0;
    // Refreshes the public mapping of the listen port by STUN, then calls done on the GUI thread.
    virtual void refreshServerMapping(int listenPort, bool askAllServers, std::function<void()> done) = 0;
    virtual bool hasFreshServerMapping(int listenPort) const = 0;
    virtual WireGuard::ServerMapping serverMapping() const = 0;
    // The device has a peer on this server's tunnel.
    virtual bool isOwnClient(const QString& deviceId) const = 0;
    // Points the device's peer at endpoint through the helper off the GUI thread; done gets the outcome on it.
    virtual void updatePeerEndpoint(const QString& deviceId, const QString& endpoint, int keepaliveSeconds,
                                    std::function<void(bool)> done) = 0;
    // False when the link is not connected.
    virtual bool sendFrame(const std::string& type, const nlohmann::json& payload) = 0;
    // Hands the server's answer to the client's connection ladder; false when there is none.
    virtual bool forwardNatTraversalResponse(const QString& serverId, bool success, const QString& externalIp,
                                             int externalPort) = 0;
};
