#pragma once

#include <optional>

// True when the process has ended (or never existed) within the limit; it need not be our child, and an
// ended process that nobody has reaped yet counts as ended. With its start time (Os::ProcessIdentity), a process
// that now has its id but started at another time is another one, and the awaited one has ended.
bool waitForProcessExit(long long processId, std::optional<unsigned long long> startTime, int limitMs);
