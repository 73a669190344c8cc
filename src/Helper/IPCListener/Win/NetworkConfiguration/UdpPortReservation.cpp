#include "Helper/IPCListener/Win/NetworkConfiguration/UdpPortReservation.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "Helper/IPCListener/Win/NetworkConfiguration/ReservedPortList.h"
#include "Os/SysctlValue.h"
#include "Utils/CoreLogger.h"

namespace {

constexpr const char* kReservedPortsParameter = "net.ipv4.ip_local_reserved_ports";
constexpr const char* kEphemeralRangeParameter = "net.ipv4.ip_local_port_range";
// Used when the kernel's range cannot be read.
constexpr std::pair<int, int> kDefaultEphemeralRange{49152, 65535};

std::pair<int, int> ephemeralRange(Os::ICommandRunner& runner) {
    std::string error;
    const auto value = Os::SysctlValue(runner, kEphemeralRangeParameter).read(error);
    std::pair<int, int> range;
    if (!value || std::sscanf(value->c_str(), "%d %d", &range.first, &range.second) != 2) {
        CoreLogger::warning("reserveUdpPort: Cannot read the ephemeral port range (" + error + "); assuming " +
                                std::to_string(kDefaultEphemeralRange.first) + "-" +
                                std::to_string(kDefaultEphemeralRange.second),
                            __FILE__, __LINE__);
        return kDefaultEphemeralRange;
    }
    return range;
}

// The list without the ports.
std::string listWithout(std::string list, const std::vector<int>& ports) {
    for (const int port : ports) list = ReservedPortList::without(list, port, port);
    return list;
}

std::string portList(const std::vector<int>& ports) {
    std::string text;
    for (const int port : ports) text += (text.empty() ? "" : ", ") + std::to_string(port);
    return text;
}

}  // namespace

UdpPortReservation::UdpPortReservation(Os::ICommandRunner& runner) : runner_(runner) {}

bool UdpPortReservation::reserveUdpPort(int port) {
    if (port < kFirstPort || port > kLastPort) {
        CoreLogger::warning("reserveUdpPort: Refusing to reserve out-of-range port " + std::to_string(port), __FILE__,
                            __LINE__);
        return false;
    }
    const auto [firstEphemeral, lastEphemeral] = ephemeralRange(runner_);
    if (port < firstEphemeral || port > lastEphemeral) {
        CoreLogger::info("reserveUdpPort: Port " + std::to_string(port) +
                             " is outside the dynamic port range; no reservation needed.",
                         __FILE__, __LINE__);
        return true;
    }
    const bool held = std::find(reservedPorts_.begin(), reservedPorts_.end(), port) != reservedPorts_.end();
    if (!held && reservedPorts_.size() >= kMaxReservedPorts) {
        CoreLogger::warning("reserveUdpPort: Refusing to reserve UDP port " + std::to_string(port) +
                                ": this helper holds " + std::to_string(kMaxReservedPorts) + " reservations already (" +
                                portList(reservedPorts_) + ")",
                            __FILE__, __LINE__);
        return false;
    }
    const Os::SysctlValue reservedPorts(runner_, kReservedPortsParameter);
    std::string error;
    const auto current = reservedPorts.read(error);
    if (current) {
        CoreLogger::info(
            "reserveUdpPort: Current UDP exclusions: " + (current->empty() ? std::string("none") : *current), __FILE__,
            __LINE__);
    }
    if (current && ReservedPortList::holds(*current, port, port)) {
        if (held) {
            CoreLogger::info(
                "reserveUdpPort: UDP port " + std::to_string(port) + " is reserved by this helper already.", __FILE__,
                __LINE__);
            return true;
        }
        CoreLogger::warning("reserveUdpPort: Could not reserve UDP port " + std::to_string(port) +
                                " (already excluded, in use, or overlapping an existing range). Output: " +
                                "already in " + kReservedPortsParameter,
                            __FILE__, __LINE__);
        return false;
    }
    const std::string updated =
        current && !current->empty() ? *current + "," + std::to_string(port) : std::to_string(port);
    if (!current || !reservedPorts.write(updated, error)) {
        CoreLogger::warning("reserveUdpPort: Could not reserve UDP port " + std::to_string(port) +
                                " (already excluded, in use, or overlapping an existing range). Output: " + error,
                            __FILE__, __LINE__);
        return false;
    }
    if (!held) reservedPorts_.push_back(port);
    CoreLogger::info(
        "reserveUdpPort: UDP port " + std::to_string(port) + " is now excluded from the dynamic port pool.", __FILE__,
        __LINE__);
    return true;
}

void UdpPortReservation::releaseReservedPorts() {
    if (reservedPorts_.empty()) return;
    const std::string released = portList(reservedPorts_);
    const Os::SysctlValue reservedPorts(runner_, kReservedPortsParameter);
    std::string error;
    const auto current = reservedPorts.read(error);
    if (!current || !reservedPorts.write(listWithout(*current, reservedPorts_), error)) {
        CoreLogger::warning("Could not release the UDP port reservations " + released + ": " + error, __FILE__,
                            __LINE__);
    } else {
        CoreLogger::info("Released the UDP port reservations " + released, __FILE__, __LINE__);
    }
    // A release that failed is not tried again: the record would keep new reservations out for good.
    reservedPorts_.clear();
}
