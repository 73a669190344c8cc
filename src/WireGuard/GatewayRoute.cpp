#include "WireGuard/GatewayRoute.h"

#include <arpa/inet.h>
#include <natpmp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace WireGuard {
namespace {

constexpr unsigned kRouteUp = 0x1;
constexpr unsigned kRouteViaGateway = 0x2;

// The kernel's IPv4 routes of this thread's network namespace (not /proc/net, which is the main thread's): the
// default route with the lowest metric. Addresses in the file are in network byte order, written in hex.
std::optional<in_addr_t> defaultGateway() {
    std::ifstream routes("/proc/thread-self/net/route");
    std::string line;
    std::getline(routes, line);  // column names
    std::optional<in_addr_t> best;
    long bestMetric = LONG_MAX;
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string interfaceName;
        unsigned long destination = 0, gateway = 0, mask = 0;
        unsigned flags = 0;
        long references = 0, use = 0, metric = 0;
        fields >> interfaceName >> std::hex >> destination >> gateway >> flags >> std::dec >> references >> use >>
            metric >> std::hex >> mask;
        if (!fields || destination != 0 || mask != 0 || gateway == 0) continue;
        if ((flags & (kRouteUp | kRouteViaGateway)) != (kRouteUp | kRouteViaGateway) || metric >= bestMetric) continue;
        best = static_cast<in_addr_t>(gateway);
        bestMetric = metric;
    }
    return best;
}

}  // namespace

std::optional<GatewayRoute> GatewayRoute::find() {
    const auto defaultRoute = defaultGateway();
    if (!defaultRoute) return std::nullopt;
    const in_addr_t gateway = *defaultRoute;
    const int socketDescriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socketDescriptor < 0) return std::nullopt;
    // Connecting a datagram socket sends nothing; it only makes the kernel choose the route and source.
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(NATPMP_PORT);
    remote.sin_addr.s_addr = gateway;
    sockaddr_in local{};
    socklen_t localLength = sizeof(local);
    const bool found = ::connect(socketDescriptor, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) == 0 &&
                       ::getsockname(socketDescriptor, reinterpret_cast<sockaddr*>(&local), &localLength) == 0;
    ::close(socketDescriptor);
    if (!found) return std::nullopt;
    char gatewayText[INET_ADDRSTRLEN] = {};
    char localText[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &remote.sin_addr, gatewayText, sizeof(gatewayText));
    ::inet_ntop(AF_INET, &local.sin_addr, localText, sizeof(localText));
    return GatewayRoute{gatewayText, gateway, localText};
}

}  // namespace WireGuard
