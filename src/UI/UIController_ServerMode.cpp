// Server mode outside the overview itself: its pages, the statistics that run while this device serves, the
// "Device Active" notices, filling a client's page and the confirmed removal of a device.
#include <QSettings>
#include <QStackedWidget>

#include "Analytics/QuillmereAnalyticsManager.h"
#include "Connection/RuntimeStatsManager.h"
#include "MainApp.h"
#include "Signalling/ContactHandler.h"
#include "Signalling/WebSocketManager.h"
#include "UI/DeviceList/DeviceListScreen.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/MainAppServerTunnelView.h"
#include "UI/Overlays/InApp.h"
#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/ServerOverview/ClientDetailsScreen.h"
#include "UI/ServerOverview/DeviceActiveNotices.h"
#include "UI/ServerOverview/ServerOverviewScreen.h"
#include "UI/ServerOverview/TrustedDevicesScreen.h"
#include "UI/Tray/SystemTrayManager.h"
#include "UI/UIController.h"
#include "UI/UIControllerLog.h"
#include "Utils/Logger.h"

namespace {

using UIControllerLog::infoWithoutSource;

}  // namespace

// Builds the server's pages and the statistics manager, then keeps both in step with the device's
// mode. Whether runtimeStatsManager is running is the shared state: followServerMode takes it as
// the sign that the device was serving. This setup has to come first, since showing a page or
// following the mode uses these pointers without a null check. Reports on clients turn into tray
// notices, and the latest figures help to fill a client's page. A removal goes through a prompt
// and leaves as a request to the service.
void UIController::setupServerScreens() {
    if (mainApp) serverTunnelView = std::make_unique<MainAppServerTunnelView>(*mainApp);
    // The pages get a raw pointer to the tunnel view, while serverTunnelView keeps the ownership;
    // without mainApp no view is made here.
    serverOverviewScreen = new ServerOverviewScreen(serverTunnelView.get());
    mainStack->addWidget(serverOverviewScreen);
    clientDetailsScreen = new ClientDetailsScreen();
    clientDetailsScreen->setTunnelView(serverTunnelView.get());
    mainStack->addWidget(clientDetailsScreen);
    trustedDevicesScreen = new TrustedDevicesScreen();
    mainStack->addWidget(trustedDevicesScreen);
    // The page to return to is read when Back is pressed, not now, so it is the one
    // onEditTrustedDevicesRequested stored last.
    connect(trustedDevicesScreen, &TrustedDevicesScreen::backRequested, this,
            [this] { returnTo(pageBeforeTrustedDevices); });
    runtimeStatsManager = new RuntimeStatsManager(mainApp ? mainApp->getRuntimeStatsSource() : nullptr, this);
    runtimeStatsManager->setHealthAnalytics(&Quillmere::Analytics::QuillmereAnalyticsManager::instance());
}

// The peers are handed over and the statistics started before the page is selected. Without a
// contact handler setPeers is not called, and the overview keeps the peers it had.
void UIController::showServerOverviewPage() {
    if (mainApp) {
        infoWithoutSource(QStringLiteral("UIController: Updating server overview with current peers"));
        if (const ContactHandler* contacts = mainApp->getContactHandler()) {
            const auto& peers = contacts->cachedPeers();
            infoWithoutSource(QStringLiteral("UIController: Found %1 peers to display").arg(peers.size()));
            serverOverviewScreen->setPeers(peers);
        }
    }
    // The sign-in screen stopped them; a server that comes back to its overview sees live figures again.
    if (!runtimeStatsManager->isRunning()) {
        infoWithoutSource(QStringLiteral("UIController: Starting runtime stats manager"));
        startServerStatistics();
    }
    infoWithoutSource(QStringLiteral("UIController: Setting server overview as current widget"));
    selectPage(serverOverviewScreen);
}

void UIController::startServerStatistics() {
    // A repeated call does nothing. followServerMode counts on this, as it calls here on each pass
    // in server mode, whether or not the statistics already run.
    if (runtimeStatsManager->isRunning()) return;
    runtimeStatsManager->startPeriodicUpdates();
    infoWithoutSource(
        QStringLiteral("UIController: RuntimeStatsManager started with %1ms update interval and %2s health check "
                       "timeout")
            .arg(kStatsUpdateIntervalMs)
            .arg(kStatsHealthCheckTimeoutSeconds));
}

void UIController::onEditTrustedDevicesRequested() {
    trackScreenNavigation(QStringLiteral("TrustedDevicesScreen"));
    // Asked for again while it is already open, the page must not be stored as its own
    // predecessor, or Back would lead to the same page.
    if (mainStack && mainStack->currentWidget() != trustedDevicesScreen)
        pageBeforeTrustedDevices = mainStack->currentWidget();
    selectPage(trustedDevicesScreen);
    trustedDevicesScreen->applyTheme();
}

// A device that starts serving from its home shows its overview; one that stops leaves the server's pages.
void UIController::followServerMode() {
    // mainApp must be set by the time this is called; only mainStack is allowed to be null.
    const bool server = mainApp->getOperationMode() == QLatin1String("server");
    QWidget* current = mainStack ? mainStack->currentWidget() : nullptr;
    if (!server) {
        // Stopped statistics mean there is no serving to end, so the current page stays, even if
        // it is one of the server's.
        if (!runtimeStatsManager->isRunning()) return;
        runtimeStatsManager->stopPeriodicUpdates();
        // Only the server's own pages are left; someone on the settings, for example, stays there
        // while the statistics stop.
        if (current == serverOverviewScreen || current == clientDetailsScreen || current == trustedDevicesScreen)
            showDeviceList();
        return;
    }
    // From the client's home it moves to the server's; elsewhere (the settings, say) the user stays.
    if (current && current == deviceListScreen) showServerOverviewScreen();
    // Needed also when the user stays on another page, so that the statistics run without the
    // overview being opened.
    startServerStatistics();
}

void UIController::forwardGeolocation(const QString& deviceId, double latitude, double longitude) {
    // The own ID goes in ahead of the position, so the overview already has it when the
    // coordinates arrive. Without a link it keeps the ID it had.
    if (WebSocketManager* link = mainApp ? mainApp->getWebSocketManager() : nullptr)
        serverOverviewScreen->setOwnDeviceId(link->deviceUuid());
    serverOverviewScreen->onOwnGeolocationUpdated(deviceId, latitude, longitude);
}

// The server's own totals on the connection page, while it is shown on a server.
void UIController::onServerStatsUpdated(const ServerStats& stats) {
    if (!mainStack || !serverDetailsScreen || !serverDetailsScreen->isVisible()) return;
    // Only a known mode other than server stops the figures; without mainApp they go through,
    // unlike in onClientStatsUpdated.
    if (mainApp && mainApp->getOperationMode() != QLatin1String("server")) return;
    serverDetailsScreen->setTransferRates(stats.rxRate, stats.txRate);
}

void UIController::onClientStatsUpdated(const QString& deviceId, const ConnectionStats& stats) {
    if (!mainApp || mainApp->getOperationMode() != QLatin1String("server")) return;
    // The setting is stored per device, with the ID filled into the key, and is off until someone
    // turns it on.
    const bool wanted = QSettings().value(QString(ClientDetailsScreen::kNotificationKey).arg(deviceId), false).toBool();
    // The choice is passed in and does not end the method early, so deviceActiveNotices is told of
    // the connection state even for devices without notices.
    const auto outcome = deviceActiveNotices.report(deviceId, stats.isConnected, QDateTime::currentDateTime(), wanted);
    if (outcome == DeviceActiveNotices::Outcome::Nothing) return;
    if (!systemTrayManager) {
        Logger::warning(QStringLiteral("UIController: SystemTrayManager not available for notifications"), QString(),
                        0);
        return;
    }
    // This test follows the tray check, so a missing tray is logged for every outcome but Nothing,
    // not just for Announce.
    if (outcome != DeviceActiveNotices::Outcome::Announce) return;
    const QString name = stats.name.isEmpty() ? deviceId : stats.name;
    infoWithoutSource(
        QStringLiteral("UIController: Sending notification for device '%1' (ID: %2)").arg(name, deviceId));
    showTrayNotice(tr("Device Active"), tr("Device '%1' has become active").arg(name));
}

// Fills the client's page but does not select it.
void UIController::showClientDetailsFor(const QString& deviceId) {
    trackScreenNavigation(QStringLiteral("ClientDetailsScreen"));
    ClientDetailsScreen* target = serverOverviewScreen->clientDetailsScreen();
    const ConnectionStats stats = runtimeStatsManager->getClientStats(deviceId);
    // A stand-by record made from the statistics, used as it is when the account's list does not
    // hold the device; a match below replaces it whole, name and key included.
    PeerInfo peer;
    peer.deviceId = deviceId;
    peer.name = stats.name;
    peer.publicKey = stats.publicKey;
    peer.endpoint = stats.peerEndpoint;
    // The account's record knows the device even before its first statistics.
    if (ContactHandler* contacts = mainApp ? mainApp->getContactHandler() : nullptr)
        for (const PeerInfo& known : contacts->cachedPeers())
            if (known.deviceId == deviceId) peer = known;
    // The endpoint from the statistics wins. If it is empty, the record's endpoint is shown, or
    // stats.peerEndpoint for a device that is not in the list.
    target->setClientInfo(peer, stats.endpoint.isEmpty() ? peer.endpoint : stats.endpoint);
}

void UIController::onRemovePeerRequested(const QString& deviceId, const QString& deviceName) {
    // The name is for display and the log only; the removal itself goes by deviceId.
    const QString name = deviceName.isEmpty() ? deviceId : deviceName;
    infoWithoutSource(QStringLiteral("UIController: onRemovePeerRequested called for deviceId: %1 (display name: %2)")
                          .arg(deviceId, name));
    // The page may be destroyed while the prompt is open, so the callback holds a pointer that
    // then turns null.
    QPointer<QWidget> host = mainStack ? mainStack->currentWidget() : nullptr;
    infoWithoutSource(QStringLiteral("UIController: Showing remove confirmation on the current screen"));
    InApp::showPrompt(host, tr("Remove Device"),
                      tr("Are you sure you want to remove device '%1'?\n\nThis will disconnect the device and remove "
                         "it from your server.")
                          .arg(name),
                      tr("Remove Device"), true, [this, deviceId, host] { confirmRemovePeer(deviceId, host); });
}

// The device goes once the service confirms: its answer removes the tunnel peer and brings the new peer list. A
// request that could not be sent removes nothing and says so.
void UIController::confirmRemovePeer(const QString& deviceId, QPointer<QWidget> host) {
    infoWithoutSource(QStringLiteral("UIController: User confirmed deletion of peer %1").arg(deviceId));
    ContactHandler* contacts = mainApp ? mainApp->getContactHandler() : nullptr;
    // A missing contact handler and a request that was not sent end the same way, in the error
    // below. Success means only that the request went out, so no local list is changed here.
    if (contacts && contacts->sendRemovePeerRequest(deviceId)) {
        infoWithoutSource(QStringLiteral("UIController: Removal of peer %1 requested from the service").arg(deviceId));
        return;
    }
    Logger::error(QStringLiteral("UIController: Peer %1 not removed: not connected to the service").arg(deviceId),
                  QString(), 0);
    // If the page has gone since the prompt opened, the failure is only logged.
    if (host) InApp::showNoticeBanner(host, tr("Couldn't remove device: not connected to server."), false, false);
}
