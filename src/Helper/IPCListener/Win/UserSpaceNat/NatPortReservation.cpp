#include "Helper/IPCListener/Win/UserSpaceNat/NatPortReservation.h"

#include <string>

#include "Helper/IPCListener/Win/NetworkConfiguration/ReservedPortList.h"
#include "Os/SysctlValue.h"
#include "Helper/IPCListener/Win/UserSpaceNat/NatLog.h"
#include "Utils/CoreLogger.h"

namespace {

constexpr const char* kReservedPortsParameter = "net.ipv4.ip_local_reserved_ports";


std::string rangeText(int first, int last) { return std::to_string(first) + "-" + std::to_string(last); }

}  // namespace

NatPortReservation::NatPortReservation(Os::ICommandRunner& runner) : runner_(runner) {}

bool NatPortReservation::reserve(std::uint16_t first, std::uint16_t last) {
    release();
    const Os::SysctlValue reservedPorts(runner_, kReservedPortsParameter);
    std::string error;
    const auto current = reservedPorts.read(error);
    if (current && ReservedPortList::holds(*current, first, last)) return true;
    const std::string updated =
        current && !current->empty() ? *current + "," + rangeText(first, last) : rangeText(first, last);
    if (!current || !reservedPorts.write(updated, error)) {
        natLog(CoreLogger::kWarning,
            "[NATHandler] Could not reserve the NAT ports " + rangeText(first, last) + " for the NAT alone: " + error);
        return false;
    }
    first_ = first;
    last_ = last;
    othersInside_ = ReservedPortList::within(*current, first, last);
    natLog(CoreLogger::kInfo, "[NATHandler] Reserved the NAT ports " + rangeText(first, last) + ".");
    return true;
}

void NatPortReservation::release() {
    if (last_ < first_) return;
    const Os::SysctlValue reservedPorts(runner_, kReservedPortsParameter);
    std::string error;
    const auto current = reservedPorts.read(error);
    bool released = false;
    if (current) {
        std::string restored = ReservedPortList::without(*current, first_, last_);
        if (!othersInside_.empty()) restored += (restored.empty() ? "" : ",") + othersInside_;
        released = reservedPorts.write(restored, error);
    }
    if (!released) {
        natLog(CoreLogger::kWarning,
            "[NATHandler] Could not release the NAT ports " + rangeText(first_, last_) + ": " + error);
    }
    first_ = 0;
    last_ = -1;
    othersInside_.clear();
}
