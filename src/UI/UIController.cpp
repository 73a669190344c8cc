#include "UI/UIController.h"

#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Connection/RuntimeStatsManager.h"
#include "ISession.h"
#include "MainApp.h"
#include "Signalling/ContactHandler.h"
#include "Signalling/RelayRequests.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/MainAppTrayHost.h"
#include "UI/NetworkSharingPanel.h"
#include "UI/RuntimeStatsView.h"
#include "UI/ServerListPanel.h"
#include "UI/Tray/SystemTrayManager.h"
#include "Utils/Logger.h"

namespace {

constexpr int kStatsUpdateIntervalMs = 1000;
constexpr int kStatsHealthCheckTimeoutSeconds = 120;
constexpr QSize kServerWindowSize(760, 560);

// Notes the first time the window is painted, which the start-up benchmark waits for.
class FirstPaintLogger : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            Logger::info(QStringLiteral("UIController: Main window first painted"), QString(), 0);
            watched->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }
};

}  // namespace

UIController::UIController(MainApp* app, QObject* parent) : QObject(parent), mainApp(app) {
    window = new QMainWindow();
    window->setObjectName("containerWidget");
    window->setWindowTitle("Quillmere");
    window->setWindowIcon(QIcon(":/resources/icons/AppIcon.ico"));
    stack = new QStackedWidget(window);
    stack->setObjectName("mainStack");
    initializationScreen = new HelperInitializationScreen(stack);
    statusScreen = new QWidget(stack);
    statusPage = new QLabel(statusScreen);
    statusPage->setWordWrap(true);
    signInButton = new QPushButton(tr("Sign in"), statusScreen);
    signOutButton = new QPushButton(tr("Sign out"), statusScreen);
    serverPanel = new ServerListPanel(statusScreen);
    auto* layout = new QVBoxLayout(statusScreen);
    layout->addWidget(statusPage);
    layout->addWidget(serverPanel, 1);
    statsView = new RuntimeStatsView(statusScreen);
    layout->addWidget(statsView, 1);
    layout->addWidget(signInButton);
    layout->addWidget(signOutButton);
    connect(signInButton, &QPushButton::clicked, mainApp, &MainApp::startSignIn);
    auto* networkSharing = new NetworkSharingPanel(statusScreen);
    layout->addWidget(networkSharing);
    connect(networkSharing, &NetworkSharingPanel::winNatRecheckRequested, mainApp,
            &MainApp::requestWinNatInstallFromSettings);
    connect(mainApp, &MainApp::winNatStatusChanged, networkSharing, &NetworkSharingPanel::refresh);
    connect(mainApp, &MainApp::winNatInstallStateChanged, networkSharing, &NetworkSharingPanel::refresh);
    connect(signOutButton, &QPushButton::clicked, mainApp, &MainApp::logout);
    wireServerListPanel();
    stack->addWidget(initializationScreen);
    stack->addWidget(statusScreen);
    window->setCentralWidget(stack);
    window->resize(420, 480);
    connect(mainApp, &MainApp::helperConnectionStatusChanged, this, [this](const QString& status) {
        helperStatus = status;
        refreshStatusPage();
    });
    connect(mainApp, &MainApp::tunnelStatusChanged, this, [this](const QString& status) {
        tunnelStatus = status;
        refreshStatusPage();
    });
    connect(mainApp, &MainApp::operationModeChanged, this, &UIController::refreshStatusPage);
    connect(mainApp, &MainApp::loginStatusChanged, this, &UIController::refreshStatusPage);
    setUpRuntimeStats();
    connect(mainApp->getClientHealthChecks(), &ClientHealthChecks::latencyMeasured, this, [this](int latencyMs) {
        latency = tr("Latency: %1 ms").arg(latencyMs);
        refreshStatusPage();
    });
    connect(mainApp->getClientHealthChecks(), &ClientHealthChecks::stopped, this, [this] {
        latency.clear();
        refreshStatusPage();
    });
    window->installEventFilter(new FirstPaintLogger(this));
    trayManager = new SystemTrayManager(new MainAppTrayHost(mainApp, this), window, this);
    trayManager->show();
}

UIController::~UIController() { delete window; }

void UIController::wireServerListPanel() {
    serverPanel->setMode(mainApp->getOperationMode());
    connect(serverPanel, &ServerListPanel::modeSelected, mainApp, &MainApp::setOperationMode);
    connect(serverPanel, &ServerListPanel::connectRequested, mainApp, &MainApp::connectToServer);
    connect(serverPanel, &ServerListPanel::disconnectRequested, mainApp, &MainApp::disconnectFromServer);
    connect(mainApp, &MainApp::operationModeChanged, serverPanel, &ServerListPanel::setMode);
    connect(mainApp->getContactHandler(), &ContactHandler::serversUpdated, serverPanel, &ServerListPanel::setServers);
    connect(mainApp->getContactHandler(), &ContactHandler::peersUpdated, serverPanel, &ServerListPanel::setPeers);
    connect(mainApp->getContactHandler(), &ContactHandler::vpnConnectionRequestResult, this,
            [this](const QString&, bool accepted, const QString& message) {
                notice = accepted ? QString() : tr("The server did not accept the connection: %1").arg(message);
                refreshStatusPage();
            });
    connect(serverPanel, &ServerListPanel::removeClientRequested, mainApp->getContactHandler(),
            &ContactHandler::sendRemovePeerRequest);
    connect(mainApp, &MainApp::tunnelStatusChanged, serverPanel, [this](const QString& status) {
        static const QString connectedTo = QStringLiteral("Connected to ");
        if (status.startsWith(connectedTo))
            serverPanel->setConnectedServer(status.mid(connectedTo.size()));
        else if (status == QLatin1String("Disconnected") || status == QLatin1String("Inactive"))
            serverPanel->setConnectedServer({});
    });
}

void UIController::setUpRuntimeStats() {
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
    window->resize(window->size().expandedTo(kServerWindowSize));
    runtimeStatsManager->startPeriodicUpdates();
    Logger::info(QStringLiteral("UIController: RuntimeStatsManager started with %1ms update interval and %2s health "
                                "check timeout")
                     .arg(kStatsUpdateIntervalMs)
                     .arg(kStatsHealthCheckTimeoutSeconds),
                 QString(), 0);
}

bool UIController::isFirstRunCompleted() const { return !QSettings().value("appFirstRun", true).toBool(); }

void UIController::setHelperInitializationStatus(const QString& status, const QString& detail) {
    initializationScreen->updateStatus(status, detail);
}

void UIController::showHelperInitializationScreen() {
    stack->setCurrentWidget(initializationScreen);
    window->show();
}

void UIController::handleHelperInitialized() { showInitialScreen(); }

void UIController::showHelperError(const QString& message) {
    initializationScreen->showError(message);
    stack->setCurrentWidget(initializationScreen);
    window->show();
    window->raise();
}

void UIController::showInitialScreen() {
    refreshStatusPage();
    stack->setCurrentWidget(statusScreen);
}

void UIController::showLoginScreen(bool tokenExpired) {
    notice = tokenExpired ? tr("Your session has expired. Please sign in again.") : tr("Please sign in.");
    showInitialScreen();
    window->show();
}

bool UIController::handleCustomURL(const QUrl& url) {
    Logger::info(QStringLiteral("UIController: quillmere link received for %1").arg(url.host()), QString(), 0);
    if (url.scheme() != QLatin1String("quillmere") || url.host() != QLatin1String("auth")) return false;
    return mainApp->acceptSignInCallback(url);
}

void UIController::showServerModeDisabled(const QString& reason) {
    notice = reason;
    refreshStatusPage();
}

void UIController::showLimitedServerMode(const QString& message) {
    notice = message;
    refreshStatusPage();
}

void UIController::showNetworkIssue(const QString& message) {
    notice = message;
    refreshStatusPage();
}

void UIController::refreshStatusPage() {
    const bool signedIn = mainApp->getSession() && mainApp->getSession()->isLoggedIn();
    QString text = tr("Helper: %1\nMode: %2\nTunnel: %3\n%4")
                       .arg(helperStatus, mainApp->getOperationMode(), tunnelStatus,
                            signedIn ? tr("Signed in") : tr("Not signed in"));
    if (!latency.isEmpty()) text += "\n" + latency;
    if (!notice.isEmpty()) text += "\n\n" + notice;
    statusPage->setText(text);
    signInButton->setVisible(!signedIn);
    signOutButton->setVisible(signedIn);
}
