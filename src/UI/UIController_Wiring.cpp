#include <QPushButton>

#include "Connection/RuntimeStatsManager.h"
#include "MainApp.h"
#include "Signalling/ContactHandler.h"
#include "Signalling/RelayRequests.h"
#include "Signalling/WebSocketManager.h"
#include "UI/ServerListPanel.h"
#include "UI/ServerOverview/ClientDetailsScreen.h"
#include "UI/ServerOverview/ServerOverviewScreen.h"
#include "UI/ServerOverview/TrustedDevicesScreen.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/UIController.h"

// Every connection between the screens, the managers and the controller, one group per screen; made once,
// never removed: the screens live as long as the controller.
void UIController::setupConnections() {
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, &UIController::applyTheme);
    wireOnboarding();
    wireDeviceList();
    wireServerOverview();
}

void UIController::wireOnboarding() {
    if (!mainApp) return;
    connect(signInButton, &QPushButton::clicked, this, &UIController::onLoginRequested);
    connect(mainApp, &MainApp::operationModeChangeStarted, this, &UIController::onOperationModeChangeStarted);
    connect(mainApp, &MainApp::operationModeChanged, this, &UIController::onOperationModeChanged);
    connect(mainApp, &MainApp::loginStatusChanged, this, &UIController::refreshStatusPage);
    connect(mainApp, &MainApp::helperConnectionStatusChanged, this, [this](const QString& status) {
        helperStatus = status;
        refreshStatusPage();
    });
}

void UIController::wireDeviceList() {
    connect(signOutButton, &QPushButton::clicked, this, &UIController::onLogoutRequested);
    if (!mainApp) return;
    serverPanel->setMode(mainApp->getOperationMode());
    connect(serverPanel, &ServerListPanel::modeSelected, mainApp, &MainApp::setOperationMode);
    connect(serverPanel, &ServerListPanel::connectRequested, mainApp, &MainApp::connectToServer);
    connect(serverPanel, &ServerListPanel::disconnectRequested, mainApp, &MainApp::disconnectFromServer);
    connect(mainApp, &MainApp::operationModeChanged, serverPanel, &ServerListPanel::setMode);
    connect(mainApp, &MainApp::tunnelStatusChanged, this, &UIController::onTunnelStatusChanged);
    connect(mainApp->getClientHealthChecks(), &ClientHealthChecks::latencyMeasured, this,
            &UIController::onLatencyMeasured);
    connect(mainApp->getClientHealthChecks(), &ClientHealthChecks::stopped, this, &UIController::onHealthChecksStopped);
    if (ContactHandler* contacts = mainApp->getContactHandler()) {
        connect(contacts, &ContactHandler::serversUpdated, serverPanel, &ServerListPanel::setServers);
        connect(contacts, &ContactHandler::peersUpdated, serverPanel, &ServerListPanel::setPeers);
        connect(contacts, &ContactHandler::vpnConnectionRequestResult, this, &UIController::onConnectionRequestResult);
        connect(serverPanel, &ServerListPanel::removeClientRequested, contacts, &ContactHandler::sendRemovePeerRequest);
    }
}

void UIController::wireServerOverview() {
    if (!mainApp) return;
    runtimeStatsManager->setHealthCheckTimeout(kStatsHealthCheckTimeoutSeconds);
    runtimeStatsManager->setUpdateInterval(kStatsUpdateIntervalMs);
    for (ClientDetailsScreen* details : {serverOverviewScreen->clientDetailsScreen(), clientDetailsScreen}) {
        details->setRuntimeStatsManager(runtimeStatsManager);
        connect(details, &ClientDetailsScreen::removePeerRequested, this, &UIController::onRemovePeerRequested);
    }
    serverOverviewScreen->setRuntimeStatsManager(runtimeStatsManager);
    serverOverviewScreen->setServerRunning(mainApp->isTunnelActive());
    connect(mainApp, &MainApp::tunnelStatusChanged, serverOverviewScreen, [this](const QString& status) {
        serverOverviewScreen->setServerRunning(status == QLatin1String("Active"));
    });
    connect(serverOverviewScreen, &ServerOverviewScreen::showClientDetails, this, &UIController::showClientDetailsFor);
    connect(clientDetailsScreen, &ClientDetailsScreen::backRequested, this, &UIController::showServerOverviewScreen);
    connect(trustedDevicesScreen, &TrustedDevicesScreen::removePeerRequested, this,
            &UIController::onRemovePeerRequested);
    connect(runtimeStatsManager, &RuntimeStatsManager::clientStatsUpdated, this, &UIController::onClientStatsUpdated);
    // A client reached through the relay counts as relayed, whatever the relay's address looks like.
    if (RelayRequests* relay = mainApp->getRelayRequests())
        connect(relay, &RelayRequests::clientRelayEstablished, runtimeStatsManager,
                &RuntimeStatsManager::markDeviceRelayConnected);
    if (ContactHandler* contacts = mainApp->getContactHandler()) {
        connect(contacts, &ContactHandler::peersUpdated, serverOverviewScreen, &ServerOverviewScreen::setPeers);
        connect(contacts, &ContactHandler::peersUpdated, trustedDevicesScreen, &TrustedDevicesScreen::setPeers);
        connect(contacts, &ContactHandler::clientGeolocationUpdated, this, &UIController::forwardGeolocation);
        trustedDevicesScreen->setPeers(contacts->cachedPeers());
        if (const auto own = contacts->lastGeolocation())
            forwardGeolocation(
                mainApp->getWebSocketManager() ? mainApp->getWebSocketManager()->deviceUuid() : QString(), own->first,
                own->second);
    }
    connect(mainApp, &MainApp::operationModeChanged, this, &UIController::followServerMode);
    followServerMode();
}
