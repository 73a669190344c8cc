#include "WrapperTunnelControl.h"

#include "WireGuard/IWireGuardWrapper.h"

namespace {

constexpr const char* kNoWrapper = "No WireGuard wrapper";

}  // namespace

void WrapperTunnelControl::activateAsync(const std::string& tunnelId, Completion completion) {
    if (!wrapper) {
        completion(false, kNoWrapper);
        return;
    }
    if (!beforeActivation) return wrapper->activateTunnelAsync(tunnelId, std::move(completion));
    beforeActivation(tunnelId, [target = wrapper, tunnelId, completion = std::move(completion)] {
        target->activateTunnelAsync(tunnelId, completion);
    });
}

void WrapperTunnelControl::deactivateAsync(const std::string& tunnelId, Completion completion) {
    if (!wrapper) {
        completion(false, kNoWrapper);
        return;
    }
    wrapper->deactivateTunnelAsync(tunnelId, std::move(completion));
}
