#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Os/UdpSocket.h"

// The time of a health-check client's worker thread: the steady clock for round trips and the reply limit, the
// system clock for the probe's send time, and the two waits of the check loop (the pause between checks and the
// wait for a reply). Tests drive a fake one instead of waiting.
class HealthCheckClock {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    virtual ~HealthCheckClock() = default;
    virtual SteadyTime steadyNow() = 0;
    virtual std::int64_t systemMs() = 0;
    // Waits on wakeup (lock held) until stopRequested is true or the duration has passed.
    virtual void pause(std::unique_lock<std::mutex>& lock, std::condition_variable& wakeup,
                       std::chrono::milliseconds duration, const std::function<bool()>& stopRequested) = 0;
    // One datagram, or TimedOut once the deadline has passed.
    virtual Os::UdpSocket::Received receiveUntil(Os::UdpSocket& socket, void* buffer, std::size_t capacity,
                                                 SteadyTime deadline) = 0;

    // The real clocks and a blocking receive bounded by the socket's time-out.
    static std::shared_ptr<HealthCheckClock> system();
};
