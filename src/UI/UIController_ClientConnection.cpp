#include "UI/ServerListPanel.h"
#include "UI/UIController.h"

void UIController::onTunnelStatusChanged(const QString& status) {
    tunnelStatus = status;
    static const QString connectedTo = QStringLiteral("Connected to ");
    if (status.startsWith(connectedTo))
        serverPanel->setConnectedServer(status.mid(connectedTo.size()));
    else if (status == QLatin1String("Disconnected") || status == QLatin1String("Inactive"))
        serverPanel->setConnectedServer({});
    refreshStatusPage();
}

void UIController::onConnectionRequestResult(const QString&, bool accepted, const QString& message) {
    notice = accepted ? QString() : tr("The server did not accept the connection: %1").arg(message);
    refreshStatusPage();
}

void UIController::onLatencyMeasured(int latencyMs) {
    latency = tr("Latency: %1 ms").arg(latencyMs);
    refreshStatusPage();
}

void UIController::onHealthChecksStopped() {
    latency.clear();
    refreshStatusPage();
}
