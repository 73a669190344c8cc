#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Os/ICommandRunner.h"

// Keeps the kernel from handing a WireGuard listen port to another program as an ephemeral port, through
// the network namespace's net.ipv4.ip_local_reserved_ports. The helper holds a few reservations at most
// and takes them back when it stops its tunnels; reservations made by others are left alone.
class UdpPortReservation {
public:
    static constexpr int kFirstPort = 1;
    static constexpr int kLastPort = 65535;
    // A listen port or two per tunnel; any more would only take ports from the machine's other programs.
    static constexpr std::size_t kMaxReservedPorts = 8;

    explicit UdpPortReservation(Os::ICommandRunner& runner);

    // True also when this helper holds the port already.
    bool reserveUdpPort(int port);
    // Takes back every reservation of this helper.
    void releaseReservedPorts();

private:
    Os::ICommandRunner& runner_;
    std::vector<int> reservedPorts_;
};
