#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Os/StateFile.h"
#include "Platform/EndpointRouteRecord.h"

class WireGuardHelperWin;
struct RoutingRecords;

// Host routes (/32, metric 1) that keep a full tunnel's peers and servers reachable through the physical
// network: which addresses each full tunnel wants around it, which routes are installed for whom, and
// their record in the network state file, from which a later start removes what a crashed helper left.
class RoutingExceptions {
public:
    // Owner of the routes adopted from an earlier run of the helper.
    static constexpr const char16_t* kPreviousHelperOwner = u"previous helper";
    static constexpr std::uint32_t kExceptionRouteMetric = 1;

    RoutingExceptions(WireGuardHelperWin& helper, Os::StateFile state);

    void cleanupPreviousRoutingExceptions();
    bool addRoutingException(const std::u16string& host, const std::u16string& tunnel);
    bool removeRoutingException(const std::u16string& host, const std::u16string& tunnel);
    bool setServerEndpointIp(const std::u16string& host, const std::u16string& tunnel);
    bool updateRoutingExceptionsForInterface(const std::u16string& tunnel);
    std::optional<std::vector<std::u16string>> routePeerEndpointsAroundTunnel(
        const std::u16string& interfaceName, const std::vector<std::u16string>& uapiLines);
    // Routes the helper installed or adopted and has not removed yet.
    std::size_t installedRouteCount() const { return routingExceptionRoutes_.size(); }

    // The IPv4 address of a peer endpoint "host:port"; absent for a name or a bracketed IPv6 endpoint.
    static std::optional<std::string> endpointIpv4(const std::string& endpoint);

private:
    bool addRoutingExceptionRoute(const std::string& address, const std::u16string& owner);
    bool deleteRoutingExceptionRoute(const std::optional<std::string>& destination,
                                     const std::optional<EndpointRouteRecord>& keep);
    void recordRoutingExceptionRoutes();
    RoutingRecords& records() const;

    WireGuardHelperWin& helper_;
    Os::StateFile state_;
    std::vector<EndpointRouteRecord> routingExceptionRoutes_;
};
