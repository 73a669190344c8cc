#pragma once

#include <natpmp.h>

#include <chrono>
#include <cstdint>

namespace WireGuard {

// One NAT-PMP conversation with the default gateway through libnatpmp, closed on destruction. Answers are
// awaited only up to a short limit: the library's own retry schedule would go on for minutes.
class NatPmpSession {
public:
    static constexpr std::chrono::milliseconds kAnswerLimit{2000};

    NatPmpSession() = default;
    ~NatPmpSession();
    NatPmpSession(const NatPmpSession&) = delete;
    NatPmpSession& operator=(const NatPmpSession&) = delete;

    // Talks to the default gateway of the calling thread's network namespace (GatewayRoute); 0 or the library's
    // error code (NATPMP_ERR_CANNOTGETGATEWAY without a default route).
    int initialise();
    // The number of bytes sent, or the library's (negative) error code.
    int requestPublicAddress();
    int requestUdpMapping(std::uint16_t port, std::uint32_t lifetimeSeconds);
    // Waits for the answer to the last request: 0 when one of the expected type was read, else the library's
    // last error (NATPMP_TRYAGAIN when the limit passed without an answer).
    int readAnswer(std::uint16_t expectedType, natpmpresp_t& answer, std::chrono::milliseconds limit = kAnswerLimit);

private:
    natpmp_t handle{};
    bool open = false;
};

}  // namespace WireGuard
