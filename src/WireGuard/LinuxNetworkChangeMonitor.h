#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "Os/ReadinessWaiter.h"
#include "WireGuard/NetworkChangeFilter.h"
#include "WireGuard/NetworkChangeMonitor.h"

namespace Os {
class NetlinkSocket;
}

namespace WireGuard {

// Watches link and IPv4 route notices of the network namespace it starts in, on a thread of its own;
// the thread reaches the monitor only through queued invocations.
class LinuxNetworkChangeMonitor : public NetworkChangeMonitor {
    Q_OBJECT
public:
    explicit LinuxNetworkChangeMonitor(QObject* parent = nullptr);
    ~LinuxNetworkChangeMonitor() override;

    void start() override;
    void stop() override;

private:
    void seedFromDump();
    void watch();
    Q_INVOKABLE void emitMajorNetworkChange();

    std::unique_ptr<Os::NetlinkSocket> socket_;
    Os::ReadinessWaiter waiter_;
    NetworkChangeFilter filter_;                             // touched by the watching thread only, once started
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

}  // namespace WireGuard
