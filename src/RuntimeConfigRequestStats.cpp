/*
 * Counts requests under a mutex and hands the caller a finished log line when a window closes,
 * leaving the logging to the caller.
 */
#include "RuntimeConfigRequestStats.h"

RuntimeConfigRequestStats::RuntimeConfigRequestStats(std::function<Clock::time_point()> now) : now(std::move(now)) {}

std::optional<QString> RuntimeConfigRequestStats::record(bool fromTimer) {
    const std::lock_guard lock(mutex);
    const auto current = now();
    ++requestCount;
    if (fromTimer) ++timerRequestCount;
    const long long elapsed =
        windowStart ? std::chrono::duration_cast<std::chrono::seconds>(current - *windowStart).count() : 0;
    // 1799 requests after 299 s stay silent. The very first request has no window to compare with,
    // so it falls through and reports 1 request in 0 seconds.
    if (windowStart && requestCount < kRequestsPerWindow && elapsed < kWindowLength.count()) return std::nullopt;

    const QString line = QStringLiteral(
                             "[MainApp] %1 GET_CONFIGURATION requests processed (%2 from timers, %3 from "
                             "events) in last %4 seconds")
                             .arg(requestCount)
                             .arg(timerRequestCount)
                             .arg(requestCount - timerRequestCount)
                             .arg(elapsed);
    // The closing request belongs to the old window, so the new one starts at its time with a
    // count of zero.
    windowStart = current;
    requestCount = 0;
    timerRequestCount = 0;
    return line;
}
