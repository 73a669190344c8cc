/*
 * Runs the NAT type check off the GUI thread and publishes a changed result. A network change
 * restarts the debounce timer; when it ends, runDebouncedNatTypeCheck drops, defers or starts a
 * check on the blocking-work pool. The watcher's finished signal then leads to
 * handleNatTypeResult, which compares the result with the address manager's record. The pool task
 * itself uses only the host functions.
 */
#include "WireGuard/NatTypeCheckManager.h"

#include <QException>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>

#include "Signalling/LinkClock.h"
#include "Utils/BlockingWork.h"
#include "Utils/Logger.h"
#include "WireGuard/NetworkAddressManager.h"

namespace WireGuard {

namespace {

QString describe(const NatTypeResult& result) {
    return QStringLiteral("%1 %2 %3")
        .arg(QString::fromStdString(result.behavior), QString::fromStdString(result.filtering),
             QString::fromStdString(result.externalAddress));
}

// Reads a finished check; an exception of the task comes back here. Logged and read as no result.
NatTypeResult readResult(const QFuture<NatTypeResult>& future) {
    // result() rethrows what the task threw. QtConcurrent wraps exceptions that are not
    // QExceptions in QUnhandledException, so the inner handler unwraps the original; otherwise the
    // outer one would log the wrapper's text instead of the real message.
    try {
        try {
            return future.result();
        } catch (const QUnhandledException& unhandled) {
            if (unhandled.exception()) std::rethrow_exception(unhandled.exception());
            throw;
        }
    } catch (const std::exception& exception) {
        Logger::error(QStringLiteral("NAT type check failed with exception: %1").arg(exception.what()), __FILE__,
                      __LINE__);
    } catch (...) {
        Logger::error(QStringLiteral("NAT type check failed with an unknown exception."), __FILE__, __LINE__);
    }
    return {};
}

}  // namespace

NatTypeCheckManager::NatTypeCheckManager(std::shared_ptr<LinkClock> clock,
                                         std::shared_ptr<NetworkAddressManager> addresses, Host host, QObject* parent)
    : QObject(parent), clock(std::move(clock)), addresses(std::move(addresses)), host(std::move(host)) {
    // this->clock is needed, as the parameter of the same name was moved from in the initialiser
    // list.
    debounceTimer = this->clock->createTimer(true);
    debounceTimer->setCallback([this] { runDebouncedNatTypeCheck(); });
    // Connected before a future is set, so that a check that ends at once is not missed.
    connect(&natTypeWatcher, &QFutureWatcher<NatTypeResult>::finished, this, &NatTypeCheckManager::handleNatTypeResult);
}

NatTypeCheckManager::~NatTypeCheckManager() {
    // The timer stops first so that it cannot start another check; the wait then covers a task
    // that still uses this object.
    debounceTimer->stop();
    waitForCheck();
}

void NatTypeCheckManager::scheduleCheck() { debounceTimer->start(kDebounceMs); }

bool NatTypeCheckManager::isCheckScheduled() const { return debounceTimer->isActive(); }

void NatTypeCheckManager::waitForCheck() {
    // Waiting rethrows an exception of the task; reporting it is the result handler's job.
    try {
        // A future that was never assigned counts as finished, so this returns at once before the
        // first check.
        natTypeFuture.waitForFinished();
    } catch (...) {
    }
}

void NatTypeCheckManager::onNetworkChange() {
    Logger::info(QStringLiteral("Detected major network change. Scheduling NAT type check via WireGuardWrapper."),
                 __FILE__, __LINE__);
    scheduleCheck();
}

void NatTypeCheckManager::runDebouncedNatTypeCheck() {
    Logger::info(QStringLiteral("Debounced NAT type check triggered via WireGuardWrapper."), __FILE__, __LINE__);
    if (host.shuttingDown() || !host.servicesPresent()) return;
    if (!host.helperReady()) {
        Logger::debug(
            QStringLiteral("NAT type check skipped while helper initialization is in progress or incomplete."),
            __FILE__, __LINE__);
        return;
    }
    // Each deferral restarts the countdown: 40 of them at 1500 ms make about 60 s, and the next
    // call goes ahead even if connection work still runs. The count returns to 0 once a call gets
    // past this test. The other early returns drop the tick without scheduling a new one.
    if (host.connectionWorkActive() && natTypeDeferrals < kMaxDeferrals) {
        ++natTypeDeferrals;
        Logger::debug(
            QStringLiteral("NAT type check deferred while a connection attempt or NAT traversal is in progress."),
            __FILE__, __LINE__);
        scheduleCheck();
        return;
    }
    natTypeDeferrals = 0;
    if (natTypeWatcher.isRunning()) {
        Logger::debug(QStringLiteral("NAT type check already running; skip this tick."), __FILE__, __LINE__);
        return;
    }
    natTypeFuture = QtConcurrent::run(BlockingWork::pool(), [this] { return runNatTypeCheck(); });
    natTypeWatcher.setFuture(natTypeFuture);
}

// The destructor waits for this task, so the manager outlives it.
NatTypeResult NatTypeCheckManager::runNatTypeCheck() const {
    // Asked again on the pool thread, since both can change between queueing and running.
    // handleNatTypeResult reads the empty record as no result.
    if (host.shuttingDown() || !host.helperReady()) return {};
    Logger::debug(QStringLiteral("Starting background NAT type check work."), __FILE__, __LINE__);
    return host.checkNatType();
}

void NatTypeCheckManager::handleNatTypeResult() {
    if (host.shuttingDown()) {
        Logger::info(QStringLiteral("NAT type watcher finished during shutdown; ignoring result."), __FILE__, __LINE__);
        return;
    }
    if (!host.servicesPresent()) {
        Logger::warning(
            QStringLiteral("NAT type watcher finished but WireGuard or NetworkAddressManager is unavailable."),
            __FILE__, __LINE__);
        return;
    }
    // Read only after the shutdown test, so a failed check is not logged while shutting down. The
    // future has finished by now, so this does not block.
    const NatTypeResult result = readResult(natTypeFuture);
    if (result == NatTypeResult{}) {
        Logger::debug(QStringLiteral("NAT type check returned no result (skipped or unavailable); ignoring."), __FILE__,
                      __LINE__);
        return;
    }
    Logger::info(QStringLiteral("NAT type check result: ") + describe(result), __FILE__, __LINE__);
    if (addresses->getNatTypeInfo() == result) {
        Logger::info(QStringLiteral("NAT type unchanged, not sending device mode change."), __FILE__, __LINE__);
        return;
    }
    Logger::info(QStringLiteral("NAT type changed, updating cache and sending device mode change."), __FILE__,
                 __LINE__);
    // Set before the signal, so that a receiver asking the address manager finds the new result.
    addresses->setNatTypeInfo(result);
    emit natTypeChanged();
}

}  // namespace WireGuard
