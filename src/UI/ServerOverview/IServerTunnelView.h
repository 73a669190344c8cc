#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "Connection/ConnectionAttempt.h"
#include "WireGuard/ConfigTypes.h"

// What the server screens read of the application core: the server's name, its tunnel address, the running
// configuration of its tunnel and any connection attempt held under a device's id. The application core
// implements it; screen tests give a fake.
class IServerTunnelView {
public:
    struct ConnectionProgress {
        ConnectionState state = ConnectionState::Idle;
        ConnectionPhase phase = ConnectionPhase::Idle;
        QString message;
    };

    virtual ~IServerTunnelView() = default;
    virtual QString serverName() const = 0;
    // Empty when no server tunnel is configured.
    virtual std::optional<QString> serverAddress() const = 0;
    // The bare tunnel address the server gives the client with this Base64 public key, as its stored configuration
    // and the key decide it, without asking the helper; empty when it cannot be said.
    virtual QString clientTunnelAddress(const QString& publicKey) const = 0;
    // The connection manager's attempt under this id; Idle when there is none.
    virtual ConnectionProgress connectionProgress(const QString& deviceId) const = 0;
    using RunningConfigRead = std::function<void(const std::optional<ConfigTypes::TunnelConfig>&)>;
    // As the helper reads it back, off the GUI thread: done runs on it later, empty without an active tunnel or
    // when the helper gave none.
    virtual void readRunningConfig(RunningConfigRead done) = 0;
};
