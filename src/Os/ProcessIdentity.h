#pragma once

#include <cstdint>
#include <optional>

namespace Os {

// Numeric identities of the running process and thread as the operating system reports them.
class ProcessIdentity {
public:
    static long long processId();
    // The kernel's id of the calling thread (what ps and top show), not the pthread handle.
    static std::uint32_t currentThreadId();
    static bool runsAsRoot();
    // When the process started, in clock ticks after boot: with its id, it names one process for good, since an id
    // is given again only later. Nothing when there is no such process.
    static std::optional<unsigned long long> startTime(long long processId);
};

}  // namespace Os
