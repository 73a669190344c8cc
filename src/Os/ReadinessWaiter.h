#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Os {

// Waits until one of several descriptors has something to read (or its peer hung up), until another
// thread calls wakeUp, or until a time limit passes.
class ReadinessWaiter {
public:
    struct WaitResult {
        bool ok = true;  // false when the wait itself failed; error says why
        std::string error;
        bool wokenUp = false;
        std::vector<bool> readable;  // one entry per descriptor given
    };

    ReadinessWaiter();
    ReadinessWaiter(const ReadinessWaiter&) = delete;
    ReadinessWaiter& operator=(const ReadinessWaiter&) = delete;
    ~ReadinessWaiter();

    // No time limit when timeout is absent.
    WaitResult wait(const std::vector<int>& descriptors, std::optional<std::chrono::milliseconds> timeout);
    // Safe from any thread; the wake-up is kept until the next wait returns.
    void wakeUp();

private:
    int wakeDescriptor_ = -1;
};

}  // namespace Os
