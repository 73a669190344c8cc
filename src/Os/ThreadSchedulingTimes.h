#pragma once

#include <cstdint>
#include <optional>

namespace Os {

// How long the calling thread has run on a processor and how long it has waited, ready, for one: a thread that
// stopped answering while waiting for a processor was held up by the machine's load, not by its own work.
struct ThreadSchedulingTimes {
    std::int64_t runningNs = 0;
    std::int64_t waitingForProcessorNs = 0;

    // Empty where the kernel keeps no such figures.
    static std::optional<ThreadSchedulingTimes> ofCurrentThread();
};

}  // namespace Os
