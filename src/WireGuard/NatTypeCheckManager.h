#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <functional>
#include <memory>

#include "WireGuard/IWireGuardWrapper.h"

class LinkClock;
class LinkTimer;

namespace WireGuard {

class NetworkAddressManager;

// The helper's NAT-type check, run on the thread pool: shortly after start-up, again after every major
// network change (bursts collapse into one check 1500 ms after the last), never while the helper is being
// initialised and, up to 40 times in a row, not while connection work runs. At most one check runs at a
// time. A result that differs from the address manager's cached record replaces it and natTypeChanged is
// emitted; a check without a result changes nothing.
class NatTypeCheckManager : public QObject {
    Q_OBJECT
public:
    static constexpr int kDebounceMs = 1500;
    static constexpr int kMaxDeferrals = 40;

    // What the check asks of its owner.
    struct Host {
        // Any thread.
        std::function<bool()> shuttingDown;
        // GUI thread: the wrapper and the address manager exist.
        std::function<bool()> servicesPresent;
        // Any thread: the helper is initialised and no initialisation runs.
        std::function<bool()> helperReady;
        // GUI thread: a connection attempt or NAT traversal is under way.
        std::function<bool()> connectionWorkActive;
        // Pool thread, blocking: the helper's check; three empty texts when it gave no result.
        std::function<NatTypeResult()> checkNatType;
    };

    NatTypeCheckManager(std::shared_ptr<LinkClock> clock, std::shared_ptr<NetworkAddressManager> addresses, Host host,
                        QObject* parent = nullptr);
    // Waits for a running check.
    ~NatTypeCheckManager() override;

    // (Re)starts the debounce countdown from 1500 ms.
    void scheduleCheck();
    // A major network change: the countdown starts again.
    void onNetworkChange();
    // The countdown's end.
    void runDebouncedNatTypeCheck();
    bool isCheckRunning() const { return natTypeWatcher.isRunning(); }
    bool isCheckScheduled() const;
    void waitForCheck();

signals:
    // The cached record was replaced (GUI thread).
    void natTypeChanged();

private:
    NatTypeResult runNatTypeCheck() const;
    void handleNatTypeResult();

    std::shared_ptr<LinkClock> clock;
    std::shared_ptr<NetworkAddressManager> addresses;
    Host host;
    std::unique_ptr<LinkTimer> debounceTimer;
    int natTypeDeferrals = 0;
    QFuture<NatTypeResult> natTypeFuture;
    QFutureWatcher<NatTypeResult> natTypeWatcher;
};

}  // namespace WireGuard
