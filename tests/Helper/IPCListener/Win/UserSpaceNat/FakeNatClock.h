#pragma once

#include <atomic>
#include <chrono>

#include "Helper/IPCListener/Win/UserSpaceNat/NatClock.h"

namespace QuillmereTest {

// A NAT clock that moves only when the test moves it; a GC wait on it ends once the test has advanced past
// the deadline.
class FakeNatClock : public NatClock {
public:
    static constexpr std::int64_t kSecond = 1'000'000'000;

    std::int64_t nowNs() const override { return now_.load(); }
    void waitUntil(std::condition_variable_any& wake, std::unique_lock<std::shared_mutex>& lock,
                   std::int64_t deadlineNs, const std::function<bool()>& stop) override {
        while (!stop() && now_.load() < deadlineNs) wake.wait_for(lock, std::chrono::milliseconds(1));
    }
    void advance(std::int64_t nanoseconds) { now_ += nanoseconds; }
    void advanceSeconds(std::int64_t seconds) { now_ += seconds * kSecond; }

private:
    // Not 0: the table's drop warning compares with a last time of 0.
    std::atomic<std::int64_t> now_{1000 * kSecond};
};

}  // namespace QuillmereTest
