#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Os/UdpSocket.h"

// The UDP health-check responder of one tunnel interface: bound to the tunnel address, it sends every
// datagram straight back to its sender and counts the "HEALTH_CHECK_" probes per source address.
class UdpProbeListener {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    struct HealthCheckEntry {
        std::chrono::system_clock::time_point lastHealthCheck;
        std::int32_t healthCheckCount = 0;
        std::string sourceIP;
    };

    static constexpr std::size_t kBufferBytes = 2048;
    // Sources are not authenticated: a flood of forged ones must not grow the table without bound.
    static constexpr std::size_t kMaxSources = 4096;
    static constexpr auto kEntryLifetime = std::chrono::hours(24);

    UdpProbeListener(
        std::string address, std::uint16_t port, WallClock wallClock = [] { return std::chrono::system_clock::now(); });
    UdpProbeListener(const UdpProbeListener&) = delete;
    UdpProbeListener& operator=(const UdpProbeListener&) = delete;
    ~UdpProbeListener();

    // False when already running.
    bool start();
    // Wakes the thread, joins it and closes the socket; not from the listening thread itself.
    void stop();
    bool isRunning() const { return running.load(); }

    static bool isHealthCheckProbe(const std::uint8_t* data, std::size_t length);

    void recordHealthCheck(const std::string& sourceAddress);
    void logSummary();
    void recordError(const std::string& message);
    void pruneOldEntries();
    std::string healthCheckDataJson() const;

private:
    void listenLoop();
    bool bindWhenAddressAppears();
    void closeSocket();
    // Under tableMutex: drops entries past their lifetime, and when that is not enough the older half.
    std::size_t pruneLocked(bool makeRoom);

    std::string address;
    std::uint16_t port;
    WallClock wallClock;
    std::thread worker;
    std::atomic<bool> running{false};
    // Guards the socket's life: stop() shuts it down while the worker may be inside a receive.
    std::mutex socketMutex;
    Os::UdpSocket socket;
    mutable std::mutex tableMutex;
    std::map<std::string, HealthCheckEntry> healthChecks;
    std::mutex summaryMutex;
    std::chrono::system_clock::time_point lastSummaryTime;
    std::chrono::system_clock::time_point windowStart;
    std::uint64_t checksSinceSummary = 0;
    std::uint64_t checksInWindow = 0;
    std::uint64_t errorsSinceSummary = 0;
};
