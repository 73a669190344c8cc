#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "WireGuard/ConfigTypes.h"

// What the server screens read of the application core: the server's name, its tunnel address and the running
// configuration of its tunnel. The application core implements it; screen tests give a fake.
class IServerTunnelView {
public:
    virtual ~IServerTunnelView() = default;
    virtual QString serverName() const = 0;
    // Empty when no server tunnel is configured.
    virtual std::optional<QString> serverAddress() const = 0;
    using RunningConfigRead = std::function<void(const std::optional<ConfigTypes::TunnelConfig>&)>;
    // As the helper reads it back, off the GUI thread: done runs on it later, empty without an active tunnel or
    // when the helper gave none.
    virtual void readRunningConfig(RunningConfigRead done) = 0;
};
