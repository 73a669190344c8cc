/*
 * Reserves a UDP port by appending it to the kernel's list of ports that are not handed out as
 * ephemeral ones. The port is first checked against the valid range, then against the ephemeral
 * range, outside which nothing needs writing. Otherwise the current list is read, searched and
 * written back with the port added. Both kernel parameters are reached through the same command
 * runner.
 */
#include "Helper/IPCListener/Win/UdpPortReservation.h"

#include <cstdio>
#include <sstream>
#include <utility>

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
    // The space in the format matches any whitespace, including the tab the kernel prints between
    // the two numbers. Both must be read, or the default range is used.
    if (!value || std::sscanf(value->c_str(), "%d %d", &range.first, &range.second) != 2) {
        CoreLogger::warning("reserveUdpPort: Cannot read the ephemeral port range (" + error + "); assuming " +
                                std::to_string(kDefaultEphemeralRange.first) + "-" +
                                std::to_string(kDefaultEphemeralRange.second),
                            __FILE__, __LINE__);
        return kDefaultEphemeralRange;
    }
    return range;
}

// The list is "a,b-c,...", as the kernel prints it.
bool listHolds(const std::string& list, int port) {
    std::istringstream entries(list);
    std::string entry;
    while (std::getline(entries, entry, ',')) {
        int first = 0;
        int last = 0;
        // "40000-40010" reads two numbers and "5000" only one, which then counts as the range
        // 5000-5000. An entry without a number reads none and is skipped; an empty list gives no
        // entries at all.
        const int read = std::sscanf(entry.c_str(), "%d-%d", &first, &last);
        if (read == 1) last = first;
        if (read >= 1 && port >= first && port <= last) return true;
    }
    return false;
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
    // With a range of 32768-60999, port 51820 goes on to be reserved, while port 5000 returns true
    // with nothing written. Both ends of the range count as inside.
    if (port < firstEphemeral || port > lastEphemeral) {
        CoreLogger::info("reserveUdpPort: Port " + std::to_string(port) +
                             " is outside the dynamic port range; no reservation needed.",
                         __FILE__, __LINE__);
        return true;
    }
    const Os::SysctlValue reservedPorts(runner_, kReservedPortsParameter);
    std::string error;
    const auto current = reservedPorts.read(error);
    if (current) CoreLogger::info("reserveUdpPort: Current UDP exclusions:\n" + *current, __FILE__, __LINE__);
    // False here means that this call added nothing: the port is already on the list, alone or
    // within a range.
    if (current && listHolds(*current, port)) {
        CoreLogger::warning("reserveUdpPort: Could not reserve UDP port " + std::to_string(port) +
                                " (already excluded, in use, or overlapping an existing range). Output: " +
                                "already in " + kReservedPortsParameter,
                            __FILE__, __LINE__);
        return false;
    }
    // Writing the parameter replaces the whole list, so the existing entries must be carried
    // along: "5000,40000-40010" with port 51820 becomes "5000,40000-40010,51820".
    const std::string updated =
        current && !current->empty() ? *current + "," + std::to_string(port) : std::to_string(port);
    // When the list could not be read, nothing is written, since the port alone would wipe out the
    // other reservations. The error logged is then the one from the read.
    if (!current || !reservedPorts.write(updated, error)) {
        CoreLogger::warning("reserveUdpPort: Could not reserve UDP port " + std::to_string(port) +
                                " (already excluded, in use, or overlapping an existing range). Output: " + error,
                            __FILE__, __LINE__);
        return false;
    }
    CoreLogger::info(
        "reserveUdpPort: UDP port " + std::to_string(port) + " is now excluded from the dynamic port pool.", __FILE__,
        __LINE__);
    return true;
}
