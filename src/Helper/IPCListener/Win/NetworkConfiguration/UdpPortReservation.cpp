/*
 * Keeps the kernel from handing out chosen UDP ports as ephemeral ones, and tracks which users
 * asked for them. reserveUdpPort checks the port, the ephemeral range and the user's limit, and
 * only then asks reservation_ for the port; holders_ maps each port reserved this way to its
 * users. A port goes back when its last user leaves through releaseReservedPortsOf, or when
 * releaseReservedPorts drops all holders at once. Both hand their ports to giveBack in a single
 * list.
 */
#include "Helper/IPCListener/Win/NetworkConfiguration/UdpPortReservation.h"

#include <cstdio>
#include <string>
#include <utility>

#include "Os/SysctlValue.h"
#include "Utils/CoreLogger.h"

namespace {

constexpr const char* kEphemeralRangeParameter = "net.ipv4.ip_local_port_range";
// Used when the kernel's range cannot be read.
constexpr std::pair<int, int> kDefaultEphemeralRange{49152, 65535};

std::pair<int, int> ephemeralRange(Os::ICommandRunner& runner) {
    std::string error;
    const auto value = Os::SysctlValue(runner, kEphemeralRangeParameter).read(error);
    std::pair<int, int> range;
    // Both bounds must be read: "32768 60999" gives a count of 2 and is used, while text with a
    // single number gives 1 and falls back to the default range.
    if (!value || std::sscanf(value->c_str(), "%d %d", &range.first, &range.second) != 2) {
        CoreLogger::warning("reserveUdpPort: Cannot read the ephemeral port range (" + error + "); assuming " +
                                std::to_string(kDefaultEphemeralRange.first) + "-" +
                                std::to_string(kDefaultEphemeralRange.second),
                            __FILE__, __LINE__);
        return kDefaultEphemeralRange;
    }
    return range;
}

std::string portList(const ReservedPortList::Ranges& ports) {
    std::string text;
    for (const auto& [first, last] : ports) {
        // Ranges are written out port by port, both ends included: 5000-5002 and 6000-6000 become
        // "5000, 5001, 5002, 6000".
        for (int port = first; port <= last; ++port) text += (text.empty() ? "" : ", ") + std::to_string(port);
    }
    return text;
}

}  // namespace

UdpPortReservation::UdpPortReservation(Os::ICommandRunner& runner, Os::StateFile networkState)
    : runner_(runner), reservation_(runner, std::move(networkState), RecordedPortReservation::kListenPortsKey) {}

bool UdpPortReservation::reserveUdpPort(int port, uid_t user) {
    if (port < kFirstPort || port > kLastPort) {
        CoreLogger::warning("reserveUdpPort: Refusing to reserve out-of-range port " + std::to_string(port), __FILE__,
                            __LINE__);
        return false;
    }
    const auto [firstEphemeral, lastEphemeral] = ephemeralRange(runner_);
    // The kernel does not pick a port outside the range by itself, so this is a success without a
    // holder, and it does not count toward the user's limit. With the default range, 40000 returns
    // here and 51820 goes on.
    if (port < firstEphemeral || port > lastEphemeral) {
        CoreLogger::info("reserveUdpPort: Port " + std::to_string(port) +
                             " is outside the dynamic port range; no reservation needed.",
                         __FILE__, __LINE__);
        return true;
    }
    const auto holders = holders_.find(port);
    const bool heldAlready = holders != holders_.end();
    // The limit applies to ports this user does not hold yet. Asking again for a held port passes
    // even at the limit, while a port held only by another user counts as a new one.
    if ((!heldAlready || !holders->second.contains(user)) && heldBy(user) >= kMaxReservedPortsPerUser) {
        ReservedPortList::Ranges held;
        for (const auto& [heldPort, users] : holders_) {
            if (users.contains(user)) held.emplace_back(heldPort, heldPort);
        }
        CoreLogger::warning("reserveUdpPort: Refusing to reserve UDP port " + std::to_string(port) + ": uid " +
                                std::to_string(user) + " holds " + std::to_string(kMaxReservedPortsPerUser) +
                                " reservations already (" + portList(held) + ")",
                            __FILE__, __LINE__);
        return false;
    }
    std::optional<std::string> current;
    std::string error;
    const auto outcome = reservation_.reserve(port, port, current, error);
    if (current) {
        CoreLogger::info(
            "reserveUdpPort: Current UDP exclusions: " + (current->empty() ? std::string("none") : *current), __FILE__,
            __LINE__);
    }
    if (outcome != RecordedPortReservation::Outcome::Reserved) {
        const std::string output = outcome == RecordedPortReservation::Outcome::ReservedByOthers
                                       ? std::string("already in net.ipv4.ip_local_reserved_ports")
                                       : error;
        CoreLogger::warning("reserveUdpPort: Could not reserve UDP port " + std::to_string(port) +
                                " (already excluded, in use, or overlapping an existing range). Output: " + output,
                            __FILE__, __LINE__);
        return false;
    }
    // Added only after the reservation succeeded, so a refused port does not use up the limit. A
    // repeated request by the same user does not raise it either, because heldBy counts ports and
    // not requests.
    holders_[port].insert(user);
    CoreLogger::info(
        "reserveUdpPort: UDP port " + std::to_string(port) +
            (heldAlready ? " is reserved by this helper already." : " is now excluded from the dynamic port pool."),
        __FILE__, __LINE__);
    return true;
}

void UdpPortReservation::releaseReservedPortsOf(uid_t user) {
    ReservedPortList::Ranges unheld;
    for (auto holders = holders_.begin(); holders != holders_.end();) {
        // Does nothing for a port the user does not hold. If uids 1000 and 1001 both hold port
        // 50000, releasing 1000 leaves it reserved, and releasing 1001 after that puts it on the
        // list to give back.
        holders->second.erase(user);
        if (holders->second.empty()) {
            unheld.emplace_back(holders->first, holders->first);
            holders = holders_.erase(holders);
        } else {
            ++holders;
        }
    }
    giveBack(unheld);
}

void UdpPortReservation::releaseReservedPorts() {
    ReservedPortList::Ranges all;
    for (const auto& entry : holders_) all.emplace_back(entry.first, entry.first);
    // Cleared whether or not the release succeeds, so a port that could not be given back no
    // longer counts against a user.
    holders_.clear();
    giveBack(all);
}

std::size_t UdpPortReservation::heldBy(uid_t user) const {
    std::size_t count = 0;
    for (const auto& entry : holders_) count += entry.second.contains(user) ? 1 : 0;
    return count;
}

void UdpPortReservation::giveBack(const ReservedPortList::Ranges& ports) {
    // Common when a user leaves who held no port, or only ports that others hold too: there is
    // nothing to release or log.
    if (ports.empty()) return;
    std::string error;
    // Ports that could not be given back stay on record: the next start gives them back, and a new reservation
    // of one takes it over.
    if (reservation_.release(ports, error)) {
        CoreLogger::info("Released the UDP port reservations " + portList(ports), __FILE__, __LINE__);
    } else {
        CoreLogger::warning("Could not release the UDP port reservations " + portList(ports) + ": " + error, __FILE__,
                            __LINE__);
    }
}
