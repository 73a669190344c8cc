#pragma once

#include <memory>
#include <string>

namespace WireGuard {

class NetworkAddressManager;

// Keeps a server tunnel's UDP listen port mapped on the gateway. Gateway mapping is not available yet:
// requests are logged and otherwise ignored, so callers can already make them.
class PortForwardingManager {
public:
    explicit PortForwardingManager(std::shared_ptr<NetworkAddressManager> networkAddressManager);

    void startPortForwarding(const std::string& interfaceName, int port);

private:
    std::shared_ptr<NetworkAddressManager> networkAddressManager;
};

}  // namespace WireGuard
