#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>

// The monotonic time of the user-space NAT in nanoseconds, and the GC pass's wait on it. Tests put a clock of
// their own in its place, so that idle timeouts and the GC interval are passed without sleeping.
class NatClock {
public:
    virtual ~NatClock() = default;
    virtual std::int64_t nowNs() const = 0;
    // Waits on wake (lock held on entry and on return) until deadlineNs of this clock or until stop holds.
    virtual void waitUntil(std::condition_variable_any& wake, std::unique_lock<std::shared_mutex>& lock,
                           std::int64_t deadlineNs, const std::function<bool()>& stop) = 0;
};

class SteadyNatClock : public NatClock {
public:
    std::int64_t nowNs() const override;
    void waitUntil(std::condition_variable_any& wake, std::unique_lock<std::shared_mutex>& lock,
                   std::int64_t deadlineNs, const std::function<bool()>& stop) override;
};
