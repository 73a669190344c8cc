#pragma once

#include <cstdint>

#include "Os/ICommandRunner.h"
#include "Os/StateFile.h"
#include "Platform/RecordedPortReservation.h"

// Keeps the NAT's port range the NAT's own while it runs: the range goes into the network namespace's
// net.ipv4.ip_local_reserved_ports, so the kernel never hands one of its ports to the host's own connections,
// whose answers would otherwise reach a client's mapping. Only what this reservation added is taken back, and it
// is on record in the network state file, so that a helper that did not stop leaves it to the next start.
class NatPortReservation {
public:
    NatPortReservation(Os::ICommandRunner& runner, Os::StateFile networkState);

    // False, logged, when the list cannot be changed; the NAT then still avoids the ports it sees in use.
    bool reserve(std::uint16_t first, std::uint16_t last);
    void release();

private:
    RecordedPortReservation reservation_;
    int first_ = 0;
    int last_ = -1;
};
