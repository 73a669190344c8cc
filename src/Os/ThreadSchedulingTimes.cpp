#include "Os/ThreadSchedulingTimes.h"

#include <fstream>

namespace Os {

std::optional<ThreadSchedulingTimes> ThreadSchedulingTimes::ofCurrentThread() {
    // "<ns on a processor> <ns waiting on a run queue> <time slices>"
    std::ifstream schedstat("/proc/thread-self/schedstat");
    ThreadSchedulingTimes times;
    if (!(schedstat >> times.runningNs >> times.waitingForProcessorNs)) return std::nullopt;
    return times;
}

}  // namespace Os
