#include "UI/MainAppServerTunnelView.h"

#include "Connection/ClientConnectionManager.h"
#include "KeyPair.h"
#include "MainApp.h"
#include "WireGuard/WireGuardConfigManager.h"

QString MainAppServerTunnelView::serverName() const { return app.getDeviceName(); }

std::optional<QString> MainAppServerTunnelView::serverAddress() const {
    const std::string tunnelId = app.getActiveTunnelId();
    const auto store = app.getConfigManager();
    if (tunnelId.empty() || !store) return std::nullopt;
    try {
        return QString::fromStdString(store->getServerConfig(tunnelId).interface.address);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The address a client of this server has or would get: the one its stored peer holds, else its key's own address
// in the server's subnet, moved on only when another device already holds that one.
QString MainAppServerTunnelView::clientTunnelAddress(const QString& publicKey) const {
    const std::string tunnelId = app.getActiveTunnelId();
    const auto store = app.getConfigManager();
    if (tunnelId.empty() || !store || publicKey.isEmpty() || !serverAddress()) return {};
    try {
        const std::string address = store->allocateClientAddress(tunnelId, decodeBase64(publicKey.toStdString()));
        return QString::fromStdString(address).section('/', 0, 0);
    } catch (const std::exception&) {
        return {};
    }
}

IServerTunnelView::ConnectionProgress MainAppServerTunnelView::connectionProgress(const QString& deviceId) const {
    const ClientConnectionManager* manager = app.getClientConnectionManager();
    if (!manager) return {};
    return {manager->getConnectionState(deviceId), manager->getConnectionPhase(deviceId),
            manager->getConnectionMessage(deviceId)};
}

void MainAppServerTunnelView::readRunningConfig(RunningConfigRead done) {
    app.readActiveTunnelRuntimeConfig(QStringLiteral("ClientDetailsScreen"), std::move(done));
}
