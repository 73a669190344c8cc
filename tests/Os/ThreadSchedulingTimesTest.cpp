#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>

#include "Os/ThreadSchedulingTimes.h"

namespace {

using namespace std::chrono_literals;

std::int64_t threadCpuNs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The figures are the calling thread's own: work it does shows as time on a processor.
TEST(ThreadSchedulingTimesTest, CountTheCallingThreadsWork) {
    const std::int64_t cpuBefore = threadCpuNs();
    const auto before = Os::ThreadSchedulingTimes::ofCurrentThread();
    ASSERT_TRUE(before);
    const auto until = std::chrono::steady_clock::now() + 200ms;
    volatile unsigned spins = 0;
    while (std::chrono::steady_clock::now() < until) spins = spins + 1;
    const auto after = Os::ThreadSchedulingTimes::ofCurrentThread();
    const std::int64_t cpu = threadCpuNs() - cpuBefore;
    ASSERT_TRUE(after);
    const std::int64_t ran = after->runningNs - before->runningNs;
    const std::int64_t waited = after->waitingForProcessorNs - before->waitingForProcessorNs;
    // Whatever of the 200 ms the thread did not run, it waited for a processor.
    EXPECT_GE(ran + waited, std::chrono::nanoseconds(180ms).count());
    // Time on a processor is the thread's CPU time, whatever the machine's load (the kernel updates it at
    // its ticks, so it may lag a little).
    EXPECT_LT(std::llabs(ran - cpu), std::chrono::nanoseconds(15ms).count()) << ran << " " << cpu;
}

}  // namespace
