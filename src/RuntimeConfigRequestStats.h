#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

// Counts the running-configuration fetches that succeeded, so that one summary line stands for many polls:
// a window closes at its 1800th request or once 300 s have passed, and the first request closes one at once.
// Safe from any thread.
class RuntimeConfigRequestStats {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t kRequestsPerWindow = 1800;
    static constexpr std::chrono::seconds kWindowLength{300};

    explicit RuntimeConfigRequestStats(std::function<Clock::time_point()> now);

    // The summary line when this request closed the window.
    std::optional<QString> record(bool fromTimer);

private:
    std::function<Clock::time_point()> now;
    std::mutex mutex;
    std::optional<Clock::time_point> windowStart;
    std::uint64_t requestCount = 0;
    std::uint64_t timerRequestCount = 0;
};
