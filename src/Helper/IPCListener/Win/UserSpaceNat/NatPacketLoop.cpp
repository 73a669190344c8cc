/*
 * Calls a blocking read over and over on the caller's thread and sorts each outcome: a batch
 * clears the failure state, a stop ends the loop, and anything else is followed by a pause. The
 * stop flag is read without the lock between reads, and under the mutex in a pause. It stays set
 * after stop(), so run() returns at once until reset() is called.
 */
#include "Helper/IPCListener/Win/UserSpaceNat/NatPacketLoop.h"

#include <algorithm>
#include <system_error>

#include "Helper/IPCListener/Win/UserSpaceNat/NatLog.h"
#include "Utils/CoreLogger.h"

namespace {

std::string errorText(int error) {
    return std::system_category().message(error) + " (error " + std::to_string(error) + ")";
}

}  // namespace

NatPacketLoop::NatPacketLoop(Pauses pauses) : pauses(pauses) {}

void NatPacketLoop::run(const std::string& name, const Receive& receive) {
    std::chrono::milliseconds nextPause = pauses.first;
    unsigned failures = 0;
    int lastError = 0;
    while (!stopRequested.load()) {
        int error = 0;
        const auto receipt = receive(error);
        if (receipt == Os::PacketQueue::Receipt::Stopped) return;
        if (receipt == Os::PacketQueue::Receipt::Batch) {
            if (failures != 0) {
                natLog(CoreLogger::kInfo, "[NATHandler] The " + name + " queue reads again after " +
                                              std::to_string(failures) + " failed reads.");
            }
            failures = 0;
            // Forgotten as well, so that the same error is logged again if it returns after a good
            // read.
            lastError = 0;
            nextPause = pauses.first;
            continue;
        }
        ++failures;
        // One line for each new error, not for each retry of a lasting one.
        if (error != lastError) {
            natLog(CoreLogger::kError, "[NATHandler] Reading the " + name + " queue failed: " + errorText(error) +
                                           "; trying again in " + std::to_string(nextPause.count()) + " ms.");
            lastError = error;
        }
        if (!pause(nextPause)) return;
        // With the default pauses the waits are 10, 20, 40 and so on up to 640 ms, then 1000 ms
        // each.
        nextPause = std::min(nextPause * 2, pauses.longest);
    }
}

bool NatPacketLoop::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, true on a stop, hence the negation.
    return !stopped.wait_for(lock, duration, [this] { return stopRequested.load(); });
}

void NatPacketLoop::stop() {
    {
        // Taken so that the flag cannot fall between a pause's check and its wait.
        std::lock_guard lock(mutex);
        stopRequested = true;
    }
    stopped.notify_all();
}

void NatPacketLoop::reset() { stopRequested = false; }
