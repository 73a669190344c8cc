#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "Os/UnixSocketConnection.h"

namespace Os {

// A connection to the UAPI socket of a userspace WireGuard process, /var/run/wireguard/<interface>.sock.
// Every write and read has a time limit, so a process that stops answering cannot hold its caller.
class WireGuardControlSocket {
public:
    // Where wireguard-go and the wg tool put the sockets; fixed in both.
    static constexpr const char* kSocketDirectory = "/var/run/wireguard";

    explicit WireGuardControlSocket(std::string socketDirectory = kSocketDirectory);

    std::string socketPath(const std::string& interfaceName) const;
    // True when a process serves the interface's socket (a file left behind by a dead one does not count).
    bool isServed(const std::string& interfaceName) const;

    // 0, or errno: ENOENT no socket, ECONNREFUSED nobody serves it.
    int open(const std::string& interfaceName);
    bool isOpen() const { return connection_.isOpen(); }
    void close() { connection_.close(); }

    // 0, or errno (ETIMEDOUT when the limit passed, EPIPE when the process closed its end).
    int send(std::string_view request, std::chrono::milliseconds limit);
    // Collects what arrives until it holds an empty line ("\n\n"), the process closes its end, a read
    // fails, the limit passes or maxBytes have come; returns what came, possibly nothing.
    std::string receiveReply(std::chrono::milliseconds limit, std::size_t maxBytes);

private:
    std::string socketDirectory_;
    UnixSocketConnection connection_;
};

}  // namespace Os
