/*
 * Prepares spawn attributes so that the child's signal state does not depend on the parent's.
 */
#include "Os/SpawnSignals.h"

#include <signal.h>

namespace Os {

void setFreshSignals(posix_spawnattr_t& attributes, short flags) {
    sigset_t defaultSignals;
    sigemptyset(&defaultSignals);
    sigaddset(&defaultSignals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaultSignals);
    sigset_t noBlockedSignals;
    sigemptyset(&noBlockedSignals);
    posix_spawnattr_setsigmask(&attributes, &noBlockedSignals);
    // Without these two flags posix_spawn disregards both sets. The call replaces earlier flags,
    // hence the merge.
    posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

}  // namespace Os
