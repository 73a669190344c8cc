#pragma once

// True when the process has ended (or never existed) within the limit; it need not be our child, and an
// ended process that nobody has reaped yet counts as ended.
bool waitForProcessExit(long long processId, int limitMs);
