#pragma once

#include <cstdint>

// The helper labels a thread other than its main one by the 64-bit FNV-1a hash of the four bytes of its
// numeric id, least significant byte first, written as unpadded lower-case hexadecimal after "0x".
// Shared by the logger and the crash handler, which must produce the same label without allocating.
constexpr std::uint64_t helperThreadLabelHash(std::uint32_t threadId) {
    constexpr std::uint64_t kFnvOffsetBasis = 14695981039346656037ULL;
    constexpr std::uint64_t kFnvPrime = 1099511628211ULL;
    std::uint64_t hash = kFnvOffsetBasis;
    for (int byteIndex = 0; byteIndex < 4; ++byteIndex) {
        hash ^= (threadId >> (8 * byteIndex)) & 0xFFu;
        hash *= kFnvPrime;
    }
    return hash;
}
