#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Connection/HealthCheckClock.h"

// Measures from a client whether the server at the other end of the tunnel still answers: a worker thread
// sends the health-check probe to the server's tunnel address every interval and waits up to 3000 ms for it to
// come back unchanged from that address and port. Results go to the callbacks, on the worker thread: half the
// round trip in whole milliseconds, or a failure text. Other datagrams are ignored until the limit.
class UdpHealthCheckClient {
public:
    using SuccessCallback = std::function<void(int latencyMs)>;
    using FailureCallback = std::function<void(const std::string& error)>;

    static constexpr int kReplyTimeoutMs = 3000;

    UdpHealthCheckClient(const std::string& host, int port,
                         std::shared_ptr<HealthCheckClock> clock = HealthCheckClock::system());
    UdpHealthCheckClient(const UdpHealthCheckClient&) = delete;
    UdpHealthCheckClient& operator=(const UdpHealthCheckClient&) = delete;
    ~UdpHealthCheckClient();

    // Does nothing while running; the first check starts at once, each next one intervalMs after the last ended.
    void start(int intervalMs, SuccessCallback success, FailureCallback failure);
    // Ends the pause at once; a check under way first runs to its end (at most the reply limit) and reports.
    // Not from inside a callback (the worker cannot join itself).
    void stop();
    // One check on the caller's thread.
    void checkOnce(const SuccessCallback& success, const FailureCallback& failure);

private:
    void workerLoop();
    void performCheck(const SuccessCallback& success, const FailureCallback& failure);
    static std::string generateToken(HealthCheckClock& clock);

    std::string host;
    int port;
    int intervalMs = 0;
    std::thread worker;
    std::atomic<bool> running{false};
    // Only make the pause between checks interruptible.
    std::mutex mutex;
    std::condition_variable wakeup;
    SuccessCallback onSuccess;
    FailureCallback onFailure;
    std::shared_ptr<HealthCheckClock> clock;
};
