#include "WrapperTunnelControl.h"

#include "WireGuard/WireGuardWrapperBase.h"

namespace {

constexpr const char* kNoAsyncWrapper = "Failed to cast WireGuard wrapper to base class";

}  // namespace

void WrapperTunnelControl::activateAsync(const std::string& tunnelId, Completion completion) {
    auto* base = dynamic_cast<WireGuard::WireGuardWrapperBase*>(wrapper);
    if (!base) {
        completion(false, kNoAsyncWrapper);
        return;
    }
    if (!beforeActivation) return base->activateTunnelAsync(tunnelId, std::move(completion));
    beforeActivation(tunnelId, [base, tunnelId, completion = std::move(completion)] {
        base->activateTunnelAsync(tunnelId, completion);
    });
}

void WrapperTunnelControl::deactivateAsync(const std::string& tunnelId, Completion completion) {
    auto* base = dynamic_cast<WireGuard::WireGuardWrapperBase*>(wrapper);
    if (!base) {
        completion(false, kNoAsyncWrapper);
        return;
    }
    base->deactivateTunnelAsync(tunnelId, std::move(completion));
}
