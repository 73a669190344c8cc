#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace QuillmereTest {

// Frees small blocks filled with a pattern that is no address: a short list allocated next takes one of them, so
// a read past its end finds the pattern and crashes, never a harmless null that lets the fault pass unseen.
inline void litterFreedMemory() {
    constexpr std::size_t kSmallestBlockBytes = 16;
    constexpr std::size_t kLargestBlockBytes = 256;
    constexpr int kBlocksPerSize = 8;
    std::vector<void*> blocks;
    for (std::size_t bytes = kSmallestBlockBytes; bytes <= kLargestBlockBytes; bytes += 8)
        for (int copy = 0; copy < kBlocksPerSize; ++copy) {
            void* block = std::malloc(bytes);
            std::memset(block, 0xa5, bytes);
            asm volatile("" : : "r"(block) : "memory");
            blocks.push_back(block);
        }
    for (auto each = blocks.rbegin(); each != blocks.rend(); ++each) std::free(*each);
}

}  // namespace QuillmereTest
