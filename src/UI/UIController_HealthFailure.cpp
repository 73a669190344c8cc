// A connected server that stopped answering its health checks: the tray tells the person (the window, where no tray
// does and the connection stays), at most once a minute, and the connection ends unless "Disconnect Automatically"
// is off.
#include <QSettings>

#include "MainApp.h"
#include "Signalling/LinkClock.h"
#include "UI/DeviceList/ServerIdentity.h"
#include "UI/Tray/SystemTrayManager.h"
#include "UI/UIController.h"
#include "UI/UIControllerLog.h"
#include "Utils/Logger.h"

namespace {

constexpr qint64 kHealthFailureNoticeSpacingMs = 60 * 1000;

using UIControllerLog::infoWithoutSource;

}  // namespace

void UIController::onConnectionStateChanged(const QString& deviceId, bool isConnected) {
    Logger::debug(QStringLiteral("UIController::onConnectionStateChanged - deviceId: %1, isConnected: %2")
                      .arg(deviceId)
                      .arg(isConnected ? 1 : 0),
                  QString(), 0);
    if (isConnected || !mainApp || mainApp->getOperationMode() != QLatin1String("client") ||
        connectedServerId.isEmpty() || normalizedServerId(connectedServerId) != normalizedServerId(deviceId))
        return;
    const bool autoDisconnect = QSettings().value(kAutoDisconnectKey, true).toBool();
    const qint64 now = mainApp->getLadderClock().nowMs();
    if (!lastHealthFailureNoticeMs || now - *lastHealthFailureNoticeMs >= kHealthFailureNoticeSpacingMs) {
        const QString name = currentServer.name.isEmpty() ? deviceId : currentServer.name;
        const QString message =
            (autoDisconnect ? tr("The connection to %1 was lost. Quillmere disconnected automatically.")
                            : tr("The connection to %1 appears to be lost."))
                .arg(name);
        // Kept connected, the window would go on saying so: without a tray it tells the person itself.
        if (!showTrayNotice(tr("VPN Connection Lost"), message) && !autoDisconnect) showConnectionNotice(message);
        lastHealthFailureNoticeMs = now;
    }
    if (!autoDisconnect) {
        infoWithoutSource(QStringLiteral("UIController: health failure detected but auto-disconnect is disabled"));
        return;
    }
    infoWithoutSource(QStringLiteral("UIController: auto-disconnecting from %1 due to health failure").arg(deviceId));
    if (ClientConnectionManager* manager = connectionManager())
        manager->disconnectAutomatically(connectedServerId, QString::fromLatin1(kHealthDisconnectReason));
}
