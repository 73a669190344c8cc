/*
 * Lifts the process's soft descriptor limit to its hard one and splits such a count between
 * connections and everything else.
 */
#include "DescriptorLimit.h"

#include <sys/resource.h>

#include <limits>

namespace DevService {
namespace {

// Databases, report files being written and read, the event loop's own descriptors.
constexpr qint64 kOtherDescriptors = 512;

}  // namespace

qint64 raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<int>::max();
    return static_cast<qint64>(std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int>::max()));
}

int connectionsWithin(qint64 descriptors, qint64 relayPorts) {
    // With 1024 descriptors and 100 relay ports, 612 would be set aside, but half caps that at 512
    // and leaves 512 connections. Zero descriptors still give one.
    const qint64 others = std::min(descriptors / 2, relayPorts + kOtherDescriptors);
    return static_cast<int>(std::max<qint64>(1, descriptors - others));
}

}  // namespace DevService
