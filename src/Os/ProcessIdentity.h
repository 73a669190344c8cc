#pragma once

#include <cstdint>

namespace Os {

// Numeric identities of the running process and thread as the operating system reports them.
class ProcessIdentity {
public:
    static long long processId();
    // The kernel's id of the calling thread (what ps and top show), not the pthread handle.
    static std::uint32_t currentThreadId();
    static bool runsAsRoot();
};

}  // namespace Os
