/*
 * Tells empty health-check replies from filled ones and tallies both per time window.
 */
#include "Helper/IPCListener/Win/Server/HealthCheckReplySummary.h"

#include <cctype>

bool isEmptyHealthChecksJson(const std::string& json) {
    std::string compact;
    for (unsigned char c : json) {
        if (!std::isspace(c)) compact.push_back(static_cast<char>(c));
    }
    return compact.empty() || compact == R"({"healthChecks":[]})";
}

std::optional<HealthCheckReplySummary::Report> HealthCheckReplySummary::count(
    bool emptyResponse, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    // The window begins with the first reply, not with construction.
    if (!windowStarted_) {
        windowStart_ = now;
        windowStarted_ = true;
    }
    ++counts_.totalRequests;
    if (!emptyResponse) ++counts_.nonEmptyResponses;
    if (now - windowStart_ < kSummaryWindowMinutes || counts_.totalRequests == 0) return std::nullopt;
    // The reply that closes the window is part of its report: replies at minutes 0, 10 and 31 give
    // a total of 3.
    const Report report = counts_;
    counts_ = Report{};
    windowStart_ = now;
    return report;
}
