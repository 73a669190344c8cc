/*
 * Connects the signals of the screens, the application core and its managers to the controller's
 * slots, and hands the screens the objects they read from. Signals report only later changes, so
 * several groups also pass on the present state right after connecting: the tunnel status, the
 * known peers, this device's place and the mode. The screens must exist before any of this runs,
 * as they are used without null checks. The application core may be absent; each group then
 * connects only what works without it.
 */
#include <QTimer>

#include "Connection/RuntimeStatsManager.h"
#include "ISession.h"
#include "MainApp.h"
#include "Signalling/AuthManager.h"
#include "Signalling/ContactHandler.h"
#include "Signalling/WebSocketManager.h"
#include "UI/DeviceList/DeviceListScreen.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/Onboarding/LoginScreen.h"
#include "UI/Onboarding/ModeSelectionScreen.h"
#include "UI/Onboarding/WelcomeScreen.h"
#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/ServerOverview/ClientDetailsScreen.h"
#include "UI/ServerOverview/ServerOverviewScreen.h"
#include "UI/ServerOverview/TrustedDevicesScreen.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Tray/SystemTrayManager.h"
#include "UI/UIController.h"
#include "Utils/Logger.h"

namespace {

// One update of the statistics each second; the timeout below is given in seconds, not
// milliseconds, so 120 spans about 120 of these updates.
constexpr int kStatsUpdateIntervalMs = 1000;
constexpr int kStatsHealthCheckTimeoutSeconds = 120;
constexpr int kConnectionRefreshIntervalMs = 1000;

}  // namespace

// Every connection between the screens, the managers and the controller, one group per screen; made once,
// never removed: the screens live as long as the controller.
void UIController::setupConnections() {
    // Must run only once: plain connections are not checked for duplicates, so a second call would
    // make each slot run twice for one signal.
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, &UIController::applyTheme);
    wireOnboarding();
    wireDeviceList();
    wireServerOverview();
    wireConnectionCard();
    wireUpdates();
    wireDeviceSettings();
    wireSupportDialogs();
    wireServiceLinkNotice();
}

// The link is made at a sign-in, long after the screens: each new start of it reaches both homes, whose notice
// tells of a link that stays down.
void UIController::wireServiceLinkNotice() {
    if (!mainApp) return;
    connect(mainApp, &MainApp::signallingLinkStarted, this, &UIController::giveHomesTheLink);
    // Covers a link that already exists, since signallingLinkStarted tells only of later starts.
    // Before a sign-in there may be none, and the call then does nothing.
    giveHomesTheLink();
}

// Uses the core without a test: one caller has checked it, and the other is a signal that the core
// itself sends. Each new start hands over the current link again, so the screens do not keep
// working with an earlier one.
void UIController::giveHomesTheLink() {
    WebSocketManager* link = mainApp->getWebSocketManager();
    if (!link) return;
    deviceListScreen->setWebSocketManager(link);
    serverOverviewScreen->setWebSocketManager(link);
}

void UIController::wireOnboarding() {
    connect(welcomeScreen, &WelcomeScreen::continueClicked, this, &UIController::onWelcomeCompleted);
    connect(loginScreen, &LoginScreen::signInRequested, this, &UIController::onLoginRequested);
    connect(loginScreen, &LoginScreen::loginCompleted, this, &UIController::onLoginCompleted);
    connect(loginScreen, &LoginScreen::loginCancelled, this, &UIController::onLoginCancelled);
    connect(modeSelectionScreen, &ModeSelectionScreen::serverModeSelected, this, &UIController::onServerModeSelected);
    connect(modeSelectionScreen, &ModeSelectionScreen::clientModeSelected, this, &UIController::onClientModeSelected);
    connect(modeSelectionScreen, &ModeSelectionScreen::backRequested, this, &UIController::onModeSelectionBack);
    // Placed before the test for the core, so onboarding is measured even when the program runs
    // without one.
    wireOnboardingAnalytics();
    if (!mainApp) return;
    // An expired session or a second start brings the window up; for the former the application core itself puts
    // the sign-in screen on it.
    AuthManager* tokens = mainApp->getSession() ? mainApp->getSession()->tokenHolder() : nullptr;
    // Either side may be missing: there is no token holder without a session, and no tray manager
    // to show the window with.
    if (tokens && systemTrayManager)
        connect(tokens, &AuthManager::tokenExpired, systemTrayManager, &SystemTrayManager::showWindow);
    if (systemTrayManager)
        connect(mainApp, &MainApp::windowRequested, systemTrayManager, &SystemTrayManager::showWindow);
    // This lets a session that returns while the sign-in screen is showing move the user on to the
    // first screen.
    if (ContactHandler* contacts = mainApp->getContactHandler())
        connect(contacts, &ContactHandler::linkEstablished, this, &UIController::onSignallingLinkEstablished);
    // The two signals form a pair: the first sets modeChangeInProgress and the second clears it.
    // With only one of them connected, the controller would miss a change under way or believe
    // that it never ends.
    connect(mainApp, &MainApp::operationModeChangeStarted, this, &UIController::onOperationModeChangeStarted);
    connect(mainApp, &MainApp::operationModeChanged, this, &UIController::onOperationModeChanged);
}

// Without the core not even the buttons of the list are connected, as their actions all lead to it
// or follow from it.
void UIController::wireDeviceList() {
    if (!mainApp) return;
    connect(mainApp, &MainApp::tunnelStatusChanged, this, &UIController::onTunnelStatusChanged);

    connect(deviceListScreen, &DeviceListScreen::connectToServer, this, &UIController::onConnectToServer);
    connect(deviceListScreen, &DeviceListScreen::useServer, this, &UIController::onUseServer);
    connect(deviceListScreen, &DeviceListScreen::disconnectFromServer, this, &UIController::onDisconnectFromServer);
    connect(deviceListScreen, &DeviceListScreen::showConnectionDetails, this, &UIController::onShowConnectionDetails);
    connect(deviceListScreen, &DeviceListScreen::logoutRequested, this, &UIController::onLogoutRequested);
    connect(deviceListScreen, &DeviceListScreen::deviceSettingsRequested, this,
            &UIController::onDeviceSettingsRequested);
    connect(deviceListScreen, &DeviceListScreen::backRequested, this, &UIController::showModeSelection);
    connect(deviceListScreen, &DeviceListScreen::showSetupGuideRequested, this, [this] {
        trackScreenNavigation(QStringLiteral("SetupGuideScreen"));
        if (deviceListScreen) deviceListScreen->showSetupGuide();
    });
    // The screen is the context object, so the connection ends with it and the lambda cannot run
    // on a deleted list. Requests to use a server belong to the mode they were made in and are
    // dropped when it changes.
    connect(mainApp, &MainApp::operationModeChanged, deviceListScreen, [this](const QString& mode) {
        deviceListScreen->setDeviceMode(mode);
        deviceListScreen->clearPendingUseRequests();
    });
    // The manager reports each stage of a connection separately: phase, progress, completion, loss
    // and server health. They all go to the controller, which can then keep the list and the
    // connection page in step.
    if (ClientConnectionManager* manager = mainApp->getClientConnectionManager()) {
        connect(manager, &ClientConnectionManager::connectionPhaseChanged, this,
                &UIController::onConnectionPhaseChanged);
        connect(manager, &ClientConnectionManager::connectionProgress, this, &UIController::onConnectionProgress);
        connect(manager, &ClientConnectionManager::connectionCompleted, this, &UIController::onConnectionCompleted);
        connect(manager, &ClientConnectionManager::connectionLost, this, &UIController::onConnectionLost);
        connect(manager, &ClientConnectionManager::serverHealthChanged, this, &UIController::onConnectionStateChanged);
    }
    if (ContactHandler* contacts = mainApp->getContactHandler()) {
        connect(contacts, &ContactHandler::serversUpdated, this, &UIController::onServerListUpdated);
        connect(contacts, &ContactHandler::clientConfigUpdated, this, [this] {
            // The signal brings no list of its own, so the one the controller already holds is
            // drawn again with the new configuration.
            if (deviceListScreen) deviceListScreen->updateServerList(servers);
        });
        // The service reports other devices' places too; only the one it keeps as this device's own is "You".
        connect(contacts, &ContactHandler::clientGeolocationUpdated, deviceListScreen,
                [this, contacts](const QString& deviceId, double latitude, double longitude, const QString& location) {
                    // The comparison is exact, without tolerance, so it relies on the handler
                    // having stored the same two numbers before it sends the signal. With 10.0 and
                    // 20.0 stored, a report of 10.0 and 20.5 belongs to another device and is
                    // ignored.
                    const auto own = contacts->lastGeolocation();
                    if (own && own->first == latitude && own->second == longitude)
                        deviceListScreen->onClientGeolocationUpdated(deviceId, latitude, longitude, location);
                });
        // A place that arrived before this connection was made would otherwise not show until the
        // next report. The stored pair holds only latitude and longitude, so the device id and the
        // place name are passed empty.
        if (const auto own = contacts->lastGeolocation())
            deviceListScreen->onClientGeolocationUpdated(QString(), own->first, own->second, QString());
        connect(contacts, &ContactHandler::vpnConnectionRequestResult, this, &UIController::onConnectionRequestResult);
    }
}

void UIController::wireServerOverview() {
    if (!mainApp) return;
    // Timeout and interval are set before any screen receives the statistics manager, so the
    // screens meet it already configured.
    runtimeStatsManager->setHealthCheckTimeout(kStatsHealthCheckTimeoutSeconds);
    runtimeStatsManager->setUpdateInterval(kStatsUpdateIntervalMs);
    // There are two detail views, one inside the overview and one that is a page of its own. Both
    // need the same source and the same removal handler, or removing a peer would work in only one
    // of them.
    for (ClientDetailsScreen* details : {serverOverviewScreen->clientDetailsScreen(), clientDetailsScreen}) {
        details->setRuntimeStatsManager(runtimeStatsManager);
        connect(details, &ClientDetailsScreen::removePeerRequested, this, &UIController::onRemovePeerRequested);
    }
    serverOverviewScreen->setRuntimeStatsManager(runtimeStatsManager);
    // Sets the state as it is now; the connection below follows the changes. Only the exact status
    // "Active" counts as running, so a tunnel that is still starting or has failed shows as
    // stopped.
    serverOverviewScreen->setServerRunning(mainApp->isTunnelActive());
    connect(mainApp, &MainApp::tunnelStatusChanged, serverOverviewScreen, [this](const QString& status) {
        serverOverviewScreen->setServerRunning(status == QLatin1String("Active"));
    });
    connect(serverOverviewScreen, &ServerOverviewScreen::showClientDetails, this, &UIController::showClientDetailsFor);
    connect(serverOverviewScreen, &ServerOverviewScreen::settingsRequested, this,
            &UIController::onDeviceSettingsRequested);
    connect(serverOverviewScreen, &ServerOverviewScreen::logoutRequested, this, &UIController::onLogoutRequested);
    connect(clientDetailsScreen, &ClientDetailsScreen::backRequested, this, &UIController::showServerOverviewScreen);
    connect(trustedDevicesScreen, &TrustedDevicesScreen::removePeerConfirmed, this,
            [this](const QString& deviceId) { confirmRemovePeer(deviceId, trustedDevicesScreen); });
    connect(runtimeStatsManager, &RuntimeStatsManager::statsUpdated, this, &UIController::onServerStatsUpdated);
    // The result of connect converts to true when the connection was made, and the log line below
    // prints it as 1 or 0.
    const bool clientStatsWired = bool(connect(runtimeStatsManager, &RuntimeStatsManager::clientStatsUpdated, this,
                                               &UIController::onClientStatsUpdated));
    // Asks whether any receiver is attached to this signal at the moment and makes no connection
    // itself.
    const bool connectionStateWired =
        runtimeStatsManager->isListenedTo(QMetaMethod::fromSignal(&RuntimeStatsManager::connectionStateChanged));
    Logger::info(QStringLiteral("UIController: RuntimeStatsManager signals connected - connectionStateChanged: %1, "
                                "clientStatsUpdated: %2")
                     .arg(int(connectionStateWired))
                     .arg(int(clientStatsWired)),
                 QString(), 0);
    if (ContactHandler* contacts = mainApp->getContactHandler()) {
        connect(contacts, &ContactHandler::peersUpdated, serverOverviewScreen, &ServerOverviewScreen::setPeers);
        connect(contacts, &ContactHandler::peersUpdated, trustedDevicesScreen, &TrustedDevicesScreen::setPeers);
        connect(contacts, &ContactHandler::clientGeolocationUpdated, this, &UIController::forwardGeolocation);
        // Peers received before the wiring are handed over directly, because peersUpdated speaks
        // only when the list changes again.
        trustedDevicesScreen->setPeers(contacts->cachedPeers());
        // A place the service sent before the screens were wired: the contact handler keeps only this device's.
        if (const auto own = contacts->lastGeolocation()) serverOverviewScreen->setOwnLocation(own->first, own->second);
    }
    connect(mainApp, &MainApp::operationModeChanged, this, &UIController::followServerMode);
    // Called once by hand for the mode already in force; the signal above covers each later
    // change.
    followServerMode();
}

void UIController::wireConnectionCard() {
    // Only the interval is set here. The timer is a child of the controller and stays idle until a
    // connection needs its time shown, then calls updateConnectionTimer once a second.
    connectionTimer = new QTimer(this);
    connectionTimer->setInterval(kConnectionRefreshIntervalMs);
    connect(connectionTimer, &QTimer::timeout, this, &UIController::updateConnectionTimer);
    // These page actions are connected before the test for the core, so leaving the page works
    // without one.
    connect(serverDetailsScreen, &ServerDetailsScreen::backRequested, this, &UIController::showDeviceList);
    connect(serverDetailsScreen, &ServerDetailsScreen::disconnectRequested, this, &UIController::onDisconnectRequested);
    connect(serverDetailsScreen, &ServerDetailsScreen::cancelConnectionRequested, this,
            &UIController::onCancelConnectionRequested);
    connect(serverDetailsScreen, &ServerDetailsScreen::retryConnectionRequested, this,
            &UIController::onRetryConnectionRequested);
    connect(serverDetailsScreen, &ServerDetailsScreen::dismissConnectionRequested, this,
            &UIController::onDismissConnectionRequested);
    connect(serverDetailsScreen, &ServerDetailsScreen::editDomainsRequested, this,
            &UIController::onEditDomainsRequested);
    // The dock under the list mirrors the panel it holds.
    connect(serverDetailsPanel, &ServerDetailsScreen::statusChanged, deviceListScreen,
            &DeviceListScreen::onCardStatusChanged);
    connect(serverDetailsPanel, &ServerDetailsScreen::transferRatesChanged, deviceListScreen,
            &DeviceListScreen::onCardTransferRatesChanged);
    connect(serverDetailsPanel, &ServerDetailsScreen::latencyChanged, deviceListScreen,
            &DeviceListScreen::onCardLatencyChanged);
    if (!mainApp) return;
    // A measured latency and a missed check arrive as separate signals, so a check without an
    // answer is never mistaken for a latency value.
    connect(mainApp->getClientHealthChecks(), &ClientHealthChecks::latencyMeasured, this,
            &UIController::onHealthCheckLatency);
    connect(mainApp->getClientHealthChecks(), &ClientHealthChecks::checkMissed, this,
            &UIController::onHealthCheckMissed);
}
