#include "Update/Updater/ProcessExitWait.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "Os/ProcessIdentity.h"

bool waitForProcessExit(long long processId, std::optional<unsigned long long> startTime, int limitMs) {
    if (processId <= 0) return true;
    // A process descriptor becomes readable when the process ends, whether or not its parent has reaped it
    // yet; a signal probe would take an unreaped process for a running one.
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
    if (process < 0) return errno == ESRCH;
    // Read after the descriptor is open: the process it names is the awaited one only when it started then.
    if (startTime && Os::ProcessIdentity::startTime(processId) != startTime) {
        ::close(process);
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    int ready = 0;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd watch{process, POLLIN, 0};
        ready = ::poll(&watch, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR) break;
    }
    ::close(process);
    return ready > 0;
}
