#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "Helper/IPCListener/Win/NetworkConfiguration/RoutingRecords.h"
#include "Platform/EndpointRouteRecord.h"

class RoutingExceptions;

// Full-tunnel routing of a client tunnel: 0.0.0.0/1 and 128.0.0.0/1 through the tunnel, which win over
// the default route while leaving it in place. Removing them also removes what hung on that full
// tunnel: its routing exceptions and server endpoint records.
class FullTunnelRouting {
public:
    static constexpr std::uint32_t kTunnelRouteMetric = 2;

    FullTunnelRouting(RoutingRecords& records, RoutingExceptions& exceptions);

    bool configureFullTunnelRouting(const std::u16string& interfaceName);
    // Always true; failures inside are logged.
    bool restoreOriginalRouting(const std::u16string& interfaceName);

    // The machine's own IPv4 address on the link of the default route, else on another link with a
    // gateway; a placeholder when there is none. Never empty.
    static std::u16string detectGatewayIp();

private:
    void removeTunnelRoutes(const std::u16string& interfaceName);

    RoutingRecords& records_;
    RoutingExceptions& exceptions_;
    // The routes behind the texts of records_.tunnelRoutes, which stays the account of what is installed.
    std::unordered_map<std::u16string, std::vector<EndpointRouteRecord>> tunnelRouteRecords_;
};
