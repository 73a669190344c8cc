// The client's connection glue: the device list's and the connection page's requests to the connection
// manager, and the manager's phases, results and losses back to the device list and the connection views.
#include <QCoreApplication>
#include <QDateTime>
#include <QSettings>
#include <QTimer>

#include "ISession.h"
#include "MainApp.h"
#include "Signalling/ContactHandler.h"
#include "UI/DeviceList/DeviceListScreen.h"
#include "UI/DeviceList/ServerIdentity.h"
#include "UI/Overlays/InApp.h"
#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/Tray/SystemTrayManager.h"
#include "UI/UIController.h"
#include "UI/UIControllerLog.h"
#include "Utils/Logger.h"

namespace {

constexpr qint64 kAutoReconnectSpacingMs = 120 * 1000;
constexpr int kForcedFailureDelayMs = 600;
// The tunnel's addresses may not be configured yet when the attempt reports success.
constexpr int kSecondAddressRefreshMs = 2000;
// Lets the device list repaint before it shows the server as no longer connected.
constexpr int kRefreshAfterDisconnectMs = 100;
const QString kDisconnectedByUser = QStringLiteral("Disconnected by user");

using UIControllerLog::infoWithoutSource;

QString useRefusalText(MainApp::ConnectRefusal refusal) {
    switch (refusal) {
        case MainApp::ConnectRefusal::ServerMode:
            return QCoreApplication::translate(
                "UIController", "Cannot connect to servers while in server mode. Please switch to client mode first.");
        case MainApp::ConnectRefusal::NotListed:
            return QCoreApplication::translate("UIController", "This server is no longer in your list of servers.");
        case MainApp::ConnectRefusal::ServiceLinkDown:
        case MainApp::ConnectRefusal::None:
            break;
    }
    return QCoreApplication::translate(
        "UIController",
        "Quillmere is not connected to its service, so the server cannot be asked. Please try again once "
        "the connection is back.");
}

}  // namespace

// A session being signed out counts as none: what the sign-out ends is no failure and no loss to tell of.
bool UIController::signedIn() const {
    return mainApp && !mainApp->isLoggingOut() && mainApp->getSession() && mainApp->getSession()->isLoggedIn();
}

ClientConnectionManager* UIController::connectionManager() const {
    return mainApp ? mainApp->getClientConnectionManager() : nullptr;
}

QWidget* UIController::showConnectionNotice(const QString& message, bool info) {
    if (!mainStack || !mainStack->currentWidget()) return nullptr;
    return InApp::showNoticeBanner(mainStack->currentWidget(), message, info, false);
}

void UIController::onTunnelStatusChanged(const QString&) {
    if (deviceListScreen) deviceListScreen->refreshServerList();
}

// A refusal is the only answer the person would otherwise never see: the row just stops waiting.
void UIController::onConnectionRequestResult(const QString& serverId, bool accepted, const QString& message) {
    if (deviceListScreen) deviceListScreen->markUseRequestCompleted(serverId, accepted);
    if (!accepted) showConnectionNotice(tr("The server did not accept the connection: %1").arg(message));
}

void UIController::onConnectToServer(Server server) {
    const QString id = normalizedServerId(server);
    infoWithoutSource(QStringLiteral("UIController: Starting connection to server %1").arg(id));
    resetConnectionTracking();
    delete failureNotice;
    currentServer = server;
    for (ServerDetailsScreen* view : allConnectionViews()) view->setServer(server);
    if (deviceListScreen) deviceListScreen->setConnectionUIState(DeviceListScreen::Connecting, id);
    QSettings settings;
    if (settings.value(QStringLiteral("debug_force_connection_failure"), false).toBool()) {
        settings.remove(QStringLiteral("debug_force_connection_failure"));
        infoWithoutSource(
            QStringLiteral("UIController: Debug force-failure active — injecting failure for this attempt"));
        QTimer::singleShot(kForcedFailureDelayMs, this, [this, id] {
            onConnectionCompleted(id, false, tr("Debug: forced connection failure"), ConnectionPhase::Idle);
        });
        return;
    }
    QTimer::singleShot(0, this, [this, server] {
        if (!signedIn()) return;
        if (ClientConnectionManager* manager = connectionManager())
            manager->connectToServer(server);
        else
            Logger::error(QStringLiteral("UIController: ClientConnectionManager not available"), QString(), 0);
    });
}

// A server that has not taken this device yet is asked to; the application core connects once it agrees.
// A request that cannot be sent gets no answer either: the row is given back at once and the person told why.
void UIController::onUseServer(Server server) {
    const QString id = normalizedServerId(server);
    MainApp::ConnectRefusal refusal = MainApp::ConnectRefusal::ServiceLinkDown;
    if (!mainApp || !mainApp->getContactHandler()) {
        Logger::error(QStringLiteral("UIController: Failed to access WebSocketManager"), QString(), 0);
    } else {
        if (deviceListScreen) deviceListScreen->markUseRequestPending(id);
        refusal = mainApp->connectToServer(id);
    }
    if (refusal == MainApp::ConnectRefusal::None) return;
    if (deviceListScreen) deviceListScreen->markUseRequestCompleted(id, false);
    showConnectionNotice(useRefusalText(refusal));
}

void UIController::onDisconnectFromServer(Server server) {
    infoWithoutSource(QStringLiteral("UIController: Disconnecting from server %1 via server list").arg(server.name));
    currentServer = server;
    rateSampler.reset();
    connectionTimer->stop();
    stopUdpHealthChecks();
    const QString id = normalizedServerId(server);
    if (deviceListScreen) deviceListScreen->setConnectionUIState(DeviceListScreen::Idle, id);
    setServerConnected(id, false);
    QTimer::singleShot(0, this, [this, id, name = server.name] {
        if (ClientConnectionManager* manager = connectionManager()) {
            manager->disconnectFromServer(id);
            infoWithoutSource(QStringLiteral("UIController: Disconnecting from server %1").arg(name));
        }
        if (deviceListScreen) deviceListScreen->refreshServerList();
    });
}

void UIController::onDisconnectRequested() {
    infoWithoutSource(QStringLiteral("UIController: Disconnect requested for server %1").arg(currentServer.name));
    showDeviceList();
    // The list is painted before the disconnect work holds the event loop.
    QCoreApplication::processEvents();
    setServerConnected(normalizedServerId(currentServer), false);
    QTimer::singleShot(0, this, [this] {
        connectionTimer->stop();
        stopUdpHealthChecks();
        if (ClientConnectionManager* manager = connectionManager()) {
            manager->disconnectFromServer(normalizedServerId(currentServer));
            infoWithoutSource(QStringLiteral("UIController: Disconnecting from server %1").arg(currentServer.name));
        }
        QTimer::singleShot(kRefreshAfterDisconnectMs, this, [this] {
            if (deviceListScreen) deviceListScreen->refreshServerList();
        });
    });
}

void UIController::onCancelConnectionRequested() {
    connectionTimer->stop();
    infoWithoutSource(QStringLiteral("UIController: Connection attempt cancelled by user"));
    const QString id = normalizedServerId(currentServer);
    if (ClientConnectionManager* manager = connectionManager()) manager->cancelConnection(id);
    setServerConnected(id, false);
    showDeviceList();
}

void UIController::onDismissConnectionRequested() {
    connectionTimer->stop();
    infoWithoutSource(QStringLiteral("UIController: Connection failure dismissed by user"));
    showDeviceList();
}

// Straight to the manager: the forced-failure switch and the device list's state belong to a new Connect.
void UIController::onRetryConnectionRequested() {
    if (!signedIn()) return;
    connectionTimer->stop();
    delete failureNotice;
    infoWithoutSource(QStringLiteral("UIController: Retrying connection to server"));
    if (ClientConnectionManager* manager = connectionManager())
        manager->connectToServer(currentServer);
    else
        Logger::error(QStringLiteral("UIController: ClientConnectionManager not available for retry"), QString(), 0);
    startConnectionClock();
    connectionTimer->start();
    if (serverDetailsScreen)
        serverDetailsScreen->setStatus(ServerDetailsScreen::Connecting, tr("Retrying connection..."));
}

// The card's connection on the page with its action buttons; Back returns to the device list.
void UIController::onShowConnectionDetails(Server) {
    if (!serverDetailsScreen) return;
    if (ServerDetailsScreen* card = embeddedConnectionView()) serverDetailsScreen->takeUpConnectionOf(*card);
    trackScreenNavigation(QStringLiteral("ServerDetailsScreen"));
    selectPage(serverDetailsScreen);
    refreshContainerLayout();
    positionMainContainer();
}

void UIController::onServerListUpdated(std::vector<Server> list) {
    servers = std::move(list);
    if (deviceListScreen) deviceListScreen->updateServerList(servers);
}

void UIController::onConnectionPhaseChanged(const QString& serverId, ClientConnectionManager::ConnectionPhase phase,
                                            const QString& message) {
    QString text = message;
    switch (phase) {
        case ConnectionPhase::LocalNetwork:
            text = tr("Detecting local network...");
            break;
        case ConnectionPhase::DirectIP:
            text = tr("Trying direct connection…");
            break;
        case ConnectionPhase::NATTraversal:
            text = tr("Attempting NAT traversal...");
            break;
        case ConnectionPhase::ProxyFallback:
            text = tr("Using relay…");
            break;
        default:
            break;
    }
    // An attempt the application core started itself (after a server took this device) shows too.
    if (deviceListScreen && deviceListScreen->connectionState() == DeviceListScreen::Idle)
        deviceListScreen->setConnectionUIState(DeviceListScreen::Connecting, normalizedServerId(serverId));
    showAttemptServer(serverId);
    for (ServerDetailsScreen* view : connectionViews()) view->setStatus(ServerDetailsScreen::Connecting, text);
    connectedServerId = serverId;
}

void UIController::onConnectionProgress(const QString&, int progressPercent, const QString& message) {
    const QString text = QStringLiteral("%1 (%2%)").arg(message).arg(progressPercent);
    for (ServerDetailsScreen* view : connectionViews()) view->setStatus(ServerDetailsScreen::Connecting, text);
}

void UIController::onConnectionCompleted(const QString& serverId, bool success, const QString& message,
                                         ClientConnectionManager::ConnectionPhase phase) {
    const bool ignored = !mainApp || !signedIn();
    if (success && ignored) {
        infoWithoutSource(
            QStringLiteral("UIController: Ignoring connection success for %1 after logout").arg(serverId));
        return;
    }
    // A server that stopped answering was disconnected from: nothing failed, and nothing is reported.
    if (!success && message == QLatin1String(kHealthDisconnectReason)) return endAutomaticDisconnect(serverId);
    const bool byUser = message == kDisconnectedByUser;
    // An attempt that a switch to server mode cancelled was ended on purpose as well.
    const bool endedOnPurpose = byUser || (!success && modeChangeInProgress);
    if (success) {
        delete failureNotice;
        // The hidden page too: a failure it still showed would stop the refresh at its first tick.
        for (ServerDetailsScreen* view : allConnectionViews()) view->setConnectionMethod(static_cast<int>(phase));
        refreshTunnelAddresses();
        QTimer::singleShot(kSecondAddressRefreshMs, this, &UIController::refreshTunnelAddresses);
        startConnectionClock();
        if (!connectionTimer->isActive()) {
            connectionTimer->start();
            Logger::debug(QStringLiteral("UIController: Started connection timer for stats updates"), QString(), 0);
        }
        startUdpHealthChecks();
    } else {
        connectionTimer->stop();
        stopUdpHealthChecks();
        const QString text = tr("Failed: %1").arg(message);
        for (ServerDetailsScreen* view : connectionViews()) view->setStatus(ServerDetailsScreen::Failed, text);
        for (ServerDetailsScreen* view : connectionViews()) view->setIssueReportSent(false);
        ++failureReportGeneration;
        if (!endedOnPurpose && !serverId.isEmpty() && !ignored) startAutomaticFailureReport(serverId, message);
        if (!endedOnPurpose && !ignored)
            failureNotice = showConnectionNotice(
                message.isEmpty()
                    ? tr("Could not establish connection. Please try again or select another server.")
                    : tr("Connection failed: %1\n\nPlease ensure the server is online and try again.").arg(message));
    }
    setServerConnected(serverId, success);
    const QString id = normalizedServerId(serverId);
    if (deviceListScreen && deviceListScreen->connectionState() != DeviceListScreen::Idle) {
        if (success) {
            deviceListScreen->setConnectionUIState(DeviceListScreen::Connected, id);
        } else if (ignored || endedOnPurpose) {
            // Ended as asked (or by a sign-out): the list goes back as a disconnect leaves it, unless it already
            // shows another server's attempt.
            if (ignored || deviceListScreen->selectedServer() == id)
                deviceListScreen->setConnectionUIState(DeviceListScreen::Idle, id);
        } else {
            deviceListScreen->setConnectionUIState(DeviceListScreen::Failed, id);
            deviceListScreen->showServerList();
        }
    }
    if (deviceListScreen) deviceListScreen->refreshServerList();
}

// The automatic disconnect after the server stopped answering its health checks: the connection ended, it did not
// fail. The list goes back to idle and the stand-alone page gives way to it.
void UIController::endAutomaticDisconnect(const QString& serverId) {
    const QString id = normalizedServerId(serverId);
    infoWithoutSource(QStringLiteral("UIController: Disconnected from %1: it stopped answering").arg(id));
    connectionTimer->stop();
    stopUdpHealthChecks();
    ++failureReportGeneration;
    setServerConnected(serverId, false);
    if (deviceListScreen) {
        if (deviceListScreen->connectionState() != DeviceListScreen::Idle)
            deviceListScreen->setConnectionUIState(DeviceListScreen::Idle, id);
        deviceListScreen->refreshServerList();
    }
    if (serverDetailsScreen && serverDetailsScreen->isVisible()) showDeviceList();
}

void UIController::onConnectionLost(const QString& serverId, const Server& server, const QString& reason,
                                    ClientConnectionManager::LossCause cause) {
    // The person switched this device to server mode: the connection ended as asked, nothing was lost.
    const bool switched = cause == ClientConnectionManager::LossCause::ModeSwitch;
    if (switched)
        infoWithoutSource(QStringLiteral("UIController: Connection to %1 ended (%2)").arg(serverId, reason));
    else
        Logger::warning(QStringLiteral("UIController: Connection to %1 lost (%2)").arg(serverId, reason), QString(), 0);
    stopConnectionMonitoring();
    resetConnectionTracking();
    setServerConnected(serverId, false);
    if (deviceListScreen) {
        deviceListScreen->setConnectionUIState(DeviceListScreen::Idle, normalizedServerId(serverId));
        deviceListScreen->refreshServerList();
    }
    if (serverDetailsScreen && serverDetailsScreen->isVisible()) showDeviceList();
    if (switched) return;
    const QString name = server.name.isEmpty() ? serverId : server.name;
    if (cause == ClientConnectionManager::LossCause::DroppedByServer) {
        // The server's own decision: asking it again would only be refused, or grant what its owner took away.
        infoWithoutSource(
            QStringLiteral("UIController: Not reconnecting to %1 by itself (the server dropped this device)")
                .arg(serverId));
        const QString message =
            tr("The connection to %1 ended because the server no longer has this device as its client.").arg(name);
        showTrayNotice(tr("VPN Connection Ended"), message);
        if (signedIn()) showConnectionNotice(message);
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const bool recent = lastAutoReconnectMs > 0 && now - lastAutoReconnectMs < kAutoReconnectSpacingMs;
    // A switch of mode ends the connection on purpose, while the mode still reads "client".
    const bool eligible = signedIn() && !modeChangeInProgress &&
                          mainApp->getOperationMode() == QLatin1String("client") && mainApp->isHelperConnected();
    const bool reconnect = eligible && !recent;
    QString message;
    if (cause == ClientConnectionManager::LossCause::ServerUnresponsive)
        message = reconnect ? tr("The connection to %1 was lost because the server stopped responding. Reconnecting.")
                            : tr("The connection to %1 was lost because the server stopped responding. Connect again "
                                 "to resume.");
    else
        message = reconnect ? tr("The connection to %1 was lost because its tunnel stopped unexpectedly. Reconnecting.")
                            : tr("The connection to %1 was lost because its tunnel stopped unexpectedly. Connect "
                                 "again to resume.");
    message = message.arg(name);
    showTrayNotice(tr("VPN Connection Lost"), message);
    if (reconnect) {
        Server fresh = server;
        for (const Server& listed : servers)
            if (normalizedServerId(listed) == normalizedServerId(serverId)) fresh = listed;
        infoWithoutSource(
            QStringLiteral("UIController: Reconnecting to %1 after the connection was lost").arg(serverId));
        lastAutoReconnectMs = now;
        onConnectToServer(fresh);
        return;
    }
    infoWithoutSource(
        QStringLiteral("UIController: Not reconnecting to %1 by itself (%2)")
            .arg(serverId, eligible ? QStringLiteral("it did so less than two minutes ago")
                                    : QStringLiteral("not logged in, not a client, or the helper is not connected")));
    if (signedIn()) showConnectionNotice(message);
}

void UIController::setServerConnected(const QString& serverId, bool connected) {
    const QString id = normalizedServerId(serverId);
    bool changed = false;
    for (Server& listed : servers) {
        if (normalizedServerId(listed) != id) continue;
        changed = listed.isConnected != connected;
        listed.isConnected = connected;
        break;
    }
    if (normalizedServerId(currentServer) == id) currentServer.isConnected = connected;
    if (!changed || !deviceListScreen) return;
    deviceListScreen->updateServerList(servers);
    if (!connected) deviceListScreen->setConnectionUIState(DeviceListScreen::Idle, id);
}
