#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "Os/LargeAllocations.h"

namespace {

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A block of the size of a map upload, written through so that its pages are resident, then freed.
void useAndFree(std::size_t bytes) {
    char* block = static_cast<char*>(std::malloc(bytes));
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, bytes);
    asm volatile("" : : "r"(block) : "memory");
    std::free(block);
}

}  // namespace

// The first large block freed is what made glibc keep the next ones: both go back.
TEST(LargeAllocationsTest, FreedLargeBlocksLeaveNothingResident) {
    ASSERT_TRUE(Os::LargeAllocations::returnWhenFreed());
    constexpr std::size_t kBlock = 8 << 20;
    const long before = residentKiB();
    ASSERT_GT(before, 0);
    for (int round = 0; round < 3; ++round) useAndFree(kBlock);
    EXPECT_LT(residentKiB() - before, 1024) << "KiB still resident after the blocks were freed";
}
