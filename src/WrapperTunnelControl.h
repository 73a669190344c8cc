#pragma once

#include "ClientTunnel/IAsyncTunnelControl.h"

namespace WireGuard {
class IWireGuardWrapper;
}

// Client tunnel starts and stops through the tunnel wrapper's asynchronous operations, which return on
// the GUI thread. Without a wrapper they refuse at once. A stop reads the tunnel's counters in its own task just
// before the removal: a session's last traffic is counted.
class WrapperTunnelControl : public IAsyncTunnelControl {
public:
    // Runs on the GUI thread before each activation and calls proceed, on the GUI thread, when the activation may
    // go on; a proceed never called drops the activation.
    using BeforeActivation = std::function<void(const std::string& tunnelId, std::function<void()> proceed)>;

    explicit WrapperTunnelControl(WireGuard::IWireGuardWrapper* wrapper, BeforeActivation beforeActivation = {})
        : wrapper(wrapper), beforeActivation(std::move(beforeActivation)) {}

    void activateAsync(const std::string& tunnelId, Completion completion) override;
    void deactivateAsync(const std::string& tunnelId, StopCompletion completion) override;

private:
    WireGuard::IWireGuardWrapper* wrapper;
    BeforeActivation beforeActivation;
};
