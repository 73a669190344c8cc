#include "Os/ProcessIdentity.h"

#include <unistd.h>

namespace Os {

long long ProcessIdentity::processId() { return static_cast<long long>(getpid()); }

std::uint32_t ProcessIdentity::currentThreadId() { return static_cast<std::uint32_t>(gettid()); }

bool ProcessIdentity::runsAsRoot() { return geteuid() == 0; }

}  // namespace Os
