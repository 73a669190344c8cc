#pragma once

#include <optional>
#include <string>

namespace Os {

// Network interfaces of the calling thread's network namespace, by name and index.
class NetworkInterface {
public:
    static std::optional<int> indexOf(const std::string& name);
    // Loopback and point-to-point links (tunnels): no local network lies behind them.
    static bool isLoopbackOrPointToPoint(int index);
    // The link's first IPv4 address as dotted text.
    static std::optional<std::string> firstIpv4Address(int index);
};

}  // namespace Os
