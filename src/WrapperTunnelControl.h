#pragma once

#include "ClientTunnel/IAsyncTunnelControl.h"

namespace WireGuard {
class IWireGuardWrapper;
}

// Client tunnel starts and stops through the tunnel wrapper's asynchronous operations, which return on
// the GUI thread. A wrapper without them refuses at once.
class WrapperTunnelControl : public IAsyncTunnelControl {
public:
    explicit WrapperTunnelControl(WireGuard::IWireGuardWrapper* wrapper) : wrapper(wrapper) {}

    void activateAsync(const std::string& tunnelId, Completion completion) override;
    void deactivateAsync(const std::string& tunnelId, Completion completion) override;

private:
    WireGuard::IWireGuardWrapper* wrapper;
};
