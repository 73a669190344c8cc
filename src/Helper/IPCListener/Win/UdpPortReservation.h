#pragma once

#include <string>

#include "Os/ICommandRunner.h"

// Keeps the kernel from handing a WireGuard listen port to another program as an ephemeral port, through
// the network namespace's net.ipv4.ip_local_reserved_ports. The reservation is never taken back.
class UdpPortReservation {
public:
    static constexpr int kFirstPort = 1;
    static constexpr int kLastPort = 65535;

    explicit UdpPortReservation(Os::ICommandRunner& runner);

    bool reserveUdpPort(int port);

private:
    Os::ICommandRunner& runner_;
};
