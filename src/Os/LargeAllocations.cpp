/*
 * Fixes glibc's mmap threshold at 524288 bytes, ending its automatic growth.
 */
#include "Os/LargeAllocations.h"

#include <malloc.h>

namespace Os {

bool LargeAllocations::returnWhenFreed() {
    constexpr int kThresholdBytes = 512 * 1024;
    return ::mallopt(M_MMAP_THRESHOLD, kThresholdBytes) == 1;
}

}  // namespace Os
