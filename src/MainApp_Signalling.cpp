/*
 * Builds the objects that talk to the service and to other devices, opens and closes the
 * signalling link, and carries out sign-in and sign-out. Setup must come before the link starts,
 * because the link gets its message handler from there; teardown takes the objects apart against
 * the direction of their references. A login loads the user's data, readies the tunnel and then
 * opens the link, while logout stops the tunnels and the link before it drops the tokens. An
 * invalid token reported by the link ends in the same logout, unless the token's state points to a
 * network problem.
 */
#include <QScopeGuard>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <mutex>

#include "ClientTunnel/ClientTunnelLifecycle.h"
#include "Connection/ClientConnectionManager.h"
#include "ISession.h"
#include "MainApp.h"
#include "MainAppContactHost.h"
#include "MainAppLog.h"
#include "MainAppServerPeers.h"
#include "Signalling/AuthManager.h"
#include "Signalling/ContactHandler.h"
#include "Signalling/WebSocketManager.h"
#include "UI/UIController.h"
#include "Utils/BlockingWork.h"
#include "Utils/DeploymentSettings.h"
#include "Utils/SentryLogUploadManager.h"
#include "WireGuard/IWireGuardWrapper.h"
#include "WireGuard/NetworkAddressManager.h"
#include "WireGuard/PublicAddressFetcher.h"
#include "WireGuard/WireGuardConfigManager.h"
#include "WireGuard/WireGuardWrapperBase.h"
#include "WrapperTunnelControl.h"

using namespace MainAppLog;

void MainApp::applyDeploymentTls() {
    // The flag is static, so the settings are applied once per process, even with several MainApp
    // objects or calls from several threads.
    static std::once_flag applied;
    std::call_once(applied, [] { DeploymentSettings::instance().applyToDefaultTlsConfiguration(); });
}

// The order follows the references: the contact host uses serverPeers, the handler uses the host,
// and the lifecycle uses the tunnel control. Each must exist before the next is built.
void MainApp::setUpDevicesInContact() {
    serverPeers = std::make_unique<MainAppServerPeers>(*this);
    contactHost = std::make_unique<MainAppContactHost>(*this, *serverPeers);
    contactHandler = std::make_unique<ContactHandler>(*contactHost);
    // This hook runs before a client tunnel starts, and the start itself is proceed. The service's
    // addresses are settled first, then the server's route, then the tunnel starts. The address
    // lookup may run in the background, so the start can come after the hook has returned, or not
    // at all once shutdown has begun.
    clientTunnelControl = std::make_unique<WrapperTunnelControl>(
        wireGuardWrapper.get(), [this](const std::string& tunnelId, std::function<void()> proceed) {
            // It is mutable so that proceed can be moved on; the lambda is therefore good for one
            // call.
            keepServiceOutsideBeforeStart([this, tunnelId, proceed = std::move(proceed)]() mutable {
                routeServerBeforeStart(QString::fromStdString(tunnelId), std::move(proceed));
            });
        });
    clientTunnelLifecycle = std::make_unique<ClientTunnelLifecycle>(
        *clientTunnelControl,
        ClientTunnelLifecycle::Hooks{
            [this](const QString& status) { followClientTunnel(status); },
            [this](const QString& id) {
                // An empty id stands for no active tunnel and is written like any other, without
                // the success message. A failed write is logged and the tunnel is left as it is.
                if (!writeStoredTunnelId(false, id.toStdString()))
                    warning("MainApp: Failed to save active client tunnel ID to settings");
                else if (!id.isEmpty())
                    info(QStringLiteral("MainApp: Saved active client tunnel ID to settings: %1").arg(id));
            }});
    if (environment.publicAddressEchoUrl.isValid() && !environment.publicAddressEchoUrl.isEmpty()) {
        publicAddressFetcher = new WireGuard::PublicAddressFetcher(environment.publicAddressEchoUrl, this);
        connect(publicAddressFetcher, &WireGuard::PublicAddressFetcher::publicIPUpdated, this,
                &MainApp::onPublicAddress);
    } else {
        warning("MainApp: No echo URL in the deployment; a server's public endpoint stays unknown and unannounced");
    }
    connect(contactHandler.get(), &ContactHandler::vpnConnectionRequestResult, this,
            &MainApp::onConnectionRequestResult);
    connect(contactHandler.get(), &ContactHandler::serversUpdated, this, &MainApp::onServersUpdated);
    connect(contactHandler.get(), &ContactHandler::serviceRejectedToken, this, &MainApp::onServiceRejectedToken);
    connect(authManager, &ISession::loginStatusChanged, this, &MainApp::onLoginStatusChanged);
    // A grant that arrives after the device left client mode starts nothing.
    connect(this, &MainApp::operationModeChangeStarted, this, [this] { requestedServers.clear(); });
    connect(this, &MainApp::operationModeChanged, this, &MainApp::publishDeviceMode);
    // A new NAT type of a server is announced at once.
    connect(this, &MainApp::deviceModeRepublishRequested, this, &MainApp::publishDeviceMode);
    // After onListenPortChanged has stored the port the tunnel moved to.
    if (auto* base = dynamic_cast<WireGuard::WireGuardWrapperBase*>(wireGuardWrapper.get()))
        connect(base, &WireGuard::WireGuardWrapperBase::listenPortChanged, this, &MainApp::publishDeviceMode,
                Qt::QueuedConnection);
    // Client tunnels report through the same signal, hence the mode test.
    connect(this, &MainApp::tunnelStatusChanged, this, [this](const QString& status) {
        if (operationMode != "server" || status != "Active" || !webSocketManager) return;
        publishDeviceMode();
        // The list the link fetched when it opened may predate server mode and name none of its clients.
        if (webSocketManager->isReadyForMessages()) contactHandler->requestPeerList();
    });
    // Covers a session that already exists at startup; a later login loads the mapping in
    // onLoginStatusChanged.
    if (authManager->isLoggedIn()) serverPeers->loadPeerDeviceMapping();
    setUpConnectionLadder();
}

void MainApp::tearDownDevicesInContact() {
    // Set up last and taken down first, while the objects built before it still exist.
    tearDownConnectionLadder();
    // The link goes first: its handler and the token holder it listens to go after it.
    webSocketManager.reset();
    // The lifecycle holds a reference to the control, so it must go before it; likewise the
    // handler before its host, and the host before serverPeers.
    clientTunnelLifecycle.reset();
    clientTunnelControl.reset();
    contactHandler.reset();
    contactHost.reset();
    serverPeers.reset();
    // Its network manager must not outlive the application object that the program's MainApp owns.
    delete publicAddressFetcher;
    // The connection handler in startSignalling tests this pointer before it fetches an address.
    publicAddressFetcher = nullptr;
}

// Does nothing without a signed-in user. The link object is created on the first call and reused
// after stopSignalling, so its signals are connected once; connecting them at each login would run
// the handlers several times per event.
void MainApp::startSignalling() {
    AuthManager* holder = authManager ? authManager->tokenHolder() : nullptr;
    if (!holder || !authManager->isLoggedIn()) return;
    if (!webSocketManager) {
        WebSocketManager::Dependencies dependencies;
        dependencies.endpoints = environment.serviceEndpoints;
        webSocketManager = std::make_unique<WebSocketManager>(holder, nullptr, std::move(dependencies));
        webSocketManager->setMessageHandler(contactHandler.get());
        connect(webSocketManager.get(), &WebSocketManager::tokenInvalid, this, &MainApp::handleInvalidToken);
        // In server mode the public address is fetched again on each new connection, as it may
        // have changed while the link was down.
        connect(webSocketManager.get(), &WebSocketManager::connectionStateChanged, this,
                [this](WebSocketManager::ConnectionState state) {
                    if (state == WebSocketManager::Connected && operationMode == "server" && publicAddressFetcher)
                        publicAddressFetcher->fetchPublicIP();
                });
        // Sends a device mode update that was put off, once the link's path check has passed.
        connect(webSocketManager.get(), &WebSocketManager::pathCheckPassed, this, [this] {
            if (deviceModeUpdateDeferred) publishDeviceMode();
        });
    }
    armDnsCheck();
    // Before the link's first status, so that the screens watching it hear every one.
    emit signallingLinkStarted();
    info("MainApp: Starting the signalling link");
    webSocketManager->startConnection();
}

void MainApp::stopSignalling() {
    // The object stays alive, so a later startSignalling can open the link again. Before the first
    // start there is nothing to close.
    if (webSocketManager) webSocketManager->closeConnection(true);
}

void MainApp::onLoginStatusChanged(bool loggedIn) {
    // Both login and logout move the counter on, so a value noted before either of them no longer
    // matches.
    ++sessionCounter;
    updateCrashReportingUser();
    if (!loggedIn) {
        stopSignalling();
        return;
    }
    info("MainApp: User logged in, checking for legacy data migration");
    // Migration must precede the loads below, which then read the files it moved. They are still
    // needed after it, because it returns early when there is nothing to move.
    migrateLegacyDataIfNeeded();
    if (configManager) {
        info("MainApp: Loading user-specific configurations after login");
        configManager->loadConfigs(operationMode == "server");
    }
    serverPeers->loadPeerDeviceMapping();
    ensureServerTunnelReadyAfterLogin();
    startSignalling();
}

// The order matters: pending connections and tunnels stop first, then the link, then the stored
// ids are cleared, and the tokens go after that. The caller's name is a log prefix; when it is
// empty, the step lines are left out, but the work is the same.
void MainApp::logout(const QString& caller) {
    ++sessionCounter;
    loggingOut = true;
    // Resets the flag on every way out, including an exception from a step that is not guarded.
    const auto signedOut = qScopeGuard([this] { loggingOut = false; });
    info("MainApp: Signing out");
    const auto step = [&caller](const QString& line) {
        if (!caller.isEmpty()) Logger::info(QStringLiteral("%1: %2").arg(caller, line), QString(), 0);
    };
    // Keeps a failed stop from leaving the user signed in: the exception is logged and logout goes
    // on. With no caller, "Error stopping tunnel: %1" and an exception text of "timeout" give
    // "MainApp::logout: Error stopping tunnel: timeout".
    const auto guarded = [&caller](const QString& failure, const auto& run) {
        try {
            run();
        } catch (const std::exception& exception) {
            Logger::warning(QStringLiteral("%1: %2").arg(caller.isEmpty() ? QStringLiteral("MainApp::logout") : caller,
                                                         failure.arg(QString::fromUtf8(exception.what()))),
                            QString(), 0);
        }
    };
    // Emptied before the attempts are cancelled, so that a grant arriving during sign-out finds no
    // request to act on.
    requestedServers.clear();
    if (clientConnectionManager) clientConnectionManager->cancelAllConnections("Logout");
    guarded(QStringLiteral("Error stopping tunnel: %1"), [this, &step] {
        // Copied before stopTunnel, which may change activeTunnelId; the message after the stop
        // still needs the old id.
        const QString tunnelId = text(activeTunnelId);
        if (!tunnelId.isEmpty()) step(QStringLiteral("Stopping active tunnel before logout"));
        stopTunnel();
        if (!tunnelId.isEmpty()) step(QStringLiteral("Stopped tunnel: %1").arg(tunnelId));
    });
    // A client tunnel that no session owned.
    stopAllClientTunnels();
    if (webSocketManager) {
        step(QStringLiteral("Disconnecting WebSocket"));
        guarded(QStringLiteral("Error stopping connections: %1"), [this] { stopSignalling(); });
    }
    // The stored ids are the user's: they are found only while the user is still signed in.
    for (const bool server : {true, false}) {
        if (clearStoredTunnelId(server, "MainApp::logout"))
            info(QStringLiteral("MainApp::logout: Cleared persisted %1 tunnel ID at %2")
                     .arg(server ? "server" : "client", QString::fromStdString(getSettingsFilePath(server))));
    }
    authManager->clearTokens();
    step(QStringLiteral("Authentication tokens cleared"));
    activeTunnelId.clear();
    activeServerId.clear();
    tunnelActive = false;
    info("MainApp::logout: Cleared in-memory active tunnel ID");
    if (wireGuardWrapper) {
        info("MainApp::logout: Resetting helper to stop all WireGuard processes");
        // The wrapper outlives every tracked task and locks for itself.
        WireGuard::IWireGuardWrapper* wrapper = wireGuardWrapper.get();
        // Tracked directly and not through runInBackground, so it has no shutdown test of its own:
        // a quit cancels it while it is queued and waits for it while it runs. The quit handler
        // then resets the helper itself.
        trackBackgroundTask(QtConcurrent::run(BlockingWork::pool(), [wrapper] {
            if (wrapper->resetHelper())
                info("MainApp::logout: Helper reset completed successfully");
            else
                warning(QStringLiteral("MainApp::logout: Helper reset failed: %1").arg(text(wrapper->getLastError())));
        }));
    }
    emit tunnelStatusChanged("Inactive");
    // Without an endpoint function the page is skipped; there is no fallback as in startSignIn.
    // The local sign-out is complete by now and does not depend on the browser.
    const auto endpoints = environment.serviceEndpoints ? environment.serviceEndpoints() : std::nullopt;
    if (endpoints && environment.openBrowser) {
        const QUrl page = endpoints->httpUrl(QStringLiteral("/logout"));
        info(QStringLiteral("Opening logout URL to clear session cookie: %1").arg(page.toString()));
        environment.openBrowser(page);
    }
}

void MainApp::handleInvalidToken() {
    info("MainApp: Received invalid token notification");
    const AuthManager* holder = authManager ? authManager->tokenHolder() : nullptr;
    // Signs out only on a confirmed InvalidToken state. A missing holder or another state keeps
    // the session and shows a network notice.
    if (!holder || holder->tokenConnectionState() != TokenConnectionState::InvalidToken) {
        info("MainApp: Token issue may be temporary network problem, not logging out");
        if (uiController) {
            // Deferred to the event loop, so the interface is not called from inside the link's
            // signal; the pointer is checked again when the call runs.
            QTimer::singleShot(0, uiController, [ui = QPointer<UIController>(uiController)] {
                if (ui)
                    ui->showNetworkIssue(
                        tr("Network connection is unavailable. Reconnection will be attempted automatically."));
            });
        }
        return;
    }
    info("MainApp: Token is confirmed invalid, logging out...");
    // Read before logout clears the tokens. The report below is also sent first, so that it shows
    // the tunnel state at the time of the failure.
    const bool wasLoggedIn = authManager->isLoggedIn();
    SentryLogUploadManager::safeReportError(AUTH_TOKEN_INVALID,
                                            "Authentication token became invalid (not network issue)",
                                            {{"operation_mode", operationMode},
                                             {"tunnel_active", tunnelActive ? "yes" : "no"},
                                             {"was_logged_in", wasLoggedIn ? "yes" : "no"}});
    if (!wasLoggedIn) {
        info("MainApp: Already signed out");
        return;
    }
    logout();
    if (uiController) {
        QTimer::singleShot(0, uiController, [ui = QPointer<UIController>(uiController)] {
            if (ui) ui->showLoginScreen(true);
        });
    }
    // Emitted after logout has returned, so listeners find the tokens and tunnel ids already
    // cleared.
    emit tokenExpired();
}

// Passes the rejection to the link and does not sign out here; handleInvalidToken decides that
// when the link emits tokenInvalid. Without a link the rejection is ignored.
void MainApp::onServiceRejectedToken(bool expired) {
    if (webSocketManager) webSocketManager->handleServiceTokenError(expired);
}
