#include "Os/ThreadPriority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Os {

namespace {
// Enough for the event loop to win the processor back at once, not so much that the work stalls.
constexpr int kBackgroundNiceness = 10;
}  // namespace

bool ThreadPriority::lowerForCurrentThread() {
    // On Linux the niceness of a thread id is that thread's alone. A thread already nicer keeps its niceness.
    const auto thread = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread);
    if (errno != 0) return false;
    return ::setpriority(PRIO_PROCESS, thread, std::max(current, kBackgroundNiceness)) == 0;
}

}  // namespace Os
