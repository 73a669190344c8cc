/*
 * Reports major network changes from the kernel's link and IPv4 route notices. start() subscribes,
 * seeds the filter with the present state and launches a thread, where watch() passes each notice
 * to the filter and queues emitMajorNetworkChange() for those it finds major. stop() ends that
 * thread before it frees the socket the thread reads. A set socket_ also serves as the mark of
 * having been started, which start(), stop() and emitMajorNetworkChange() test.
 */
#include "WireGuard/LinuxNetworkChangeMonitor.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <QMetaObject>

#include "Os/NetlinkSocket.h"
#include "WireGuard/RouteNetlinkMessage.h"
#include "WireGuard/WrapperLog.h"

namespace WireGuard {
NetworkChangeMonitor* createNetworkChangeMonitor(QObject* parent) { return new LinuxNetworkChangeMonitor(parent); }

LinuxNetworkChangeMonitor::LinuxNetworkChangeMonitor(QObject* parent) : NetworkChangeMonitor(parent) {}

LinuxNetworkChangeMonitor::~LinuxNetworkChangeMonitor() { stop(); }

void LinuxNetworkChangeMonitor::start() {
    if (socket_) return;
    // Subscribed before the dump, so that nothing between the two is missed.
    auto socket = std::make_unique<Os::NetlinkSocket>(NETLINK_ROUTE, RTMGRP_LINK | RTMGRP_IPV4_ROUTE);
    if (!socket->isOpen()) {
        WrapperLog::warning(QStringLiteral("NetworkChangeMonitor: cannot watch the network: %1")
                                .arg(WrapperLog::text(socket->error())));
        return;
    }
    socket_ = std::move(socket);
    // Seeding has to finish before the thread exists, because filter_ has no lock and belongs to
    // watch() from then on.
    seedFromDump();
    stopping_ = false;
    thread_ = std::thread([this] { watch(); });
}

void LinuxNetworkChangeMonitor::stop() {
    if (!socket_) return;
    stopping_ = true;
    // watch() waits without a timeout, so the flag alone would go unnoticed; it is set first so
    // that the woken loop finds it.
    waiter_.wakeUp();
    if (thread_.joinable()) thread_.join();
    // Freed only after the join, since watch() uses socket_ without a lock.
    socket_.reset();
}

void LinuxNetworkChangeMonitor::seedFromDump() {
    // A socket of its own keeps the dump's answers apart from the notices already queuing on the
    // subscribed one.
    Os::NetlinkSocket dump(NETLINK_ROUTE, 0);
    const std::pair<std::uint16_t, std::uint8_t> requests[] = {{RTM_GETLINK, AF_UNSPEC}, {RTM_GETROUTE, AF_INET}};
    for (const auto& [type, family] : requests) {
        if (!dump.isOpen() || !dump.requestDump(type, family)) return;
        for (const auto& datagram : dump.receiveDump(Os::NetlinkSocket::kDumpTimeoutMs)) {
            for (const auto& event : parseRouteNetlinkDatagram(datagram.data(), datagram.size())) filter_.seed(event);
        }
    }
    WrapperLog::info(
        QStringLiteral("NetworkChangeMonitor: Default route interface is %1").arg(filter_.defaultRouteInterface()));
}

void LinuxNetworkChangeMonitor::watch() {
    const std::vector<int> descriptors{socket_->descriptor()};
    while (!stopping_) {
        const auto ready = waiter_.wait(descriptors, std::nullopt);
        if (!ready.ok) {
            WrapperLog::warning(
                QStringLiteral("NetworkChangeMonitor: wait failed: %1").arg(WrapperLog::text(ready.error)));
            return;
        }
        // Reads until nothing is left, so one wake-up handles all the notices queued by then.
        for (auto datagram = socket_->receive(); !datagram.empty(); datagram = socket_->receive()) {
            for (const auto& event : parseRouteNetlinkDatagram(datagram.data(), datagram.size())) {
                std::string what;
                if (!filter_.isMajorChange(event, what)) continue;
                WrapperLog::info(
                    QStringLiteral("NetworkChangeMonitor: Major network change: %1").arg(WrapperLog::text(what)));
                // The queued call runs in the thread the monitor lives in, through its event loop,
                // so listeners are not called from the watching thread. It is found by name, which
                // is why the method must stay Q_INVOKABLE.
                QMetaObject::invokeMethod(this, "emitMajorNetworkChange", Qt::QueuedConnection);
            }
        }
    }
}

void LinuxNetworkChangeMonitor::emitMajorNetworkChange() {
    // A change queued just before stop is not reported after it.
    if (socket_) emit majorNetworkChange();
}

}  // namespace WireGuard
