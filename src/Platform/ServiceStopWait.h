#pragma once

#include <chrono>
#include <functional>
#include <string>

// Waits for a service that was asked to stop the way callers of the service control manager do: one status
// query every 500 ms until it reports the service stopped, for at most 10 s (20 queries). The sleep is passed
// in, so that tests need not wait.
class ServiceStopWait {
public:
    static constexpr std::chrono::milliseconds kPollIntervalMs{500};
    static constexpr std::chrono::milliseconds kLimitMs{10000};

    struct Status {
        bool queried = false;  // false: the query failed, and error says why
        bool stopped = false;
        std::string error;
    };
    using StatusQuery = std::function<Status()>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    // True when the last status seen is stopped. A failed query ends the wait with an ERROR line.
    static bool waitUntilStopped(const StatusQuery& query, const Sleep& sleep);
};
