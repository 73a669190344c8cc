#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Os/NetlinkSocket.h"

namespace Os {

// The host's own IPv4 TCP and UDP sockets in every state (listening, connected, closing), as the kernel's
// socket diagnostics list them for the network namespace of the thread that opens the table.
class SocketTable {
public:
    // Address and port in host byte order; address 0 is a socket bound to every address.
    struct LocalEndpoint {
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        bool operator==(const LocalEndpoint&) const = default;
    };

    SocketTable();

    bool isOpen() const { return socket_.isOpen(); }
    int errorNumber() const { return socket_.errorNumber(); }

    // The local endpoint of every socket of the protocol (IPPROTO_TCP or IPPROTO_UDP) whose port lies in
    // [firstPort, lastPort]; nothing when the kernel does not answer in time or refuses.
    std::optional<std::vector<LocalEndpoint>> localEndpoints(std::uint8_t protocol, std::uint16_t firstPort,
                                                             std::uint16_t lastPort);

private:
    NetlinkSocket socket_;
};

}  // namespace Os
