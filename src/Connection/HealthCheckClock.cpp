/*
 * Implements the health-check clock on the real steady and system clocks, with waits that really
 * block. Both waits measure against the steady clock, so a change of the system time neither
 * stretches nor shortens them.
 */
#include "Connection/HealthCheckClock.h"

namespace {

class SystemHealthCheckClock : public HealthCheckClock {
public:
    SteadyTime steadyNow() override { return std::chrono::steady_clock::now(); }

    std::int64_t systemMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    void pause(std::unique_lock<std::mutex>& lock, std::condition_variable& wakeup, std::chrono::milliseconds duration,
               const std::function<bool()>& stopRequested) override {
        if (duration.count() <= 0) return;
        // The lock is released while waiting and held again on return; the predicate absorbs
        // spurious wakeups.
        wakeup.wait_until(lock, steadyNow() + duration, stopRequested);
    }

    Os::UdpSocket::Received receiveUntil(Os::UdpSocket& socket, void* buffer, std::size_t capacity,
                                         SteadyTime deadline) override {
        // Rounded up, so that 0.4 ms left becomes a time-out of 1 ms and not 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyNow());
        // A time-out of 0 would block for ever.
        if (left.count() <= 0) {
            Os::UdpSocket::Received expired;
            expired.status = Os::UdpSocket::Received::Status::TimedOut;
            return expired;
        }
        socket.setReceiveTimeout(left);
        return socket.receiveFrom(buffer, capacity);
    }
};

}  // namespace

std::shared_ptr<HealthCheckClock> HealthCheckClock::system() { return std::make_shared<SystemHealthCheckClock>(); }
