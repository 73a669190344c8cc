/*
 * Runs one worker thread per interface that maps a port, waits, and maps again until told to stop.
 * Callers steer a worker through its InterfaceSignal, whose two flags wake it early, and the
 * worker leaves its results in the status and mapping tables. tablesMutex guards the four tables
 * and each signal has a mutex of its own; the two kinds are not held together, so they cannot
 * deadlock. The gateway work itself is done by tryPortForwarding and removePortForwarding, which
 * run on the worker.
 */
#include "WireGuard/PortForwardingManager.h"

#include <QString>
#include <utility>
#include <vector>

#include "Utils/Logger.h"
#include "WireGuard/GatewayRoute.h"
#include "WireGuard/WrapperLog.h"

namespace WireGuard {
namespace {

// The NAT-PMP calls cast the port to std::uint16_t and rely on this limit.
constexpr int kHighestPort = 65535;

using WrapperLog::text;

}  // namespace

PortForwardingManager::PortForwardingManager(std::shared_ptr<NetworkAddressManager> networkAddressManager,
                                             Timings timings)
    : networkAddressManager(std::move(networkAddressManager)), timings(timings) {}

// The names are copied first because stopPortForwarding takes tablesMutex itself and erases from
// the table being walked. The workers are stopped one after another, each join waiting for that
// worker's removal.
PortForwardingManager::~PortForwardingManager() {
    std::vector<std::string> interfaces;
    {
        const std::lock_guard lock(tablesMutex);
        for (const auto& [interfaceName, worker] : workerThreads) interfaces.push_back(interfaceName);
    }
    for (const auto& interfaceName : interfaces) stopPortForwarding(interfaceName);
}

// Creates the signal on first use. The shared pointer stays usable after the lock is released, and
// the entry outlives its worker, so a restart finds the old flags and must reset them.
std::shared_ptr<PortForwardingManager::InterfaceSignal> PortForwardingManager::signalFor(
    const std::string& interfaceName) {
    const std::lock_guard lock(tablesMutex);
    auto& signal = interfaceSignals[interfaceName];
    if (!signal) signal = std::make_shared<InterfaceSignal>();
    return signal;
}

void PortForwardingManager::startPortForwarding(const std::string& interfaceName, int port) {
    // Refused before anything is stopped, so a bad port leaves an earlier worker running.
    if (port < 1 || port > kHighestPort) {
        Logger::error(QStringLiteral("PortForwardingManager: Not mapping port %1 of %2: not a UDP port")
                          .arg(port)
                          .arg(text(interfaceName)),
                      __FILE__, __LINE__);
        return;
    }
    // The old worker must be joined before stop is cleared below; otherwise it could miss the
    // request and run beside the new one.
    stopPortForwarding(interfaceName);
    const auto signal = signalFor(interfaceName);
    {
        const std::lock_guard lock(signal->mutex);
        signal->stop = false;
        signal->networkChanged = false;
    }
    // Held while the thread starts, so the worker's first table access waits until its handle and
    // its None status are in place.
    const std::lock_guard lock(tablesMutex);
    statuses[interfaceName] = ForwardingStatus::None;
    // std::thread reports a thread that cannot be started as resource_unavailable_try_again.
    workerThreads[interfaceName] =
        std::thread([this, interfaceName, port] { portForwardingWorker(interfaceName, port); });
}

void PortForwardingManager::releasePortForwarding(const std::string& interfaceName) {
    const auto signal = signalFor(interfaceName);
    {
        const std::lock_guard lock(signal->mutex);
        // Set under the mutex although it is atomic: a worker that has just tested the flags but
        // is not yet asleep would otherwise miss the notification.
        signal->stop = true;
    }
    signal->condition.notify_all();
}

void PortForwardingManager::stopPortForwarding(const std::string& interfaceName) {
    releasePortForwarding(interfaceName);
    std::thread worker;
    {
        const std::lock_guard lock(tablesMutex);
        const auto found = workerThreads.find(interfaceName);
        if (found != workerThreads.end()) {
            // A thread joining itself would deadlock. The stop flag is already set by now, so the
            // worker still leaves its loop, and its handle stays in the table for a later join.
            if (found->second.get_id() == std::this_thread::get_id()) {
                Logger::error(QStringLiteral("PortForwardingManager: A worker cannot stop itself"), __FILE__, __LINE__);
                return;
            }
            worker = std::move(found->second);
            workerThreads.erase(found);
        }
    }
    // Joined without tablesMutex, because the ending worker needs that lock to look up and erase
    // its mapping. With no worker found the handle is empty and not joinable.
    if (worker.joinable()) worker.join();
    const std::lock_guard lock(tablesMutex);
    // Erased after the join, since the worker may write both entries until it ends.
    activeMappings.erase(interfaceName);
    statuses.erase(interfaceName);
}

void PortForwardingManager::handleNetworkChange() {
    std::vector<std::shared_ptr<InterfaceSignal>> running;
    {
        const std::lock_guard lock(tablesMutex);
        // Copies the signals under the table lock and raises them after releasing it.
        for (const auto& [interfaceName, worker] : workerThreads) running.push_back(interfaceSignals[interfaceName]);
    }
    for (const auto& signal : running) {
        {
            const std::lock_guard lock(signal->mutex);
            signal->networkChanged = true;
        }
        signal->condition.notify_all();
    }
}

std::optional<PortForwardingManager::PortMapping> PortForwardingManager::activeMapping(
    const std::string& interfaceName) {
    const std::lock_guard lock(tablesMutex);
    const auto found = activeMappings.find(interfaceName);
    if (found == activeMappings.end()) return std::nullopt;
    return found->second;
}

void PortForwardingManager::setStatus(const std::string& interfaceName, ForwardingStatus status) {
    const std::lock_guard lock(tablesMutex);
    statuses[interfaceName] = status;
}

PortForwardingManager::ForwardingStatus PortForwardingManager::statusOf(const std::string& interfaceName) {
    const std::lock_guard lock(tablesMutex);
    const auto found = statuses.find(interfaceName);
    return found == statuses.end() ? ForwardingStatus::None : found->second;
}

void PortForwardingManager::recordMapping(const std::string& interfaceName, PortMapping mapping) {
    const std::lock_guard lock(tablesMutex);
    activeMappings[interfaceName] = std::move(mapping);
}

void PortForwardingManager::eraseMapping(const std::string& interfaceName) {
    const std::lock_guard lock(tablesMutex);
    activeMappings.erase(interfaceName);
}

void PortForwardingManager::noteRefusal(const std::string& interfaceName, const QString& message) {
    // The status becomes Failed once an attempt is over, so refusals in the first failed attempt
    // are warnings and those in later retries are debug lines. A success in between brings the
    // warnings back.
    if (statusOf(interfaceName) == ForwardingStatus::Failed) {
        Logger::debug(message, __FILE__, __LINE__);
    } else {
        Logger::warning(message, __FILE__, __LINE__);
    }
}

bool PortForwardingManager::stopRequested(InterfaceSignal& signal) {
    const std::lock_guard lock(signal.mutex);
    return signal.stop;
}

bool PortForwardingManager::waitFor(InterfaceSignal& signal, std::chrono::milliseconds limit) {
    std::unique_lock lock(signal.mutex);
    // The predicate covers flags set before the wait began and spurious wake-ups. networkChanged
    // is left set here; the worker clears it at the top of its loop.
    signal.condition.wait_for(lock, limit, [&] { return signal.stop || signal.networkChanged; });
    return signal.stop;
}

void PortForwardingManager::removeIfMoved(const std::string& interfaceName, int port) {
    const auto mapping = activeMapping(interfaceName);
    if (!mapping) return;
    const auto route = GatewayRoute::find();
    // With no route the address is empty and differs from the mapped one, so losing the network
    // also counts as a move.
    const std::string current = route ? route->localAddress : std::string();
    if (current == mapping->internalAddress) return;
    Logger::info(
        QStringLiteral("PortForwardingManager: This device moved from %1 to %2; removing the mapping of "
                       "port %3")
            .arg(text(mapping->internalAddress), current.empty() ? QStringLiteral("no network") : text(current))
            .arg(port),
        __FILE__, __LINE__);
    removePortForwarding(interfaceName, port);
    // A mapping the old gateway could not be reached to remove ends with its lease; it is not ours any more.
    eraseMapping(interfaceName);
}

void PortForwardingManager::portForwardingWorker(const std::string& interfaceName, int port) {
    const auto signal = signalFor(interfaceName);
    while (true) {
        if (stopRequested(*signal)) break;
        // Cleared before the address is checked, so a change that arrives during the attempt stays
        // set and ends the next wait at once.
        signal->networkChanged = false;
        removeIfMoved(interfaceName, port);
        // Renewal is a full new attempt. With the default timings it comes every 300 seconds
        // against a lease of 3600, leaving room for several failures before the lease runs out.
        if (tryPortForwarding(interfaceName, port)) {
            if (statusOf(interfaceName) != ForwardingStatus::Succeeded) {
                Logger::info(QStringLiteral("Port forwarding succeeded for port %1").arg(port), __FILE__, __LINE__);
                setStatus(interfaceName, ForwardingStatus::Succeeded);
            }
            if (stopRequested(*signal) || waitFor(*signal, timings.renewal)) break;
        } else {
            // Logged when the status changes, not on every retry.
            if (statusOf(interfaceName) != ForwardingStatus::Failed) {
                Logger::error(QStringLiteral("Port forwarding failed for port %1, retrying in %2 seconds")
                                  .arg(port)
                                  .arg(std::chrono::duration_cast<std::chrono::seconds>(timings.retry).count()),
                              __FILE__, __LINE__);
                setStatus(interfaceName, ForwardingStatus::Failed);
            }
            if (waitFor(*signal, timings.retry)) break;
        }
    }
    // Reached from every exit of the loop and run on the worker itself, which is why joining it
    // also waits for the removal.
    removePortForwarding(interfaceName, port);
}

}  // namespace WireGuard
