/*
 * Starts the application and keeps its periodic work going. run() prepares the look and calls
 * startRunning(), which builds the interface if there is one, starts helper initialisation in the
 * background and sets up the timers before the event loop takes over. The timers then poll the
 * helper and the tunnel and refresh or announce addresses. startAppServices() checks the
 * configuration of a signed-in user before signalling connects. URLs from this start's command
 * line and from a second instance both leave through customURLReceived, which must be connected
 * before the command line is read.
 */
#include <QApplication>
#include <QCommandLineParser>
#include <QFont>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <stdexcept>

#include "ISession.h"
#include "MainApp.h"
#include "MainAppLog.h"
#include "Signalling/ContactHandler.h"
#include "Signalling/LinkClock.h"
#include "Signalling/WebSocketManager.h"
#include "UI/GlobalEventFilter.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/Theme/ApplicationFonts.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/UIController.h"
#include "WireGuard/NetworkAddressManager.h"
#include "WireGuard/PublicAddressFetcher.h"
#include "WireGuard/WireGuardConfigManager.h"

using namespace MainAppLog;

namespace {

constexpr int kHelperStatusIntervalMs = 1000;
constexpr int kTunnelStatusIntervalMs = 1000;
constexpr int kAddressAnnouncementIntervalMs = 60000;
// Half an hour: 30 x 60 x 1000 ms.
constexpr int kPublicIpRefreshIntervalMs = 1800000;
constexpr int kUpnpRefreshIntervalMs = 60000;
// A shorter period for the gateway's address, for the lab's tests.
constexpr const char* kUpnpRefreshIntervalMsKey = "network/upnpRefreshMs";
// Pixels rather than points, to match the setPixelSize call below.
constexpr int kApplicationFontPixels = 12;

// A missing, non-numeric, zero or negative setting falls back to the default: "5000" gives 5000
// ms, while "abc", 0 and -1 give 60000.
int upnpRefreshIntervalMs() {
    bool isNumber = false;
    const int setting = QSettings().value(kUpnpRefreshIntervalMsKey).toInt(&isNumber);
    return isNumber && setting > 0 ? setting : kUpnpRefreshIntervalMs;
}

void installApplicationFont() {
    // Loaded before the font is built, because Qt quietly substitutes another family for one it
    // doesn't know.
    loadApplicationFonts();
    QFont font("DM Sans");
    font.setPixelSize(kApplicationFontPixels);
    font.setStyleStrategy(QFont::PreferAntialias);
    QApplication::setFont(font);
}

// A quillmere:// URL as it may be logged: its query values are sign-in tokens.
QString loggableUrl(const QUrl& url) {
    QUrl shown = url;
    if (url.hasQuery()) {
        QUrlQuery query(url);
        auto items = query.queryItems();
        // The keys stay, so the log still shows which parameters arrived: for token=abc the name
        // token is kept and abc is replaced.
        for (auto& item : items) item.second = QStringLiteral("<redacted>");
        query.setQueryItems(items);
        shown.setQuery(query);
    }
    return shown.toString();
}

}  // namespace

// Font and theme are applied before startRunning() creates any window, so the first screen is
// built with them. The return value is the event loop's exit code.
int MainApp::run() {
    qApp->installEventFilter(new GlobalEventFilter(qApp));
    connect(qApp, &QCoreApplication::aboutToQuit, this, &MainApp::handleAppAboutToQuit);
    installApplicationFont();
    ThemeManager::instance()->applyTheme();
    startRunning();
    return QCoreApplication::exec();
}

// Runs on the GUI thread and must return quickly, since run() enters the event loop only
// afterwards. Slow work is therefore handed to the background or to timers.
void MainApp::startRunning() {
    // A session kept from the last run names its user from the start.
    updateCrashReportingUser();
    if (environment.withUserInterface) {
        info("MainApp::run: Creating UIController (which will create systray icon)");
        uiController = new UIController(this);
        info("MainApp::run: UIController created (systray icon should now be visible)");
        info("MainApp::run: Processing pending events to render systray icon");
        // The event loop isn't running yet, so without this the tray icon would wait for the rest
        // of the setup. Handlers that run here meet an object whose helper start and timers are
        // not in place.
        QCoreApplication::processEvents();
        info("MainApp::run: Events processed - systray icon should now be rendered");
    }
    emit userInterfaceReady(uiController ? uiController->loginBackendSelection() : QString());
    if (uiController) {
        uiController->setHelperInitializationStatus("Initializing Quillmere helper", "Checking if update is needed...");
        uiController->showHelperInitializationScreen();
        // Once the event loop runs with the screen up; a start that hangs before it never gets here.
        QTimer::singleShot(0, this, [this] {
            info("Start-up: the first screen is up");
            emit firstScreenReached();
        });
        HelperInitializationScreen* screen = uiController->helperInitializationScreen();
        // The handlers can outlive the screen; once it is destroyed they pass on a null pointer
        // instead of a dangling one.
        const QPointer<HelperInitializationScreen> guarded(screen);
        connect(screen, &HelperInitializationScreen::retryRequested, this,
                [this, guarded] { retryHelperInitialization(guarded); });
        connect(screen, &HelperInitializationScreen::repairRequested, this, [this, guarded] { repairHelper(guarded); });
        connect(screen, &HelperInitializationScreen::quitRequested, this, [] {
            info("User requested quit from initialization screen");
            QCoreApplication::quit();
        });
    }
    info("Starting initial helper initialization in background thread (non-blocking)...");
    // The worker may start only if this call claims the initialisation, which keeps two from
    // running at once.
    if (tryBeginHelperInitialization("initial startup")) {
        runHelperInitializationWorker(buildHelperInitializationSnapshot(), helperInitializationScreen(),
                                      "initial startup");
    } else {
        warning("Initial helper initialization was skipped because another helper initialization is already running.");
    }
    info("Main thread: Background initialization started, continuing to main event loop");
    info("Main thread: Systray icon should be fully clickable now");
    // Stored as a QObject pointer, so a reader must ask the variant for exactly that type and cast
    // it afterwards.
    qApp->setProperty("mainAppInstance", QVariant::fromValue(static_cast<QObject*>(this)));
    scheduleWinNatWorkflow();

    // Connected before processCommandLineUrl(), which emits at once; a URL given at start would
    // otherwise reach nobody.
    if (uiController) connect(this, &MainApp::customURLReceived, uiController, &UIController::handleCustomURL);
    processCommandLineUrl();

    info("Installing Helper Status Timer");
    helperStatusTimer = new QTimer(this);
    connect(helperStatusTimer, &QTimer::timeout, this, &MainApp::checkHelperHealth);
    // Stamped before the timer starts, so the first health check finds a time from this start-up.
    lastHelperHealthCheck = now();
    helperStatusTimer->start(kHelperStatusIntervalMs);
    info("Installing Tunnel Status Timer");
    tunnelStatusTimer = new QTimer(this);
    connect(tunnelStatusTimer, &QTimer::timeout, this, &MainApp::followTunnelStatus);
    tunnelStatusTimer->start(kTunnelStatusIntervalMs);
    addressAnnouncementTimer = ladderClock->createTimer(false);
    addressAnnouncementTimer->setCallback([this] { announceChangedAddresses(); });
    addressAnnouncementTimer->start(kAddressAnnouncementIntervalMs);
    publicIpRefreshTimer = ladderClock->createTimer(false);
    publicIpRefreshTimer->setCallback([this] { refreshPublicAddress(); });
    publicIpRefreshTimer->start(kPublicIpRefreshIntervalMs);
    // Asked for at once, as the timer's first tick is half an hour away.
    refreshPublicAddress();
    upnpRefreshTimer = ladderClock->createTimer(false);
    upnpRefreshTimer->setCallback([this] { refreshGatewayAddress(); });
    // Nothing is requested from the gateway here; the first request comes after one full interval.
    upnpRefreshTimer->start(upnpRefreshIntervalMs());
    startNatTypeChecks();

    connect(authManager, &ISession::loginStatusChanged, this, &MainApp::loginStatusChanged);
    // A renewed session may name its user differently; crash reports follow at once.
    connect(authManager, &ISession::tokenChanged, this, &MainApp::updateCrashReportingUser);
}

// Null without a user interface, and it turns null by itself if the screen is destroyed while
// background work still holds it.
QPointer<HelperInitializationScreen> MainApp::helperInitializationScreen() const {
    return uiController ? QPointer<HelperInitializationScreen>(uiController->helperInitializationScreen()) : nullptr;
}

// Turns the polled tunnel id into a signal on change. When the id goes from empty to "t1", one
// tick emits Active and later ticks return early; a switch from "t1" to "t2" emits nothing. While
// the helper is disconnected the last state stands.
void MainApp::followTunnelStatus() {
    if (!helperConnected) return;
    const bool active = !activeTunnelId.empty();
    if (active == tunnelActive) return;
    tunnelActive = active;
    emit tunnelStatusChanged(active ? "Active" : "Inactive");
}

// A server whose interface addresses changed tells the service again, but not while its tunnel or a connection is
// in motion: the addresses seen then are not the ones that will stay.
void MainApp::announceChangedAddresses() {
    // The pointers are tested before they are used. tunnelActive can trail activeTunnelId until
    // the next followTunnelStatus tick, so both must agree that the tunnel is up.
    if (operationMode != "server" || !authManager || !authManager->isLoggedIn() || !webSocketManager ||
        !webSocketManager->isReadyForMessages() || !tunnelActive || activeTunnelId.empty() || isTunnelBeingStopped() ||
        isConnectionOrTraversalActive())
        return;
    contactHandler->announcer().sendDeviceModeUpdateIfAddressesChanged(operationMode);
}

void MainApp::refreshPublicAddress() {
    if (publicAddressFetcher) publicAddressFetcher->fetchPublicIP();
}

void MainApp::refreshGatewayAddress() {
    // Only a signed-in server asks, so on a client the timer keeps ticking without effect.
    if (!environment.askGatewayForAddress || operationMode != "server" || !authManager || !authManager->isLoggedIn() ||
        !networkAddressManager)
        return;
    networkAddressManager->requestUpnpExternalIP();
}

// Signalling starts only with a usable configuration. A client needs just a configuration manager;
// a server also needs an active tunnel id whose configuration can be read.
void MainApp::startAppServices() {
    info("startAppServices: Starting WebSocket and other app services now that helper is initialized");
    if (!authManager->isLoggedIn()) {
        info("startAppServices: User not logged in, skipping WebSocket connection");
        info("startAppServices: App services started successfully");
        return;
    }
    bool valid = false;
    if (operationMode != "server") {
        info("Client mode configuration validation passed");
        valid = configManager != nullptr;
    } else if (activeTunnelId.empty() || !configManager) {
        warning("No active tunnel ID found for server mode");
    } else {
        try {
            // Called only to see whether it throws; the configuration it returns is not used here.
            configManager->getServerConfig(activeTunnelId);
            info("Server configuration validated successfully");
            valid = true;
        } catch (const std::exception& exception) {
            warning(QStringLiteral("Server configuration validation failed: %1").arg(exception.what()));
        }
    }
    if (valid) {
        info("startAppServices: Connecting WebSocket");
        startSignalling();
    } else {
        warning(
            "User appears logged in but configurations are missing or invalid. Clearing auth tokens and forcing "
            "re-login.");
        // A signed-in user with an unusable configuration is signed out, since a fresh sign-in is
        // the way back to a valid one.
        authManager->clearTokens();
    }
    info("startAppServices: App services started successfully");
}

void MainApp::processCommandLineUrl() {
    for (const QString& argument : startArguments.mid(1)) {
        if (!argument.startsWith("quillmere://")) continue;
        emit customURLReceived(QUrl(argument, QUrl::TolerantMode));
        return;
    }
}

void MainApp::onReceivedMessageFromSecondaryInstance(quint32 /*instanceId*/, QByteArray message) {
    // Only the size is logged, because the message can carry a URL with sign-in tokens.
    info(QStringLiteral("Secondary instance message bytes: %1").arg(message.size()));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(message, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error(QStringLiteral("JSON parse error from secondary instance: %1 at offset %2")
                  .arg(parseError.errorString())
                  .arg(parseError.offset));
        return;
    }
    if (!document.isArray()) {
        error("Invalid message format from secondary instance: not a JSON array");
        return;
    }
    QStringList arguments;
    for (const auto& element : document.array()) {
        if (element.isString()) {
            arguments << element.toString();
        } else {
            warning("Ignoring non-string argument in secondary instance message");
        }
    }
    // Non-string elements were skipped above, so [1, 2] ends up here just like [] and brings up
    // the window.
    if (arguments.isEmpty()) {
        info("A second start without arguments: showing the window.");
        emit windowRequested();
        return;
    }
    QCommandLineParser parser;
    parser.addPositionalArgument("url", "The URL to process");
    // The parser takes the first entry for the program name, so one is put in front. An unknown
    // option makes parse() fail, but the positional arguments are still collected, so a warning is
    // enough.
    if (!parser.parse(QStringList{"quillmere-desktop"} + arguments)) {
        warning(QStringLiteral("QCommandLineParser reported: %1").arg(parser.errorText()));
    }
    const QStringList positional = parser.positionalArguments();
    QString candidate;
    if (positional.isEmpty()) {
        warning("No positional args parsed; falling back to first raw argument as URL.");
        candidate = arguments.first();
    } else {
        // With several positional arguments the last one wins, whereas processCommandLineUrl()
        // takes the first match.
        candidate = positional.last();
    }
    const QUrl url(candidate, QUrl::TolerantMode);
    if (!url.isValid() || !url.scheme().startsWith("quillmere")) {
        error("Extracted value is not a valid quillmere URL: " + loggableUrl(url));
        return;
    }
    debug("URL received: " + loggableUrl(url));
    info("Received valid quillmere URL from secondary instance. Dispatching to handler.");
    emit customURLReceived(url);
}
