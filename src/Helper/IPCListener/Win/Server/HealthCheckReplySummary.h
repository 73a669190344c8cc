#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// The empty health-check document, or only whitespace.
bool isEmptyHealthChecksJson(const std::string& json);

// Counts GET_HEALTH_CHECK_DATA replies and hands out a report with the first reply that comes at least
// thirty minutes after the window began; the report covers the whole time since then.
class HealthCheckReplySummary {
public:
    static constexpr std::chrono::minutes kSummaryWindowMinutes{30};

    struct Report {
        std::uint64_t totalRequests = 0;
        std::uint64_t nonEmptyResponses = 0;
    };

    std::optional<Report> count(bool emptyResponse, std::chrono::steady_clock::time_point now);

private:
    std::mutex mutex_;
    bool windowStarted_ = false;
    std::chrono::steady_clock::time_point windowStart_;
    Report counts_;
};
