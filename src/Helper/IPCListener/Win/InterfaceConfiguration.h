#pragma once

#include <string>
#include <vector>

#include "Helper/IPCListener/Win/CommandExecution.h"

// The address, MTU and routes of a tunnel interface, set with ip. Names and prefixes reach it checked
// and in canonical form.
class InterfaceConfiguration {
public:
    static constexpr int kTunnelMtu = 1280;

    explicit InterfaceConfiguration(CommandExecution runCommand);

    // The routes send all IPv4 traffic through the tunnel: "0.0.0.0/0", or both "0.0.0.0/1" and
    // "128.0.0.0/1", compared as received.
    static bool isFullTunnelRequest(const std::vector<std::u16string>& routes);
    static std::string prefixLengthToNetmask(int prefixLength);

    // Replaces the interface's IPv4 addresses with ip/prefixLength.
    bool setAddress(const std::string& interfaceName, const std::string& ip, int prefixLength);
    // Sets the tunnel MTU and brings the link up; a failure is logged and not fatal.
    void setMtu(const std::string& interfaceName);
    // Adds an on-link route to the interface, replacing the helper's own earlier route to the prefix.
    bool addRoute(const std::string& interfaceName, const std::string& route);

private:
    CommandExecution runCommand_;
};
