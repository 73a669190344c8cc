#pragma once

#include <optional>
#include <string>

#include "Os/ICommandRunner.h"
#include "Os/StateFile.h"
#include "Platform/ReservedPortList.h"

// Ports taken out of the network namespace's ephemeral pool for the helper, through
// net.ipv4.ip_local_reserved_ports. What it adds to the kernel's list is on record in the network state file, under
// the key of the part of the helper that asked, before the list changes: whoever gives the ports back (the helper as
// it stops, the next helper start after a crash, the uninstall) takes out exactly those and leaves the reservations
// of others alone, and ports on record count as the helper's own. The record holds the boot it was made in: a
// reboot empties the kernel's list, and a record from before it names no reservation of the helper's.
class RecordedPortReservation {
public:
    // The tunnels' listen ports and the user-space NAT's port range.
    static constexpr const char* kListenPortsKey = "ReservedListenPorts";
    static constexpr const char* kNatPortsKey = "ReservedNatPorts";

    enum class Outcome { Reserved, ReservedByOthers, Failed };

    RecordedPortReservation(Os::ICommandRunner& runner, Os::StateFile state, std::string key);

    // Reserved when every port from first to last is on the list and the helper added what it lacked, or holds some
    // of them on record; ReservedByOthers when all were listed and none is on record. found: the list as read
    // (absent when it could not be); error: why it failed.
    Outcome reserve(int first, int last, std::optional<std::string>& found, std::string& error);
    // Gives back those of the ports that are on record; true when none of them is left on record.
    bool release(const ReservedPortList::Ranges& ports, std::string& error);
    // Gives back every port on record of every key, as a crashed helper left them. message: what was done, or
    // empty when nothing was on record.
    static bool releaseLeftOvers(Os::ICommandRunner& runner, const Os::StateFile& state, std::string& message);

private:
    std::string bootId() const;
    ReservedPortList::Ranges recorded() const;
    bool record(const ReservedPortList::Ranges& ports, std::string& error) const;

    Os::ICommandRunner& runner_;
    Os::StateFile state_;
    std::string key_;
};
