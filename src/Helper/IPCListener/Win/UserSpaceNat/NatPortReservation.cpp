/*
 * Holds one port range at a time through a recorded reservation: the range is remembered only once
 * the reservation has succeeded, so release has something to undo only then, and reserve first
 * gives back whatever is still held.
 */
#include "Helper/IPCListener/Win/UserSpaceNat/NatPortReservation.h"

#include <optional>
#include <string>

#include "Helper/IPCListener/Win/UserSpaceNat/NatLog.h"
#include "Utils/CoreLogger.h"

namespace {

std::string rangeText(int first, int last) { return std::to_string(first) + "-" + std::to_string(last); }

}  // namespace

NatPortReservation::NatPortReservation(Os::ICommandRunner& runner, Os::StateFile networkState)
    : reservation_(runner, std::move(networkState), RecordedPortReservation::kNatPortsKey) {}

bool NatPortReservation::reserve(std::uint16_t first, std::uint16_t last) {
    release();
    std::optional<std::string> found;
    std::string error;
    if (reservation_.reserve(first, last, found, error) == RecordedPortReservation::Outcome::Failed) {
        natLog(CoreLogger::kWarning, "[NATHandler] Could not reserve the NAT ports " + rangeText(first, last) +
                                         " for the NAT alone: " + error);
        return false;
    }
    first_ = first;
    last_ = last;
    natLog(CoreLogger::kInfo, "[NATHandler] Reserved the NAT ports " + rangeText(first, last) + ".");
    return true;
}

void NatPortReservation::release() {
    // The pair 0 and -1 means that nothing is held, so a release before any reservation, or a
    // second one in a row, ends here.
    if (last_ < first_) return;
    std::string error;
    if (!reservation_.release({{first_, last_}}, error)) {
        natLog(CoreLogger::kWarning,
               "[NATHandler] Could not release the NAT ports " + rangeText(first_, last_) + ": " + error);
    }
    // Forgotten even when the release failed: the failure is logged once and this object does not
    // try that range again.
    first_ = 0;
    last_ = -1;
}
