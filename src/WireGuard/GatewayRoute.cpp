#include "WireGuard/GatewayRoute.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <natpmp.h>

// libnatpmp's own default-gateway lookup (the one initnatpmp uses); its header is not installed.
extern "C" int getdefaultgateway(in_addr_t* address);

namespace WireGuard {

std::optional<GatewayRoute> GatewayRoute::find() {
    in_addr_t gateway = 0;
    if (getdefaultgateway(&gateway) != 0 || gateway == 0) return std::nullopt;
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
    return GatewayRoute{gatewayText, localText};
}

}  // namespace WireGuard
