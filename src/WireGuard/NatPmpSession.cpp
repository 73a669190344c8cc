#include "WireGuard/NatPmpSession.h"

#include <poll.h>

#include <algorithm>

#include "WireGuard/GatewayRoute.h"

namespace WireGuard {
namespace {

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline, const natpmp_t& handle) {
    timeval retry{};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (getnatpmprequesttimeout(const_cast<natpmp_t*>(&handle), &retry) == 0) {
        wait = std::min(wait, std::chrono::milliseconds(retry.tv_sec * 1000 + retry.tv_usec / 1000));
    }
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
}

}  // namespace

NatPmpSession::~NatPmpSession() {
    if (open) closenatpmp(&handle);
}

int NatPmpSession::initialise() {
    // libnatpmp would read /proc/net/route, which is the main thread's namespace, not necessarily this thread's.
    const auto route = GatewayRoute::find();
    if (!route) return NATPMP_ERR_CANNOTGETGATEWAY;
    const int result = initnatpmp(&handle, 1, route->gatewayAddress);
    open = result == 0;
    return result;
}

int NatPmpSession::requestPublicAddress() { return sendpublicaddressrequest(&handle); }

int NatPmpSession::requestUdpMapping(std::uint16_t port, std::uint32_t lifetimeSeconds) {
    return sendnewportmappingrequest(&handle, NATPMP_PROTOCOL_UDP, port, port, lifetimeSeconds);
}

int NatPmpSession::readAnswer(std::uint16_t expectedType, natpmpresp_t& answer, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int result = NATPMP_TRYAGAIN;
    while (Clock::now() < deadline) {
        pollfd readable{handle.s, POLLIN, 0};
        ::poll(&readable, 1, millisecondsUntil(deadline, handle));
        // Also resends the request when the library's retry time has come.
        result = readnatpmpresponseorretry(&handle, &answer);
        // A datagram from anyone but the gateway is not an answer.
        if (result == NATPMP_TRYAGAIN || result == NATPMP_ERR_WRONGPACKETSOURCE) continue;
        if (result < 0) return result;
        // An answer to an earlier request of this session is not the one awaited; the library has already
        // stopped expecting any, so the exchange has failed.
        return answer.type == expectedType ? 0 : NATPMP_ERR_NOPENDINGREQ;
    }
    return result;
}

}  // namespace WireGuard
