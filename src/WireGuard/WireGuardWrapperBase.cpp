/*
 * Runs tunnel operations whose platform-specific part is supplied by subclasses, either on the
 * calling thread under tunnelMutex or as tasks on a thread pool. Running tasks are counted, and
 * the destructor waits for the count to reach zero. Failure texts are kept per thread, so a worker
 * reads them right after its operation and passes them along with the result. Completions are
 * queued to the thread of this object, where the callback runs before the signal is emitted.
 */
#include "WireGuard/WireGuardWrapperBase.h"

#include <QMetaObject>
#include <stdexcept>
#include <utility>

#include "Utils/BlockingWork.h"
#include "WireGuard/PortForwardingManager.h"
#include "WireGuard/WrapperLog.h"

namespace WireGuard {
namespace {

using namespace WrapperLog;

// Per thread, so that operations running at the same time on different threads never see each other's reasons.
thread_local std::string lastError;
// A reason set on a worker is invisible on other threads and has to be carried over by hand, as
// activateTunnelAsync does.
thread_local std::string natUnavailableReason;

}  // namespace

WireGuardWrapperBase::WireGuardWrapperBase(std::shared_ptr<WireGuardConfigManager> configManager,
                                           std::shared_ptr<NetworkAddressManager> networkAddressManager)
    : configManager(std::move(configManager)), networkAddressManager(std::move(networkAddressManager)) {
    // The this-> is needed: the parameter of the same name has been moved from and is null by now,
    // so testing it would make every construction fail.
    if (!this->configManager) {
        error("Error: WireGuardConfigManager is null in WireGuardWrapperBase constructor!");
        throw std::runtime_error("WireGuardConfigManager is null");
    }
    // The default port forwarding, used until setPortForwarding replaces it.
    portForwardingManager = std::make_shared<PortForwardingManager>(this->networkAddressManager);
}

// Pool tasks hold a plain pointer to this object. The subclass part is already destroyed here, so
// a subclass whose platform functions may be running in a task has to wait in its own destructor
// first.
WireGuardWrapperBase::~WireGuardWrapperBase() { waitForAsyncOperations(); }

// Must not be null, as handleNetworkChange uses it without a test. No lock is taken, so set it
// while no other thread is using the old one.
void WireGuardWrapperBase::setPortForwarding(std::shared_ptr<IPortForwarding> portForwarding) {
    portForwardingManager = std::move(portForwarding);
}

void WireGuardWrapperBase::handleNetworkChange() { portForwardingManager->handleNetworkChange(); }

// Must not be called from within a runAsync task, which would then wait for itself. Completions
// queued to this object's thread may still be undelivered when this returns.
void WireGuardWrapperBase::waitForAsyncOperations() {
    std::unique_lock lock(asyncTasksMutex);
    asyncTasksFinished.wait(lock, [this] { return asyncTasksRunning == 0; });
}

void WireGuardWrapperBase::setLastError(const std::string& text) { lastError = text; }

void WireGuardWrapperBase::setNatUnavailableReason(const std::string& text) { natUnavailableReason = text; }

// Gives the text of the calling thread, so it has to be called on the thread that ran the failed
// operation.
std::string WireGuardWrapperBase::getLastError() { return lastError; }

std::string WireGuardWrapperBase::getNatUnavailableReason() { return natUnavailableReason; }

// Common frame of the platform calls: on failure it makes sure that some reason is set. A text the
// operation gave through setLastError is kept, and the default is used when there is none.
bool WireGuardWrapperBase::runPlatformOperation(const std::function<bool()>& operation, const char* defaultReason) {
    // Without this, a text left by an earlier operation on the same thread would be reported as
    // the reason for a new failure.
    lastError.clear();
    if (operation()) return true;
    if (lastError.empty()) lastError = defaultReason;
    return false;
}

// The mutex is held for the whole platform call, so initialization cannot overlap shutdown, a
// helper reset or the reading of a running configuration.
bool WireGuardWrapperBase::initialize() {
    const std::lock_guard lock(tunnelMutex);
    return runPlatformOperation([this] { return platformInitialize(); }, "Platform-specific initialization failed.");
}

bool WireGuardWrapperBase::shutdown() {
    const std::lock_guard lock(tunnelMutex);
    return runPlatformOperation([this] { return platformShutdown(); }, "Platform-specific shutdown failed.");
}

bool WireGuardWrapperBase::resetHelper() {
    // Declared before the lock, so it ends after the mutex has been released.
    const OperationScope counted(*this);
    const std::lock_guard lock(tunnelMutex);
    // On failure the tracked tunnels are kept, since they may still be running.
    if (!runPlatformOperation([this] { return platformResetHelper(); }, "Helper reset failed.")) return false;
    if (!activeTunnels.empty()) {
        info(QStringLiteral("WireGuardWrapperBase: Helper reset stopped every tunnel; no longer tracking %1 "
                            "interface(s)")
                 .arg(activeTunnels.size()));
        // Stale entries would make activeInterfaceLocked name interfaces that no longer exist.
        activeTunnels.clear();
    }
    return true;
}

// Default for a platform that does not override it: false tells the caller that nothing was
// blocked.
bool WireGuardWrapperBase::platformBlackholeIpv6(const std::string& /*interfaceName*/) { return false; }

// Succeeds by default, unlike its neighbours, because a platform that needs no route has nothing
// to prepare.
bool WireGuardWrapperBase::platformPrepareEndpointRoute(const std::string& /*tunnelId*/, const std::string& /*host*/) {
    return true;
}

bool WireGuardWrapperBase::platformSetDns(const std::string& /*interfaceName*/,
                                          const std::vector<std::string>& /*servers*/) {
    return false;
}

// The caller must hold tunnelMutex. The name is returned as a copy and stays valid after the lock
// is released.
std::optional<std::string> WireGuardWrapperBase::activeInterfaceLocked(const std::string& tunnelId) const {
    const auto found = activeTunnels.find(tunnelId);
    if (found == activeTunnels.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> WireGuardWrapperBase::activeInterfaceOrErrorLocked(const std::string& tunnelId) {
    auto found = activeInterfaceLocked(tunnelId);
    if (!found) setLastError(kTunnelNotFoundError);
    return found;
}

// Runs the task on the pool, counted from before it is queued until after it has ended, whether it
// returns or throws.
void WireGuardWrapperBase::runAsync(std::function<void()> task) {
    {
        const std::lock_guard lock(asyncTasksMutex);
        // Counted on the calling thread: if the task did this itself, a waiter could see zero
        // while the task was still in the queue, and the object could be destroyed before it
        // starts.
        ++asyncTasksRunning;
    }
    BlockingWork::pool()->start([this, task = std::move(task)] {
        // An exception leaving the task would skip the countdown below, and waitForAsyncOperations
        // would then wait forever.
        try {
            task();
        } catch (const std::exception& exception) {
            error(QStringLiteral("WireGuardWrapperBase: Exception in an asynchronous tunnel operation: %1")
                      .arg(QString::fromStdString(exception.what())));
        } catch (...) {
            error("WireGuardWrapperBase: Unknown exception in an asynchronous tunnel operation");
        }
        // Held until after the notification. Otherwise a waiting destructor could see zero and
        // destroy the condition variable before notify_all is called on it.
        const std::lock_guard lock(asyncTasksMutex);
        --asyncTasksRunning;
        asyncTasksFinished.notify_all();
    });
}

void WireGuardWrapperBase::activateTunnelAsync(const std::string& tunnelId, CompletionCallback callback) {
    info(QStringLiteral("Starting async tunnel activation for: %1").arg(QString::fromStdString(tunnelId)));
    runAsync([this, tunnelId, callback = std::move(callback)]() mutable {
        const bool success = activateTunnel(tunnelId);
        // Read on the worker right after the operation, as the text belongs to this thread.
        // Success gives an empty text even if some step left one behind.
        std::string errorText = success ? std::string() : getLastError();
        // Taken on success as well, since a tunnel can be up while NAT is unavailable.
        std::string reason = getNatUnavailableReason();
        // Bound to this object: the completion is dropped when the wrapper is gone by then.
        QMetaObject::invokeMethod(
            this,
            [this, success, tunnelId, errorText = std::move(errorText), reason = std::move(reason),
             callback = std::move(callback)] {
                info(QStringLiteral("Async tunnel activation completed for: %1, success: %2")
                         .arg(QString::fromStdString(tunnelId), success ? "true" : "false"));
                // Copies the worker's reason to this thread before the callback and the signal, so
                // that both can read it with getNatUnavailableReason.
                setNatUnavailableReason(reason);
                if (callback) callback(success, errorText);
                emit tunnelActivationComplete(success, QString::fromStdString(tunnelId),
                                              QString::fromStdString(errorText));
            },
            Qt::QueuedConnection);
    });
}

// Shares the path of the reading variant with readFirst off; the adapter drops the reading, which
// is empty in that case.
void WireGuardWrapperBase::deactivateTunnelAsync(const std::string& tunnelId, CompletionCallback callback) {
    runDeactivationAsync(tunnelId, false,
                         [callback = std::move(callback)](bool success, std::string errorText,
                                                          std::optional<ConfigTypes::TunnelConfig>) {
                             if (callback) callback(success, std::move(errorText));
                         });
}

void WireGuardWrapperBase::deactivateTunnelAfterReadingAsync(const std::string& tunnelId,
                                                             DeactivationWithReading callback) {
    runDeactivationAsync(tunnelId, true, std::move(callback));
}

// Blocks until a running tunnel operation releases the mutex, so it suits worker threads better
// than a user interface thread. When the tunnel is not active, it returns false with the last
// error set and leaves the output untouched.
bool WireGuardWrapperBase::getRunningConfigurationWaiting(const std::string& tunnelId, ConfigTypes::TunnelConfig& out) {
    const std::lock_guard lock(tunnelMutex);
    const auto found = activeInterfaceOrErrorLocked(tunnelId);
    return found && platformGetConfiguration(*found, out);
}

void WireGuardWrapperBase::runDeactivationAsync(const std::string& tunnelId, bool readFirst,
                                                DeactivationWithReading callback) {
    info(QStringLiteral("Starting async tunnel deactivation for: %1").arg(QString::fromStdString(tunnelId)));
    runAsync([this, tunnelId, readFirst, callback = std::move(callback)]() mutable {
        // Stays empty when no reading was asked for, when it failed or when it threw, so the
        // callback must handle its absence even after a successful deactivation.
        std::optional<ConfigTypes::TunnelConfig> reading;
        // Has its own handler so that a failed reading does not keep the tunnel from being
        // deactivated.
        try {
            ConfigTypes::TunnelConfig running;
            // Has to come before deactivateTunnel, while the interface can still be read. The lock
            // is released between the two steps.
            if (readFirst && getRunningConfigurationWaiting(tunnelId, running)) reading = std::move(running);
        } catch (const std::exception& exception) {
            error(QStringLiteral("WireGuardWrapperBase: Failed to read tunnel %1 before its deactivation: %2")
                      .arg(QString::fromStdString(tunnelId), QString::fromStdString(exception.what())));
        }
        const bool success = deactivateTunnel(tunnelId);
        std::string errorText = success ? std::string() : getLastError();
        // Posted while the task is still counted, so the object exists at this point. Delivery
        // needs a running event loop in its thread.
        QMetaObject::invokeMethod(
            this,
            [this, success, tunnelId, errorText = std::move(errorText), reading = std::move(reading),
             callback = std::move(callback)] {
                info(QStringLiteral("Async tunnel deactivation completed for: %1, success: %2")
                         .arg(QString::fromStdString(tunnelId), success ? "true" : "false"));
                if (callback) callback(success, errorText, reading);
                emit tunnelDeactivationComplete(success, QString::fromStdString(tunnelId),
                                                QString::fromStdString(errorText));
            },
            Qt::QueuedConnection);
    });
}

}  // namespace WireGuard
