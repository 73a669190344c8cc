#pragma once

#include <cstdint>
#include <string>

#include "Os/ICommandRunner.h"

// Keeps the NAT's port range the NAT's own while it runs: the range goes into the network namespace's
// net.ipv4.ip_local_reserved_ports, so the kernel never hands one of its ports to the host's own connections,
// whose answers would otherwise reach a client's mapping. Only what this reservation added is taken back.
class NatPortReservation {
public:
    explicit NatPortReservation(Os::ICommandRunner& runner);

    // False, logged, when the list cannot be changed; the NAT then still avoids the ports it sees in use.
    bool reserve(std::uint16_t first, std::uint16_t last);
    void release();

private:
    Os::ICommandRunner& runner_;
    int first_ = 0;
    int last_ = -1;
    // Reservations of others inside the range, put back at release.
    std::string othersInside_;
};
