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
    base->activateTunnelAsync(tunnelId, std::move(completion));
}

void WrapperTunnelControl::deactivateAsync(const std::string& tunnelId, Completion completion) {
    auto* base = dynamic_cast<WireGuard::WireGuardWrapperBase*>(wrapper);
    if (!base) {
        completion(false, kNoAsyncWrapper);
        return;
    }
    base->deactivateTunnelAsync(tunnelId, std::move(completion));
}
