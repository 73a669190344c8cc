/*
 * Switches a sysctl value on and puts the earlier one back, with a state file record linking the
 * two calls. The record is written before the value changes and dropped only after it is restored,
 * so an interruption in between still leaves the original to go back to.
 */
#include "Platform/IpForwarding.h"

#include "Os/SysctlValue.h"

namespace {

constexpr const char* kForwardingParameter = "net.ipv4.ip_forward";

}  // namespace

IpForwarding::IpForwarding(Os::ICommandRunner& runner, Os::StateFile state)
    : runner_(runner), state_(std::move(state)) {}

bool IpForwarding::enable(std::string& message) {
    const Os::SysctlValue forwarding(runner_, kForwardingParameter);
    std::string error;
    // An existing record is kept: a second enable would read the helper's own 1 and overwrite the
    // machine's original 0 with it.
    if (!state_.read(kBackupKey)) {
        const auto original = forwarding.read(error);
        if (!original || !state_.write(kBackupKey, *original, error)) {
            message = "Failed to record original net.ipv4.ip_forward value; not enabling IP forwarding. " + error;
            return false;
        }
    }
    if (!forwarding.write("1", error)) {
        message = "Failed to set net.ipv4.ip_forward=1. " + error;
        return false;
    }
    message = "net.ipv4.ip_forward set to 1 (original value recorded).";
    return true;
}

bool IpForwarding::restore(std::string& message) {
    const auto original = state_.read(kBackupKey);
    if (!original) {
        message = "No recorded net.ipv4.ip_forward value; nothing to restore.";
        return true;
    }
    std::string error;
    if (!Os::SysctlValue(runner_, kForwardingParameter).write(*original, error)) {
        message = "Failed to restore original net.ipv4.ip_forward value. " + error;
        return false;
    }
    state_.remove(kBackupKey, error);
    message = "Restored original net.ipv4.ip_forward value.";
    return true;
}
