#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "Os/PacketQueue.h"

// Reads the NAT's packet queues until stopped. A read that fails is logged and tried again after a pause that
// grows from the first to the longest while the failures last: an error the queue may get over never ends the
// reading for good. A stop ends a pause at once; the queue's shutdown() ends a wait for packets.
class NatPacketLoop {
public:
    using Receive = std::function<Os::PacketQueue::Receipt(int& error)>;
    struct Pauses {
        std::chrono::milliseconds first{10};
        std::chrono::milliseconds longest{1000};
    };

    explicit NatPacketLoop(Pauses pauses);
    NatPacketLoop() : NatPacketLoop(Pauses{}) {}

    // Returns once stop() was called, or once the queue says it was shut down. name is the queue's, for the log.
    void run(const std::string& name, const Receive& receive);
    void stop();
    // Lets run() read again after a stop.
    void reset();

private:
    // False once stopped.
    bool pause(std::chrono::milliseconds duration);

    const Pauses pauses;
    std::atomic<bool> stopRequested{false};
    std::mutex mutex;
    std::condition_variable stopped;
};
