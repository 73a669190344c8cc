#pragma once

#include <spawn.h>

namespace Os {

// Spawn attributes for a program that starts as a fresh one would: no signal blocked and SIGPIPE at its default,
// whatever this process blocks or ignores for its own threads. flags are the caller's other POSIX_SPAWN_* flags.
void setFreshSignals(posix_spawnattr_t& attributes, short flags);

}  // namespace Os
