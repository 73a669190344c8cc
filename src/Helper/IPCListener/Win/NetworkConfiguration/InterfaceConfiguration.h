#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Helper/IPCListener/Win/NetworkConfiguration/CommandExecution.h"

// The address, MTU and routes of a tunnel interface: the address and MTU set with ip, the routes through the
// route table in one batch. Names and prefixes reach it checked and in canonical form.
class InterfaceConfiguration {
public:
    static constexpr int kTunnelMtu = 1280;
    // Routes one configuration may put on an interface: far more than a tunnel's allowed IPs hold, few
    // enough that one request cannot flood the routing table or hold the helper up.
    static constexpr std::size_t kMaxRoutes = 4096;

    explicit InterfaceConfiguration(CommandExecution runCommand);

    // The routes send all IPv4 traffic through the tunnel: "0.0.0.0/0", or both "0.0.0.0/1" and
    // "128.0.0.0/1", compared as received.
    static bool isFullTunnelRequest(const std::vector<std::u16string>& routes);
    static std::string prefixLengthToNetmask(int prefixLength);

    // Replaces the interface's IPv4 addresses with ip/prefixLength.
    bool setAddress(const std::string& interfaceName, const std::string& ip, int prefixLength);
    // Sets the tunnel MTU and brings the link up; a failure is logged and not fatal.
    void setMtu(const std::string& interfaceName);
    // Puts the routes on the interface as on-link routes, each replacing the helper's own earlier route to
    // its prefix there, and records them for removeRoutes. A short list is logged route by route, a long one in a
    // summary.
    bool setRoutes(const std::string& interfaceName, const std::vector<std::string>& routes);
    // The interface's tunnel is gone: the routes setRoutes put on it go too. The kernel drops them with the device;
    // a device that outlives its WireGuard process keeps them, and the helper removes them itself.
    void removeRoutes(const std::string& interfaceName);

private:
    CommandExecution runCommand_;
    std::mutex routesMutex_;
    std::map<std::string, std::vector<std::string>> routesByInterface_;
};
