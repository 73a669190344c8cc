#pragma once

namespace Os {

// Blocks of 512 KiB and more come from the system and go back to it when freed. glibc's heap otherwise raises its
// threshold for that after the first such block is freed, and keeps later ones once freed: the globe's map uploads
// left 28 MiB resident for the rest of the run.
class LargeAllocations {
public:
    // True when the policy was set. First thing in main, before other threads make heaps of their own.
    static bool returnWhenFreed();
};

}  // namespace Os
