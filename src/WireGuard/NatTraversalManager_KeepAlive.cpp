/*
 * Sends a fixed datagram on a timer from a given local port to a target host, and ends the whole
 * traversal if nothing stops it before a safety timeout. startUdpKeepAlive binds the socket,
 * settles the target address, by lookup if needed, and starts two timers; the send callback and
 * the lookup's answer share the target member. stopUdpKeepAlive undoes all of it, and
 * cleanupAfterNatTraversal calls it, also when the safety timer fires.
 */
#include <QHostAddress>
#include <QHostInfo>
#include <QMetaObject>
#include <QUdpSocket>

#include "Utils/Logger.h"
#include "WireGuard/NatTraversalManager.h"

namespace WireGuard {

namespace {

const QByteArray kKeepAliveDatagram = QByteArrayLiteral("QUILLMERE_NAT_KEEPALIVE");

}  // namespace

bool NatTraversalManager::startUdpKeepAlive(int localPort, const QString& targetHost, int targetPort,
                                            std::function<void()> safetyExpired) {
    Logger::info(QStringLiteral("NAT Traversal: Starting UDP keep-alive on port %1").arg(localPort), __FILE__,
                 __LINE__);
    // The old socket goes first, as it may hold the very port that bind asks for below. The old
    // lookup is aborted too, or its answer could overwrite the target of this run.
    delete keepAliveSocket;
    if (keepAliveLookupId >= 0) QHostInfo::abortHostLookup(keepAliveLookupId);
    keepAliveLookupId = -1;
    keepAliveSocket = new QUdpSocket();
    if (!keepAliveSocket->bind(QHostAddress::Any, static_cast<quint16>(localPort))) {
        Logger::error(QStringLiteral("NAT Traversal: Failed to bind keep-alive socket to port %1: %2")
                          .arg(localPort)
                          .arg(keepAliveSocket->errorString()),
                      __FILE__, __LINE__);
        // The unbound socket stays in the member until the next start or stop deletes it.
        return false;
    }
    keepAliveTimer = clock->createTimer(false);
    // QHostAddress parses only literal addresses, so a host name leaves the target null and needs
    // the lookup. Ticks that come before the answer send nothing.
    keepAliveTarget = QHostAddress(targetHost);
    if (keepAliveTarget.isNull()) lookUpKeepAliveTarget(targetHost);
    keepAliveTimer->setCallback([this, targetPort] {
        if (keepAliveTarget.isNull()) {
            Logger::debug(QStringLiteral("NAT Traversal: No address to send the UDP keep-alive to"), __FILE__,
                          __LINE__);
            return;
        }
        if (keepAliveSocket->writeDatagram(kKeepAliveDatagram, keepAliveTarget, static_cast<quint16>(targetPort)) !=
            kKeepAliveDatagram.size()) {
            Logger::warning(QStringLiteral("NAT Traversal: Failed to send UDP keep-alive to %1:%2: %3")
                                .arg(keepAliveTarget.toString())
                                .arg(targetPort)
                                .arg(keepAliveSocket->errorString()),
                            __FILE__, __LINE__);
            return;
        }
        Logger::debug(QStringLiteral("NAT Traversal: Sent UDP keep-alive packet"), __FILE__, __LINE__);
    });
    keepAliveTimer->start(kKeepAliveIntervalMs);
    safetyTimer = clock->createTimer(true);
    safetyTimer->setCallback([this, safetyExpired = std::move(safetyExpired)] {
        // The clean-up below stops the keep-alive, which would destroy this very timer inside its own callback:
        // it is kept until the event loop comes round again.
        std::shared_ptr<LinkTimer> firing(std::move(safetyTimer));
        // The queued empty lambda holds a second reference, so the timer survives when firing goes
        // out of scope here. safetyTimer is empty by now, which makes its reset in
        // stopUdpKeepAlive a no-op.
        QMetaObject::invokeMethod(
            this, [firing] {}, Qt::QueuedConnection);
        Logger::warning(QStringLiteral("NAT Traversal: Safety timeout fired — cleaning up stale NAT traversal state"),
                        __FILE__, __LINE__);
        cleanupAfterNatTraversal(false, true);
        if (safetyExpired) safetyExpired();
    });
    safetyTimer->start(kSafetyTimeoutMs);
    Logger::info(QStringLiteral("NAT Traversal: UDP keep-alive started"), __FILE__, __LINE__);
    return true;
}

void NatTraversalManager::lookUpKeepAliveTarget(const QString& name) {
    if (name.isEmpty()) {
        Logger::warning(QStringLiteral("NAT Traversal: No STUN server to send UDP keep-alives to; none is sent"),
                        __FILE__, __LINE__);
        return;
    }
    // Passing this as the context drops the answer if the manager is destroyed first. The first
    // IPv4 address wins; a name with only IPv6 addresses leaves the target null.
    keepAliveLookupId = QHostInfo::lookupHost(name, this, [this, name](const QHostInfo& answer) {
        keepAliveLookupId = -1;
        for (const QHostAddress& address : answer.addresses()) {
            if (address.protocol() != QAbstractSocket::IPv4Protocol) continue;
            keepAliveTarget = address;
            return;
        }
        Logger::warning(QStringLiteral("NAT Traversal: Cannot send UDP keep-alives: %1 has no IPv4 address (%2)")
                            .arg(name, answer.errorString()),
                        __FILE__, __LINE__);
    });
}

void NatTraversalManager::stopUdpKeepAlive() {
    Logger::info(QStringLiteral("NAT Traversal: Stopping UDP keep-alive"), __FILE__, __LINE__);
    if (keepAliveLookupId >= 0) QHostInfo::abortHostLookup(keepAliveLookupId);
    keepAliveLookupId = -1;
    keepAliveTarget.clear();
    // Both timers go before the socket, because the keep-alive callback uses keepAliveSocket.
    safetyTimer.reset();
    keepAliveTimer.reset();
    if (keepAliveSocket) keepAliveSocket->close();
    delete keepAliveSocket;
    keepAliveSocket = nullptr;
}

}  // namespace WireGuard
