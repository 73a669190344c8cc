/*
 * Passes starts and stops on to the wrapper, holding a start back until the optional
 * beforeActivation hook proceeds and summing the peers' counters when a stop returns.
 */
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
    // Captures copies, not this or the tunnelId reference, since proceed may run after this call
    // has returned.
    beforeActivation(tunnelId, [target = wrapper, tunnelId, completion = std::move(completion)] {
        target->activateTunnelAsync(tunnelId, completion);
    });
}

void WrapperTunnelControl::deactivateAsync(const std::string& tunnelId, StopCompletion completion) {
    if (!wrapper) {
        completion(false, kNoWrapper, std::nullopt);
        return;
    }
    wrapper->deactivateTunnelAfterReadingAsync(
        tunnelId, [completion = std::move(completion)](bool success, std::string error,
                                                       std::optional<ConfigTypes::TunnelConfig> reading) {
            // Stays empty without a reading, so unknown traffic differs from zero. A peer lacking
            // a counter adds 0: 100 bytes and none give 100.
            std::optional<Traffic> traffic;
            if (reading) {
                traffic.emplace();
                for (const auto& peer : reading->peers) {
                    traffic->txBytes += peer.txBytes.value_or(0);
                    traffic->rxBytes += peer.rxBytes.value_or(0);
                }
            }
            completion(success, std::move(error), traffic);
        });
}
