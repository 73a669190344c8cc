#pragma once

#include <cstdint>

// FNV-1a over the low bytes of value, lowest first: the hash of the NAT's lookup tables.
inline std::uint64_t fnv1a(std::uint64_t value, int bytes) {
    constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
    constexpr std::uint64_t kFnvPrime = 1099511628211ull;
    std::uint64_t hash = kFnvOffset;
    for (int i = 0; i < bytes; ++i) {
        hash ^= (value >> (8 * i)) & 0xFF;
        hash *= kFnvPrime;
    }
    return hash;
}
