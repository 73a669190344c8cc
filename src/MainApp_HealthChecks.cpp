// The health checks of the server a client connection reached: from the completed connection until it ends,
// their results go to the session's statistics and to the window.
#include "Connection/ClientConnectionManager.h"
#include "Connection/TunnelServerAddress.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "WireGuard/WireGuardConfigManager.h"

using namespace MainAppLog;

void MainApp::startClientHealthChecks(const QString& serverId) {
    QString host;
    try {
        if (configManager && configManager->hasClientConfig(serverId.toStdString()))
            host = tunnelServerAddress(configManager->getClientConfig(serverId.toStdString()));
    } catch (const std::exception& exception) {
        error(QStringLiteral("Failed to get tunnel configuration: %1").arg(exception.what()));
    }
    if (host.isEmpty()) {
        warning("Failed to calculate tunnel server IP for health checks");
        host = QStringLiteral("127.0.0.1");
    }
    clientHealthChecks.start(serverId, host);
    clientConnectionManager->attachLatencyProbe(clientHealthChecks, serverId);
}
