/*
 * Sets a process-wide disposition, so it covers writes from every thread.
 */
#include "Os/BrokenPipeSignal.h"

#include <csignal>

namespace Os {

bool BrokenPipeSignal::ignore() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGPIPE, &action, nullptr) == 0;
}

}  // namespace Os
