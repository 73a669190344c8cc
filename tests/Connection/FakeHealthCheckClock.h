#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "Connection/HealthCheckClock.h"

// A clock that stands still until the test advances it. A pause ends once the test has advanced past it; a wait
// for a reply looks briefly at the real socket, and when nothing is there the time jumps to the deadline. Every
// datagram that arrives takes roundTrip of this clock's time.
class FakeHealthCheckClock : public HealthCheckClock {
public:
    std::atomic<std::int64_t> steadyMs{0};
    std::atomic<std::int64_t> roundTripMs{0};
    std::atomic<int> pausesBegun{0};

    SteadyTime steadyNow() override { return SteadyTime(std::chrono::milliseconds(steadyMs.load())); }
    std::int64_t systemMs() override { return 1'765'412'345'678 + steadyMs.load(); }

    void pause(std::unique_lock<std::mutex>& lock, std::condition_variable& wakeup, std::chrono::milliseconds duration,
               const std::function<bool()>& stopRequested) override {
        ++pausesBegun;
        const std::int64_t end = steadyMs + duration.count();
        while (!stopRequested() && steadyMs < end) wakeup.wait_for(lock, std::chrono::milliseconds(1));
    }

    Os::UdpSocket::Received receiveUntil(Os::UdpSocket& socket, void* buffer, std::size_t capacity,
                                         SteadyTime deadline) override {
        if (steadyNow() < deadline) {
            socket.setReceiveTimeout(std::chrono::milliseconds(300));
            auto received = socket.receiveFrom(buffer, capacity);
            if (received.status != Os::UdpSocket::Received::Status::TimedOut) {
                steadyMs += roundTripMs;
                return received;
            }
        }
        const auto target = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
        if (steadyMs < target) steadyMs = target;
        Os::UdpSocket::Received expired;
        expired.status = Os::UdpSocket::Received::Status::TimedOut;
        return expired;
    }

    void advance(std::int64_t ms) { steadyMs += ms; }
};
