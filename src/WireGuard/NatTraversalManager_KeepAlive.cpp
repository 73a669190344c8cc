#include <QHostAddress>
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
    delete keepAliveSocket;
    keepAliveSocket = new QUdpSocket();
    if (!keepAliveSocket->bind(QHostAddress::Any, static_cast<quint16>(localPort))) {
        Logger::error(QStringLiteral("NAT Traversal: Failed to bind keep-alive socket to port %1: %2")
                          .arg(localPort)
                          .arg(keepAliveSocket->errorString()),
                      __FILE__, __LINE__);
        return false;
    }
    keepAliveTimer = clock->createTimer(false);
    const QHostAddress target(targetHost);
    keepAliveTimer->setCallback([this, target, targetPort] {
        keepAliveSocket->writeDatagram(kKeepAliveDatagram, target, static_cast<quint16>(targetPort));
        Logger::debug(QStringLiteral("NAT Traversal: Sent UDP keep-alive packet"), __FILE__, __LINE__);
    });
    keepAliveTimer->start(kKeepAliveIntervalMs);
    safetyTimer = clock->createTimer(true);
    safetyTimer->setCallback([this, safetyExpired = std::move(safetyExpired)] {
        // The clean-up below stops the keep-alive, which would destroy this very timer inside its own callback:
        // it is kept until the event loop comes round again.
        std::shared_ptr<LinkTimer> firing(std::move(safetyTimer));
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

void NatTraversalManager::stopUdpKeepAlive() {
    Logger::info(QStringLiteral("NAT Traversal: Stopping UDP keep-alive"), __FILE__, __LINE__);
    safetyTimer.reset();
    keepAliveTimer.reset();
    if (keepAliveSocket) keepAliveSocket->close();
    delete keepAliveSocket;
    keepAliveSocket = nullptr;
}

}  // namespace WireGuard
