/*
 * Runs a background UDP responder on one address and port, which echoes datagrams and keeps
 * figures on the health probes among them. start() launches listenLoop() on the worker thread,
 * which opens the socket, waits for the address to appear and then receives until running turns
 * false. stop() clears that flag, shuts the socket down to end a blocked receive and joins the
 * thread. A probe goes first into the per-source table and then into the summary counters; the two
 * have separate mutexes, and neither is held during a receive.
 */
#include "Helper/IPCListener/Win/PacketServices/UdpProbeListener.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "Utils/CoreLogger.h"

namespace {

constexpr char kProbePrefix[] = "HEALTH_CHECK_";
// sizeof counts the closing NUL, which is not part of the prefix: 14 - 1 leaves 13 bytes to
// compare.
constexpr std::size_t kProbePrefixBytes = sizeof(kProbePrefix) - 1;
constexpr auto kReceiveTimeout = std::chrono::milliseconds(500);
constexpr auto kBindDeadline = std::chrono::seconds(5);
constexpr auto kBindRetryInterval = std::chrono::milliseconds(200);
// A summary falls due after this many probes or after kSummaryInterval, whichever comes first, but
// it is tested only when a probe arrives.
constexpr std::uint64_t kChecksPerSummary = 3600;
constexpr auto kSummaryInterval = std::chrono::seconds(300);

long long secondsSinceEpoch(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

std::string describeError(int error) { return "error " + std::to_string(error) + " (" + std::strerror(error) + ")"; }

}  // namespace

UdpProbeListener::UdpProbeListener(std::string address, std::uint16_t port, WallClock wallClock)
    : address(std::move(address)), port(port), wallClock(std::move(wallClock)) {
    // The parameter of the same name has been moved from by now, so the clock must be called
    // through this.
    lastSummaryTime = this->wallClock();
    windowStart = lastSummaryTime;
}

// Joins the worker before the members it uses are destroyed. The object must not be destroyed on
// its own listening thread: stop() throws there, and an exception leaving a destructor ends the
// program.
UdpProbeListener::~UdpProbeListener() { stop(); }

bool UdpProbeListener::start() {
    // Tests and sets in one step, so of two simultaneous calls only one goes on to create a
    // thread.
    if (running.exchange(true)) return false;
    // A thread left from a run that gave up by itself.
    if (worker.joinable()) worker.join();
    // Assigning to a thread object that is still joinable would end the program, hence the join
    // before it.
    worker = std::thread(&UdpProbeListener::listenLoop, this);
    return true;
}

void UdpProbeListener::stop() {
    // Tested before running is cleared, so a refused call leaves the listener working.
    if (worker.joinable() && worker.get_id() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    running.exchange(false);
    {
        // The lock must be released before the join: the worker takes socketMutex to open and
        // close the socket, and would wait for it forever while stop() waited for the worker.
        std::lock_guard lock(socketMutex);
        socket.shutdown();
    }
    if (worker.joinable()) worker.join();
    closeSocket();
}

bool UdpProbeListener::isHealthCheckProbe(const std::uint8_t* data, std::size_t length) {
    // The length test comes first so that memcmp never reads past a short datagram. Whatever
    // follows the prefix is ignored.
    return length >= kProbePrefixBytes && std::memcmp(data, kProbePrefix, kProbePrefixBytes) == 0;
}

void UdpProbeListener::closeSocket() {
    std::lock_guard lock(socketMutex);
    socket.close();
}

bool UdpProbeListener::bindWhenAddressAppears() {
    const auto deadline = std::chrono::steady_clock::now() + kBindDeadline;
    bool waitLogged = false;
    while (running.load()) {
        const int error = socket.bind(address, port);
        if (error == 0) return true;
        // Only a missing local address is worth waiting for; another error, such as a port in use,
        // fails at once. With pauses of 200 ms the 5 seconds allow about 25 attempts, and the
        // deadline is looked at only after a failed one.
        if (error != EADDRNOTAVAIL || std::chrono::steady_clock::now() >= deadline) {
            recordError("UdpProbeListener: UDP bind failed for " + address + ":" + std::to_string(port) + " -> " +
                        describeError(error));
            // Lets a later start() succeed; it then joins this thread before it creates a new one.
            running.exchange(false);
            return false;
        }
        if (!waitLogged) {
            CoreLogger::info("UdpProbeListener: Waiting for IP " + address +
                                 " to become available before binding to port " + std::to_string(port),
                             "", 0);
            waitLogged = true;
        }
        std::this_thread::sleep_for(kBindRetryInterval);
    }
    // Reached when stop() cleared running during the wait, which is no error and is not logged as
    // one.
    return false;
}

void UdpProbeListener::listenLoop() {
    int error = 0;
    {
        std::lock_guard lock(socketMutex);
        error = socket.open();
    }
    if (error != 0) {
        recordError("UdpProbeListener: UDP socket creation failed for " + address + ":" + std::to_string(port));
        running.exchange(false);
        return;
    }
    if (socket.setReceiveTimeout(kReceiveTimeout) != 0) {
        // Not fatal: the loop then lacks its regular wake-up, and stop() depends on the socket
        // shutdown to end a receive.
        recordError("UdpProbeListener: Failed to set SO_RCVTIMEO");
    }
    if (!bindWhenAddressAppears()) {
        closeSocket();
        return;
    }
    CoreLogger::info("UdpProbeListener: Listening on " + address + ":" + std::to_string(port), "", 0);
    std::array<std::uint8_t, kBufferBytes> buffer{};
    using Status = Os::UdpSocket::Received::Status;
    while (running.load()) {
        // Called without socketMutex, because stop() needs that mutex to shut the socket down
        // while this call blocks. The 500 ms timeout brings the loop back to its test of running
        // when nothing arrives.
        const auto received = socket.receiveFrom(buffer.data(), buffer.size());
        if (received.status == Status::Ok && received.size > 0) {
            if (isHealthCheckProbe(buffer.data(), received.size)) {
                recordHealthCheck(received.senderAddress);
                logSummary();
            } else {
                CoreLogger::debug("UdpProbeListener: Received UDP packet of size " + std::to_string(received.size) +
                                      " from " + received.senderAddress + ":" + std::to_string(received.senderPort),
                                  "", 0);
            }
            // Probe or not, the datagram goes back unchanged. Only received.size bytes are sent,
            // as the rest of the buffer may still hold an earlier, longer datagram.
            socket.sendTo(buffer.data(), received.size, received.senderAddress, received.senderPort);
        } else if (received.status == Status::Truncated) {
            // Echoing a cut datagram would fail the sender's comparison anyway.
            recordError("UdpProbeListener: recvfrom failed: " + describeError(received.error) + ", datagram of " +
                        std::to_string(received.size) + " bytes from " + received.senderAddress + " is longer than " +
                        std::to_string(kBufferBytes));
        } else if (received.status == Status::Failed) {
            recordError("UdpProbeListener: recvfrom failed: " + describeError(received.error));
        }
    }
    CoreLogger::info("UdpProbeListener: Stopped listening on " + address + ":" + std::to_string(port), "", 0);
    closeSocket();
}

void UdpProbeListener::recordHealthCheck(const std::string& sourceAddress) {
    std::lock_guard lock(tableMutex);
    const auto now = wallClock();
    auto entry = healthChecks.find(sourceAddress);
    if (entry != healthChecks.end()) {
        entry->second.lastHealthCheck = now;
        ++entry->second.healthCheckCount;
        return;
    }
    // Only a new source can make the table grow, so known ones never cause a prune. Making room
    // before the insert keeps the table at kMaxSources entries or fewer.
    if (healthChecks.size() >= kMaxSources) pruneLocked(true);
    healthChecks.emplace(sourceAddress, HealthCheckEntry{now, 1, sourceAddress});
}

void UdpProbeListener::logSummary() {
    std::lock_guard lock(summaryMutex);
    const auto now = wallClock();
    ++checksSinceSummary;
    ++checksInWindow;
    // At one probe a second the time limit decides and a line appears every 300 probes; the count
    // decides only above 12 probes a second.
    if (checksSinceSummary < kChecksPerSummary && now - lastSummaryTime < kSummaryInterval) return;
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - windowStart).count();
    CoreLogger::info("[UdpProbeListener] " + std::to_string(checksInWindow) + " UDP health checks processed in last " +
                         std::to_string(minutes) + " minutes on " + address + ":" + std::to_string(port) +
                         ", connection stable",
                     "", 0);
    lastSummaryTime = now;
    checksSinceSummary = 0;
    errorsSinceSummary = 0;
    // The window outlasts single summaries and restarts only once it holds 3600 probes. At one
    // probe a second the lines read 300 in 5 minutes, 600 in 10, and so on up to 3600 in 60, after
    // which both start again.
    if (checksInWindow >= kChecksPerSummary) {
        windowStart = now;
        checksInWindow = 0;
    }
}

void UdpProbeListener::recordError(const std::string& message) {
    CoreLogger::error(message, "", 0);
    // Callers must not hold summaryMutex, which is not recursive.
    std::lock_guard lock(summaryMutex);
    ++errorsSinceSummary;
    CoreLogger::info("[UdpProbeListener] Error detected on " + address + ":" + std::to_string(port) + " - " +
                         std::to_string(checksSinceSummary) + " health checks, " + std::to_string(errorsSinceSummary) +
                         " errors since last summary",
                     "", 0);
    // Postpones the next regular summary, but checksInWindow and windowStart stay, so that summary
    // still includes the probes counted before the error.
    lastSummaryTime = wallClock();
    checksSinceSummary = 0;
    errorsSinceSummary = 0;
}

std::size_t UdpProbeListener::pruneLocked(bool makeRoom) {
    const auto now = wallClock();
    const std::size_t before = healthChecks.size();
    // An entry exactly 24 hours old stays; it must be older to go.
    std::erase_if(healthChecks, [&](const auto& entry) { return now - entry.second.lastHealthCheck > kEntryLifetime; });
    // Skipped when the expired entries alone freed a place.
    if (makeRoom && healthChecks.size() >= kMaxSources) {
        // Halving at a time keeps a flood of new sources at amortised constant cost per datagram.
        std::vector<std::chrono::system_clock::time_point> times;
        times.reserve(healthChecks.size());
        for (const auto& [source, entry] : healthChecks) times.push_back(entry.lastHealthCheck);
        const auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
        std::nth_element(times.begin(), middle, times.end());
        // The median time: with 4096 distinct times, 2048 entries lie below it and are dropped,
        // and the newer 2048 stay.
        const auto cutoff = *middle;
        std::erase_if(healthChecks, [&](const auto& entry) { return entry.second.lastHealthCheck < cutoff; });
        // Equal times (a flood within one clock tick) leave nothing below the cutoff.
        while (healthChecks.size() > kMaxSources / 2) healthChecks.erase(healthChecks.begin());
    }
    return before - healthChecks.size();
}

void UdpProbeListener::pruneOldEntries() {
    std::lock_guard lock(tableMutex);
    // Age alone decides here, so a full table of recent sources is left as it is.
    const std::size_t removed = pruneLocked(false);
    if (removed == 0) return;
    CoreLogger::info("UdpProbeListener: Cleaned up " + std::to_string(removed) + " old health check entries from " +
                         address + ":" + std::to_string(port) + " (kept " + std::to_string(healthChecks.size()) +
                         " active entries)",
                     "", 0);
}

std::string UdpProbeListener::healthCheckDataJson() const {
    std::lock_guard lock(tableMutex);
    // One reading of the clock serves all entries, so their ages can be compared with each other.
    const auto now = wallClock();
    std::string json = R"({"healthChecks":[)";
    bool first = true;
    for (const auto& [source, entry] : healthChecks) {
        if (!first) json += ',';
        first = false;
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry.lastHealthCheck).count();
        json += R"({"sourceIP":")" + entry.sourceIP + R"(","lastHealthCheck":)" +
                std::to_string(secondsSinceEpoch(entry.lastHealthCheck)) + R"(,"ageSeconds":)" + std::to_string(age) +
                R"(,"healthCheckCount":)" + std::to_string(entry.healthCheckCount) + "}";
    }
    // An empty table gives {"healthChecks":[]}, the text that isEmptyHealthChecksJson()
    // recognises, so the two must change together.
    return json + "]}";
}
