#include <QPushButton>

#include "Connection/RuntimeStatsManager.h"
#include "MainApp.h"
#include "Signalling/ContactHandler.h"
#include "Signalling/RelayRequests.h"
#include "UI/NetworkSharingPanel.h"
#include "UI/RuntimeStatsView.h"
#include "UI/ServerListPanel.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/UIController.h"
#include "Utils/Logger.h"

namespace {

constexpr int kStatsUpdateIntervalMs = 1000;
constexpr int kStatsHealthCheckTimeoutSeconds = 120;
constexpr QSize kServerWindowSize(760, 560);

}  // namespace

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
    connect(networkSharing, &NetworkSharingPanel::winNatRecheckRequested, mainApp,
            &MainApp::requestWinNatInstallFromSettings);
    connect(mainApp, &MainApp::winNatStatusChanged, networkSharing, &NetworkSharingPanel::refresh);
    connect(mainApp, &MainApp::winNatInstallStateChanged, networkSharing, &NetworkSharingPanel::refresh);

    runtimeStatsManager = new RuntimeStatsManager(mainApp->getRuntimeStatsSource(), this);
    runtimeStatsManager->setHealthCheckTimeout(kStatsHealthCheckTimeoutSeconds);
    runtimeStatsManager->setUpdateInterval(kStatsUpdateIntervalMs);
    connect(runtimeStatsManager, &RuntimeStatsManager::statsUpdated, statsView, &RuntimeStatsView::showStats);
    // A client reached through the relay counts as relayed, whatever the relay's address looks like.
    if (RelayRequests* relay = mainApp->getRelayRequests())
        connect(relay, &RelayRequests::clientRelayEstablished, runtimeStatsManager,
                &RuntimeStatsManager::markDeviceRelayConnected);
    connect(mainApp, &MainApp::operationModeChanged, this, &UIController::followServerMode);
    followServerMode();
}

void UIController::followServerMode() {
    const bool server = mainApp->getOperationMode() == QLatin1String("server");
    statsView->setVisible(server);
    if (server == runtimeStatsManager->isRunning()) return;
    if (!server) {
        runtimeStatsManager->stopPeriodicUpdates();
        return;
    }
    // Eight columns of traffic do not fit the narrow window of a client.
    containerWidget->resize(containerWidget->size().expandedTo(kServerWindowSize));
    runtimeStatsManager->startPeriodicUpdates();
    Logger::info(QStringLiteral("UIController: RuntimeStatsManager started with %1ms update interval and %2s health "
                                "check timeout")
                     .arg(kStatsUpdateIntervalMs)
                     .arg(kStatsHealthCheckTimeoutSeconds),
                 QString(), 0);
}
