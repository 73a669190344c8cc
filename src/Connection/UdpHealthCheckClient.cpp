/*
 * Sends one probe per check over a fresh UDP socket and waits for the same bytes to come back,
 * then reports either a latency or a failure text. The worker thread repeats this with a pause in
 * between, while checkOnce() runs the same check directly. The atomic running flag ends the loop,
 * and the mutex and condition variable let stop() cut the pause short.
 */
#include "Connection/UdpHealthCheckClient.h"

#include <algorithm>

#include "Connection/HealthProbe.h"

namespace {

using Status = Os::UdpSocket::Received::Status;

void report(const UdpHealthCheckClient::FailureCallback& failure, const char* text) {
    // An empty callback is allowed here; calling an empty std::function would throw.
    if (failure) failure(text);
}

}  // namespace

UdpHealthCheckClient::UdpHealthCheckClient(const std::string& host, int port, std::shared_ptr<HealthCheckClock> clock)
    : host(host), port(port), clock(std::move(clock)) {}

UdpHealthCheckClient::~UdpHealthCheckClient() { stop(); }

void UdpHealthCheckClient::start(int interval, SuccessCallback success, FailureCallback failure) {
    if (running) return;
    intervalMs = interval;
    onSuccess = std::move(success);
    onFailure = std::move(failure);
    running = true;
    // Started last, since the worker reads the interval and callbacks without taking the lock.
    worker = std::thread([this] { workerLoop(); });
}

void UdpHealthCheckClient::stop() {
    {
        // Changing the flag under the lock keeps the worker from testing it, missing the
        // notification and then sleeping through the whole interval.
        const std::lock_guard lock(mutex);
        running = false;
    }
    wakeup.notify_all();
    if (worker.joinable()) worker.join();
}

void UdpHealthCheckClient::checkOnce(const SuccessCallback& success, const FailureCallback& failure) {
    performCheck(success, failure);
}

void UdpHealthCheckClient::workerLoop() {
    while (running) {
        const SuccessCallback success = onSuccess;
        const FailureCallback failure = onFailure;
        performCheck(success, failure);
        std::unique_lock lock(mutex);
        clock->pause(lock, wakeup, std::chrono::milliseconds(intervalMs), [this] { return !running; });
    }
}

std::string UdpHealthCheckClient::generateToken(HealthCheckClock& clock) {
    return HealthProbe::make(HealthProbe::randomPart(), clock.systemMs());
}

void UdpHealthCheckClient::performCheck(const SuccessCallback& success, const FailureCallback& failure) {
    Os::UdpSocket socket;
    if (socket.open() != 0) {
        report(failure, "Failed to create UDP socket");
        return;
    }
    const std::string probe = generateToken(*clock);
    const auto sentAt = clock->steadyNow();
    // The range is tested before the cast, which would otherwise wrap: 65537 would become port 1.
    if (port < 1 || port > 65535 ||
        socket.sendTo(probe.data(), probe.size(), host, static_cast<std::uint16_t>(port)) < 0) {
        report(failure, "Failed to send health check packet");
        return;
    }
    // One fixed deadline, counted from the sending, covers all receives, so stray datagrams cannot
    // prolong the check.
    const auto deadline = sentAt + std::chrono::milliseconds(kReplyTimeoutMs);
    char buffer[HealthProbe::kMaxAnswerBytes + 1];
    bool targetAnsweredWrongly = false;
    for (;;) {
        const auto received = clock->receiveUntil(socket, buffer, HealthProbe::kMaxAnswerBytes, deadline);
        if (received.status != Status::Ok && received.status != Status::Truncated) break;
        // Only the server's own address and port can answer; anything else on the port is not its echo.
        if (received.senderAddress != host || received.senderPort != port) continue;
        if (received.status == Status::Ok && HealthProbe::isEchoOf(probe, buffer, received.size)) {
            // Dividing nanoseconds by 2000000 halves the round trip and converts it to
            // milliseconds: 47 ms gives 23, and 1.5 ms gives 0, raised to 1.
            const auto roundTrip = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->steadyNow() - sentAt);
            // An answer is a reading: under a millisecond it counts as one, as 0 means no reading to the window.
            if (success) success(std::max(1, static_cast<int>(roundTrip.count() / 2000000)));
            return;
        }
        // A wrong or truncated answer does not end the wait, as the right echo may still follow;
        // it only selects the failure text.
        targetAnsweredWrongly = true;
    }
    report(failure,
           targetAnsweredWrongly ? "Received invalid health check response" : "Health check timeout or receive error");
}
