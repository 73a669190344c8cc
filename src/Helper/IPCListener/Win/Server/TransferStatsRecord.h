#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// How an interface's polled "get=1" replies changed during the current summary period of the log.
struct TransferStatsRecord {
    std::chrono::system_clock::time_point periodStart = std::chrono::system_clock::now();
    std::uint64_t pollsInPeriod = 0;
    // Replies since the first one or since the last change in length that was neither traffic nor handshake.
    std::uint64_t stablePolls = 0;
    std::uint64_t trafficUpdates = 0;
    std::uint64_t handshakeUpdates = 0;
    // The first last_handshake_time_sec value of the latest reply counted as a handshake change.
    std::string lastHandshake;
};
