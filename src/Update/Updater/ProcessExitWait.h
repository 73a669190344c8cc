#pragma once

// True when the process has ended (or never existed) within the limit; it need not be our child.
bool waitForProcessExit(long long processId, int limitMs);
