/*
 * Builds the application core, takes it down again and keeps the active tunnel's ID on disk. A
 * normal start first creates the Qt application and checks for a running instance; a second
 * instance passes its arguments on and exits before any of the core exists. The other constructor
 * takes a ready environment and goes straight to construct, which makes the session, the
 * configuration manager and the tunnel wrapper in the order in which they depend on each other.
 * The outcome of the helper's installation is set during construct and looked at again when the
 * helper connects. Server and client mode each have their own file for the tunnel ID.
 */
#include "MainApp.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QStandardPaths>
#include <QTextStream>
#include <QTimer>
#include <QUrl>
#include <cstdlib>

#include "ClientTunnel/ClientTunnelLifecycle.h"
#include "ClientTunnel/IAsyncTunnelControl.h"
#include "Connection/ClientConnectionManager.h"
#include "Connection/NatTraversalEngine.h"
#include "Connection/RendezvousConnectionSignalling.h"
#include "ISession.h"
#include "MainAppConnectionHost.h"
#include "MainAppContactHost.h"
#include "MainAppLog.h"
#include "MainAppNatTraversalHost.h"
#include "MainAppRendezvousHost.h"
#include "MainAppRuntimeStatsSource.h"
#include "MainAppServerPeers.h"
#include "ServerEndpointKeeper.h"
#include "Signalling/ContactHandler.h"
#include "Signalling/LinkClock.h"
#include "Signalling/NatTraversalRendezvous.h"
#include "Signalling/RelayRequests.h"
#include "Signalling/WebSocketManager.h"
#include "SingleInstanceGuard.h"
#include "UI/UIController.h"
#include "Update/UpdateFeedSource.h"
#include "Utils/SleepPreventionManager.h"
#include "Utils/UserDataManager.h"
#include "WireGuard/NetworkAddressManager.h"
#include "WireGuard/WireGuardConfigManager.h"
#include "WireGuard/WireGuardWrapperBase.h"

using namespace MainAppLog;

namespace {

// A tenth of a second: the second instance exits after it whether or not the message got through.
constexpr int kSecondInstanceSendTimeoutMs = 100;

// What an install that did not run as root leaves, and why, for the log.
std::pair<MainApp::HelperInstallOutcome, const char*> refusedInstall(ElevationRefusal refusal) {
    using Outcome = MainApp::HelperInstallOutcome;
    switch (refusal) {
        case ElevationRefusal::Dismissed:
            return {Outcome::Dismissed, "the administrator approval prompt was dismissed"};
        case ElevationRefusal::NotAuthorized:
            return {Outcome::NotAuthorized, "the administrator approval was refused"};
        case ElevationRefusal::CouldNotAsk:
            return {Outcome::CouldNotAsk, "no administrator approval could be asked for"};
        case ElevationRefusal::TimedOut:
            return {Outcome::TimedOut, "the administrator approval was not answered in time"};
        case ElevationRefusal::ElevatorFailed:
            return {Outcome::ElevatorFailed, "pkexec could not be started"};
        // checkHelperService starts the refusal at None, so an install that returns false without
        // setting it ends up as the plain Failed below.
        case ElevationRefusal::None:
            break;
    }
    return {Outcome::Failed, "the installer did not finish"};
}

}  // namespace

MainApp::MainApp(int& argc, char** argv, QObject* parent, const std::function<void()>& onFirstInstance)
    : QObject(parent) {
    // Each step of the start is logged before it runs, so that a start that never ends names its step.
    info("Start-up: opening the display");
    // QApplication keeps the reference to argc and the argv pointer, so both must stay valid as
    // long as it lives.
    singleApplication = std::make_unique<QApplication>(argc, argv);
    // Once, before anything uses TLS: Qt binds its back end at the first use.
    UpdateFeedSource::selectSystemTlsBackend();
    // The deployment's certificates are read through the TLS back end, which attaches itself to the
    // application object: the world is made once that exists.
    info("Start-up: reading the deployment");
    environment = MainAppEnvironment::system();
    info("Start-up: looking for a running instance");
    singleInstance = std::make_unique<SingleInstanceGuard>();
    info("Start-up: handling pending events");
    QCoreApplication::processEvents();
    // Closing the last window would otherwise end the event loop and with it the program.
    QApplication::setQuitOnLastWindowClosed(false);
    if (singleInstance->isSecondary()) {
        // Without arguments the list is empty: the running instance then shows its window.
        const QStringList arguments = QCoreApplication::arguments().mid(1);
        // A JSON array keeps the arguments apart even when they hold spaces: the two arguments "a
        // b" and "c" travel as ["a b","c"].
        const QByteArray message = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
        if (!singleInstance->sendMessage(message, kSecondInstanceSendTimeoutMs)) {
            warning("Could not send arguments to primary instance!");
        }
        info("Detected that the application is already running PID = " + QString::number(singleInstance->primaryPid()) +
             ", closing this instance.");
        // Ends the process from inside the constructor, so construct does not run and neither does
        // the destructor of this object.
        std::exit(0);
    }
    // Only the first instance gets here, and the callback runs before the session store, the
    // helper check or the tunnel wrapper is touched.
    if (onFirstInstance) onFirstInstance();
    connect(singleInstance.get(), &SingleInstanceGuard::receivedMessage, this,
            &MainApp::onReceivedMessageFromSecondaryInstance);
    construct();
}

// No application object and no instance guard are made here, so a QCoreApplication should already
// exist: construct reads its arguments.
MainApp::MainApp(MainAppEnvironment replaced, QObject* parent) : QObject(parent), environment(std::move(replaced)) {
    construct();
}

void MainApp::construct() {
    info("Start-up: applying the deployment's certificates");
    applyDeploymentTls();
    startArguments = QCoreApplication::arguments();
    networkAddressManager = std::make_shared<WireGuard::NetworkAddressManager>();
    info("Start-up: opening the session store");
    // Made without a parent; the destructor deletes it. The configuration manager receives this
    // pointer, so the session must be made before it and outlive it.
    authManager = environment.makeSession(nullptr);
    configManager = std::make_shared<WireGuard::WireGuardConfigManager>(networkAddressManager, authManager);
    evaluateWinNatAtStartup();
    // Any install has ended, one way or the other, before the wrapper is made. A failure does not
    // stop the start; it is kept in helperInstall.
    checkHelperService();
    wireGuardWrapper = environment.makeWrapper(configManager, networkAddressManager);
    serverEndpointKeeper = std::make_unique<ServerEndpointKeeper>(
        environment.timerClock ? environment.timerClock : std::make_shared<SystemLinkClock>(),
        [this](const std::string& tunnelId, const ServerEndpointKeeper::Endpoints& endpoints) {
            // The lambda captures copies of the ID and the endpoints, since the references it was
            // called with may be gone by the time the background work runs.
            runInBackground([this, tunnelId, endpoints] { storeServerClientEndpoints(tunnelId, endpoints); });
        });
    createNatTraversalManager();
    info("Installing network address manager ip updater");
    connect(networkAddressManager.get(), &WireGuard::NetworkAddressManager::publicIPUpdated, this,
            &MainApp::onGatewayAddress);
    // Only wrappers derived from this base have the signal; for another kind the cast gives null
    // and no connection is made.
    if (auto* base = dynamic_cast<WireGuard::WireGuardWrapperBase*>(wireGuardWrapper.get())) {
        // Queued, so the slot runs later from this object's event loop, also when another thread
        // emits the signal.
        connect(base, &WireGuard::WireGuardWrapperBase::listenPortChanged, this, &MainApp::onListenPortChanged,
                Qt::QueuedConnection);
    }
    const QSettings settings;
    deviceName = settings.value("deviceName", QHostInfo::localHostName()).toString();
    deviceLocation = settings.value("deviceLocation", "Unknown Location").toString();
    // Must be read before loadStoredConfigurations, which picks the files by it. Only the exact
    // word "server" selects server mode there; other values count as client.
    operationMode = settings.value(kDeviceModeKey, "client").toString();
    SleepPreventionManager::instance()->initializeForMode(operationMode);
    info(QStringLiteral("Sleep prevention initialized with user preference: %1")
             .arg(SleepPreventionManager::instance()->isEnabled() ? "enabled" : "disabled"));
    loadStoredConfigurations();
    if (environment.registerUrlProtocol) environment.registerUrlProtocol();
    setUpDevicesInContact();
    runtimeStatsSource = std::make_unique<MainAppRuntimeStatsSource>(*this);
    // A helper that comes back after a restart may be a replaced one.
    connect(this, &MainApp::helperInitializationFinished, this, [this](bool success) {
        if (success) recheckHelperInstall();
    });
    // Both signals may fire for the same reconnect. The first successful recheck sets the outcome
    // to Installed, so the second returns early and listeners hear of it once.
    connect(this, &MainApp::helperConnectionStatusChanged, this, [this](const QString& status) {
        if (status == QLatin1String("Connected")) recheckHelperInstall();
    });
}

IRuntimeStatsSource* MainApp::getRuntimeStatsSource() const { return runtimeStatsSource.get(); }

// Asks whether the helper service needs an install or update and, if so, waits for the elevated
// installer. There are three ends: a false return is translated by refusedInstall, a finished run
// with a code such as 1 becomes Failed, and code 0 becomes Installed. The two early returns leave
// helperInstall as it was.
void MainApp::checkHelperService() {
    info("Checking QuillmereHelper service status...");
    if (environment.helperPath.empty()) {
        error("Failed to get module file name for service check");
        return;
    }
    if (!environment.needsServiceUpdate(environment.helperPath)) {
        info("QuillmereHelper service is up to date");
        return;
    }
    info("Service needs installation/update - spawning elevated installer...");
    info("Requesting administrator privileges to install/update Quillmere Helper service...");
    // Has meaning only when installHelper returns true; after a refusal the branch below does not
    // read it.
    int exitCode = 0;
    ElevationRefusal refusal = ElevationRefusal::None;
    if (!environment.installHelper(&exitCode, kServiceInstallTimeoutMs, &refusal)) {
        const auto [outcome, why] = refusedInstall(refusal);
        error(QStringLiteral("Failed to elevate for service installation: %1").arg(QLatin1String(why)));
        helperInstall = outcome;
    } else if (exitCode != 0) {
        error(QStringLiteral("Service installation failed with exit code: %1").arg(exitCode));
        helperInstall = HelperInstallOutcome::Failed;
    } else {
        info("Service installed/updated successfully");
        helperInstall = HelperInstallOutcome::Installed;
    }
}

void MainApp::recheckHelperInstall() {
    // Only an install that was refused or failed can still be mended from outside; the other two
    // outcomes are final here.
    if (helperInstall == HelperInstallOutcome::NotNeeded || helperInstall == HelperInstallOutcome::Installed) return;
    // While the service still needs the update, the earlier outcome stays and no signal is sent.
    if (environment.helperPath.empty() || environment.needsServiceUpdate(environment.helperPath)) return;
    info("The helper service is up to date now: it was replaced while Quillmere ran");
    helperInstall = HelperInstallOutcome::Installed;
    emit helperInstallOutcomeChanged();
}

void MainApp::loadStoredConfigurations() {
    // Both the configurations and the file with the active tunnel's ID belong to a user, so there
    // is nothing to load without one.
    if (!authManager->isLoggedIn()) {
        info("User not logged in, skipping loading of user-specific configurations");
        return;
    }
    const bool serverMode = operationMode == "server";
    // On failure activeTunnelId is left untouched, so no tunnel is named active whose
    // configuration was not loaded here.
    if (!configManager->loadConfigs(serverMode)) {
        error("Failed to load configurations from disk.");
        return;
    }
    info(QStringLiteral("Loaded %1 configurations from disk.").arg(serverMode ? "server" : "client"));
    QFile file(QString::fromStdString(getSettingsFilePath(serverMode)));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        warning("Failed to open settings file for reading.");
        return;
    }
    // Only the first line counts. An empty file, as clearStoredTunnelId leaves it, gives an empty
    // ID, which means no active tunnel.
    activeTunnelId = QTextStream(&file).readLine().toStdString();
    if (activeTunnelId.empty()) {
        info("No active tunnel ID found in settings file.");
    } else {
        info("Active tunnel ID loaded: " + text(activeTunnelId));
    }
}

MainApp::~MainApp() {
    // A support package made after this core is gone must not reach it through the application object.
    if (qApp && qApp->property("mainAppInstance").value<QObject*>() == this)
        qApp->setProperty("mainAppInstance", QVariant());
    handleAppAboutToQuit();
    tearDownDevicesInContact();
    // Windows and managers go before the application object they live in.
    delete uiController;
    uiController = nullptr;
    // From here the order is the reverse of construct: the wrapper was built on the configuration
    // manager, and that on the session and the address manager. A reset drops only this object's
    // reference; a shared object lives on while another holder keeps it.
    wireGuardWrapper.reset();
    configManager.reset();
    delete authManager;
    // With the pointer cleared, getSettingsFilePath would take its global folder and not a deleted
    // session.
    authManager = nullptr;
    networkAddressManager.reset();
    singleInstance.reset();
}

MainAppEnvironment::Clock::time_point MainApp::now() const { return environment.now(); }

// Gives the file for one mode, in the user's own storage when there is a session. Without one it
// falls back to a folder shared by all accounts, for example active_server_tunnel_id.txt in the
// application data folder when server is true.
std::string MainApp::getSettingsFilePath(bool server) const {
    if (authManager) {
        const QString path = server ? UserDataManager::getActiveServerTunnelIdFilePath(authManager)
                                    : UserDataManager::getActiveClientTunnelIdFilePath(authManager);
        return path.toStdString();
    }
    warning("getSettingsFilePath: Using global storage (AuthManager not available)");
    const QString directory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Created here because opening a file for writing does not create missing folders.
    QDir().mkpath(directory);
    return (directory + (server ? "/active_server_tunnel_id.txt" : "/active_client_tunnel_id.txt")).toStdString();
}

// A missing or unreadable file and an empty one all give an empty string, so the caller cannot
// tell them apart.
QString MainApp::readStoredTunnelId(bool server) const {
    QFile file(QString::fromStdString(getSettingsFilePath(server)));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    return QTextStream(&file).readLine();
}

bool MainApp::writeStoredTunnelId(bool server, const std::string& tunnelId) const {
    const QString path = QString::fromStdString(getSettingsFilePath(server));
    // The per-user path may point into a folder that does not exist yet, and QFile::open would
    // then fail.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // Truncating keeps a shorter ID from leaving the tail of a longer one: "abc" over "abcdef"
    // must not read back as "abcdef".
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) return false;
    // The temporary stream flushes at the end of this statement, while the file is still open.
    QTextStream(&file) << QString::fromStdString(tunnelId);
    return true;
}

// True only when a file existed and was emptied. A file that was not there gives false without a
// log line, so false alone does not mean an error.
bool MainApp::clearStoredTunnelId(bool server, const char* who, const char* openFailure) const {
    const QString path = QString::fromStdString(getSettingsFilePath(server));
    if (!QFile::exists(path)) return false;
    QFile file(path);
    // Opening with Truncate is itself the clearing; the file stays behind with no content and
    // reads back as an empty ID.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) return true;
    // A caller's own text is logged as an error and needs a %1 for the path. Without one, the
    // general warning below names the caller through who.
    if (openFailure) {
        error(QString::fromLatin1(openFailure).arg(path));
        return false;
    }
    warning(QStringLiteral("%1: Unable to clear stored %2 tunnel ID at %3")
                .arg(QLatin1String(who), server ? "server" : "client", path));
    return false;
}
