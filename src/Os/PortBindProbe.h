#pragma once

#include <cstdint>

namespace Os {

// Whether the host holds a port: an IPv4 socket of the kind is bound to 0.0.0.0:port and closed at once.
class PortBindProbe {
public:
    // True when the bind fails; a socket that cannot be made counts as not in use.
    static bool isInUse(bool tcp, std::uint16_t port);
};

}  // namespace Os
