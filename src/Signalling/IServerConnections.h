#pragma once

#include <QString>
#include <optional>
#include <string>

#include "Signalling/IServerPeerTable.h"

// What a server needs, beyond its peer table, to grant a client's connection request: who it is, the
// device mapping and what it tells the client about itself.
class IServerConnections : public IServerPeerTable {
public:
    struct ServerAnswer {
        std::string publicKeyBase64;
        QString publicIp;
        int listenPort = 0;
        QString address;
        QString dns;
    };

    virtual QString ownDeviceId() const = 0;
    // Through the helper away from the calling thread; done gets whether the device's peer went back on it, or at
    // once when refused.
    virtual void removePeerForDevice(const QString& deviceId, std::function<void(bool)> done) = 0;
    virtual void clearPeerMappingForDevice(const QString& deviceId) = 0;
    virtual void associateDeviceWithPeer(std::uint64_t index, const QString& deviceId) = 0;
    // Throws std::runtime_error when the server configuration cannot be read.
    virtual ServerAnswer serverAnswer() const = 0;
    virtual void notify(const QString& title, const QString& text) = 0;
};
