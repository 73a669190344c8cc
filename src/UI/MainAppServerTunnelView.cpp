#include "UI/MainAppServerTunnelView.h"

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

void MainAppServerTunnelView::readRunningConfig(RunningConfigRead done) {
    app.readActiveTunnelRuntimeConfig(QStringLiteral("ClientDetailsScreen"), std::move(done));
}
