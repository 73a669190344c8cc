// A client tunnel takes the default route from its activation, before its handshake shows a path behind it: the
// link to the service would then go into a tunnel that carries nothing, break, and hold up the ladder's next rung,
// which needs the link for its rendezvous. The service's addresses stay outside each client tunnel an attempt
// brings up until the attempt ends; once it connected, the link moves into the tunnel like all other traffic.
// A tunnel brought up outside an attempt (after a helper restart) keeps nothing outside.
#include <QHostAddress>
#include <QHostInfo>
#include <memory>

#include "ClientTunnel/ClientTunnelLifecycle.h"
#include "Connection/ClientConnectionManager.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "Signalling/WebSocketManager.h"
#include "WireGuard/IWireGuardWrapper.h"

using namespace MainAppLog;

namespace {

// The IPv4 addresses of an address or a host name; empty when the name does not resolve.
std::vector<std::string> ipv4AddressesOf(const QString& host) {
    const QHostAddress literal(host);
    const QList<QHostAddress> addresses = literal.isNull() ? QHostInfo::fromName(host).addresses() : QList{literal};
    std::vector<std::string> found;
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) found.push_back(address.toString().toStdString());
    }
    return found;
}

}  // namespace

bool MainApp::attemptUnderWay() const {
    return clientConnectionManager && clientConnectionManager->hasConnectingAttempt();
}

void MainApp::keepServiceOutsideBeforeStart(std::function<void()> proceed) {
    WireGuard::IWireGuardWrapper* wrapper = wireGuardWrapper.get();
    if (!wrapper) return proceed();
    if (!attemptUnderWay()) {
        wrapper->keepOutsideConnectingTunnels({});
        return proceed();
    }
    const auto endpoints = environment.serviceEndpoints ? environment.serviceEndpoints() : std::nullopt;
    const QString host = endpoints ? endpoints->base().host() : QString();
    if (host.isEmpty()) return proceed();
    runInBackground(
        [wrapper, host] {
            std::vector<std::string> addresses = ipv4AddressesOf(host);
            if (addresses.empty())
                warning(QStringLiteral("MainApp: No IPv4 address for the service %1; a connecting tunnel may take "
                                       "the link to it")
                            .arg(host));
            wrapper->keepOutsideConnectingTunnels(std::move(addresses));
        },
        std::move(proceed));
}

void MainApp::releaseServiceAfterAttempt(const QString& serverId, bool connected) {
    WireGuard::IWireGuardWrapper* wrapper = wireGuardWrapper.get();
    if (!wrapper) return;
    // Another attempt under way still needs the service outside the tunnels it brings up.
    if (!attemptUnderWay()) wrapper->keepOutsideConnectingTunnels({});
    if (!connected) return;
    const std::string tunnelId = ClientTunnelLifecycle::normalizeId(serverId).toStdString();
    auto released = std::make_shared<bool>(false);
    runInBackground([wrapper, tunnelId, released] { *released = wrapper->releaseConnectingExceptions(tunnelId); },
                    [this, released] {
                        // The link's connection left by the physical network with that network's address; the
                        // tunnel does not carry it, so it is reopened through the tunnel.
                        if (*released && webSocketManager) webSocketManager->reopenOnNewRoute();
                    });
}
