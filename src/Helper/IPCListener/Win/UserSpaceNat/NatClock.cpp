/*
 * Both methods count nanoseconds from the steady clock's epoch, so a deadline built from nowNs()
 * can be handed straight to waitUntil().
 */
#include "Helper/IPCListener/Win/UserSpaceNat/NatClock.h"

#include <chrono>

std::int64_t SteadyNatClock::nowNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SteadyNatClock::waitUntil(std::condition_variable_any& wake, std::unique_lock<std::shared_mutex>& lock,
                               std::int64_t deadlineNs, const std::function<bool()>& stop) {
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadlineNs));
    // The predicate form checks stop again after each wake-up, so a spurious one does not end the
    // wait.
    wake.wait_until(lock, deadline, stop);
}
