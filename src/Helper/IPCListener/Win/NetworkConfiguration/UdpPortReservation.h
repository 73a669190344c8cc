#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <set>

#include "Os/ICommandRunner.h"
#include "Os/StateFile.h"
#include "Platform/RecordedPortReservation.h"

// Keeps the kernel from handing a WireGuard listen port to another program as an ephemeral port, through
// the network namespace's net.ipv4.ip_local_reserved_ports. Each user holds a few reservations at most and
// gets them back when their tunnels stop; reservations made by others are left alone.
class UdpPortReservation {
public:
    static constexpr int kFirstPort = 1;
    static constexpr int kLastPort = 65535;
    // A listen port or two per tunnel; any more would only take ports from the machine's other programs.
    static constexpr std::size_t kMaxReservedPortsPerUser = 8;

    // What is reserved goes on record in the network state file.
    UdpPortReservation(Os::ICommandRunner& runner, Os::StateFile networkState);

    // True also when this helper holds the port already, for this user or another.
    bool reserveUdpPort(int port, uid_t user);
    // Takes back the user's reservations; a port another user holds too stays reserved for them.
    void releaseReservedPortsOf(uid_t user);
    // Takes back every reservation of this helper.
    void releaseReservedPorts();

private:
    std::size_t heldBy(uid_t user) const;
    void giveBack(const ReservedPortList::Ranges& ports);

    Os::ICommandRunner& runner_;
    RecordedPortReservation reservation_;
    // The users holding each port this helper reserved.
    std::map<int, std::set<uid_t>> holders_;
};
