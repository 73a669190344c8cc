#pragma once

#include <string>

namespace WireGuard {

// What the tunnel wrapper asks of gateway port mapping: keep a server tunnel's UDP listen port mapped while
// the tunnel runs, and stop (removing the mapping) when it ends.
class IPortForwarding {
public:
    virtual ~IPortForwarding() = default;
    virtual void startPortForwarding(const std::string& interfaceName, int port) = 0;
    virtual void stopPortForwarding(const std::string& interfaceName) = 0;
    // As stopPortForwarding, but returns at once: the worker removes the mapping on its own thread, so a caller
    // on the GUI thread never waits for the gateway.
    virtual void releasePortForwarding(const std::string& interfaceName) = 0;
    // The network changed: a mapping made from an address the device no longer has is moved. Returns at once.
    virtual void handleNetworkChange() = 0;
};

}  // namespace WireGuard
