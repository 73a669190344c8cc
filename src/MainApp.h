#pragma once

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Analytics/SessionAnalytics.h"
#include "Connection/ClientConnectionManager.h"
#include "Connection/ClientHealthChecks.h"
#include "Connection/IRuntimeStatsSource.h"
#include "Connection/ISessionServices.h"
#include "HelperInitialization.h"
#include "MainAppEnvironment.h"
#include "RuntimeConfigRequestStats.h"
#include "Signalling/Server.h"
#include "Signalling/SignInFlow.h"
#include "WireGuard/ConfigTypes.h"

class QApplication;
class NamedPipeClientWin;
class ClientTunnelLifecycle;
class ContactHandler;
class IAsyncTunnelControl;
class MainAppContactHost;
class LinkClock;
class LinkTimer;
class MainAppConnectionHost;
class MainAppNatTraversalHost;
class MainAppRendezvousHost;
class NatTraversalEngine;
class NatTraversalRendezvous;
class RelayRequests;
class RendezvousConnectionSignalling;
class MainAppRuntimeStatsSource;
class IRuntimeStatsSource;
class MainAppServerPeers;
class ServerEndpointKeeper;
class WebSocketManager;
namespace WireGuard {
class PublicAddressFetcher;
}
class QTimer;
class QNetworkAccessManager;
class ISession;
class UIController;
class HelperInitializationScreen;
class SingleInstanceGuard;
class QWidget;
template <typename T>
class QFutureWatcher;
namespace WinNat {
struct CheckResult;
}  // namespace WinNat
namespace WireGuard {
class NatTraversalManager;
class NatTypeCheckManager;
}  // namespace WireGuard

// The one application object: owns the long-lived managers, initialises and watches the helper,
// switches operation modes and keeps the server tunnel. All its state lives on the GUI thread except the
// atomics that the helper-initialisation worker reads.
class MainApp : public QObject {
    Q_OBJECT

public:
    static constexpr int kDefaultListenPort = 33535;
    // The reason a helper set-up started by a failed health check carries, so that its result is told apart.
    static constexpr const char* kHealthCheckReason = "health-check reinitialization";
    static constexpr const char* kListenPortKey = "WireGuard/ListenPort";
    static constexpr const char* kDeviceModeKey = "deviceMode";
    static constexpr long long kServiceInstallTimeoutMs = 300000;

    // What became of the helper service's install or update that this start asked for.
    // Not approved: the prompt was dismissed, the request refused, or nobody could be asked.
    enum class HelperInstallOutcome {
        NotNeeded,
        Installed,
        Dismissed,
        NotAuthorized,
        CouldNotAsk,
        TimedOut,
        ElevatorFailed,
        Failed
    };

    // The program's start: builds the application object (a second start forwards its arguments to the
    // running instance and ends the process with 0), then everything else.
    // onFirstInstance runs once this process is known to be the user's only running program, before anything
    // else starts; a second start hands its arguments over and ends without it.
    MainApp(int& argc, char** argv, QObject* parent = nullptr, const std::function<void()>& onFirstInstance = {});
    // Inside an existing application object, with the world replaced; for tests.
    MainApp(MainAppEnvironment environment, QObject* parent = nullptr);
    ~MainApp() override;

    int run();
    // The part of run that needs no event loop: screens, first helper initialisation, timers, wiring.
    void startRunning();
    void startAppServices();

    // One switch at a time: a request while one is under way is taken up once that switch has set its mode.
    void setOperationMode(const QString& mode);
    QString getOperationMode() const { return operationMode; }
    // The mode a switch under way goes to, else the current one.
    QString requestedOperationMode() const { return modeSwitchTarget.value_or(operationMode); }
    bool createTunnel();
    void ensureServerTunnelReadyAfterLogin();
    bool discardUnwantedServerActivation(const std::string& tunnelId);
    bool isServerModeActive() const;
    // The server's old tunnels are removed off the GUI thread; a new one is made only once they are gone.
    void regenerateServerConfig();
    // next runs on the GUI thread once the removal is over, unless the session changed meanwhile.
    void clearExistingServerConfigs(std::function<void()> next);
    // Moves at every sign-in, sign-out and mode switch; a later step of one session is dropped in the next.
    std::uint64_t currentSession() const { return sessionCounter.load(); }
    bool hasServerConfig();
    void handleServerModeActivationFailure(const QString& reason);
    void checkServerNatAvailability(const std::string& tunnelId, bool server);

    std::string getSettingsFilePath(bool server) const;
    std::string getServerSettingsFilePath() const { return getSettingsFilePath(true); }
    std::string getClientSettingsFilePath() const { return getSettingsFilePath(false); }

    bool tryBeginHelperInitialization(const QString& reason);
    HelperInitializationSnapshot buildHelperInitializationSnapshot() const;
    HelperInitializationResult initializeHelper(const HelperInitializationSnapshot& snapshot);
    void handleHelperInitializationResult(QPointer<MainApp> self, QPointer<HelperInitializationScreen> screen,
                                          const HelperInitializationResult& result, const QString& reason);
    void applyInitializeResult(const HelperInitializationResult& result);
    void applyHelperHealth(std::uint64_t session, bool healthy, bool connected);
    bool isNatTraversalUnderWay() const;
    void retryStaleHelperInitialization(QPointer<HelperInitializationScreen> screen, const QString& reason,
                                        int attempt);
    std::uint64_t latestClientActivation(const QString& serverId) const;

    // Asks the helper on a pool thread; the answer is applied on the GUI thread unless the session or the
    // helper's initialisation changed meanwhile.
    void checkHelperHealth();
    bool isHelperHealthCheckRunning() const { return helperHealthCheckRunning; }
    void retryHelperInitialization(QPointer<HelperInitializationScreen> screen);
    void repairHelper(QPointer<HelperInitializationScreen> screen);
    bool isHelperConnected() const { return helperConnected; }
    HelperInstallOutcome helperInstallOutcome() const { return helperInstall; }
    // While a failed install or update stands, looks again whether the helper is current (an administrator, or a
    // second run of the installer, may have replaced it); helperInstallOutcomeChanged when it is now.
    void recheckHelperInstall();
    bool isHelperInitialized() const { return helperInitialized.load(); }
    bool isTunnelActive() const { return tunnelActive; }
    std::string getActiveTunnelId() const { return activeTunnelId; }
    int getHelperHealthFailureCount() const { return helperHealthFailureCount; }
    // min(15 × 2^min(n − 1, 5), 300) seconds for n consecutive failures.
    static int helperReinitializationDelaySeconds(int failureCount);

    void trackBackgroundTask(QFuture<void> task);
    // work on the thread pool (shutdown waits for it), then done on the GUI thread; neither runs once the
    // application is quitting.
    void runInBackground(std::function<void()> work, std::function<void()> done = {});
    void waitForBackgroundTasks();

    WireGuard::IWireGuardWrapper* getWireGuardWrapper() const { return wireGuardWrapper.get(); }
    std::shared_ptr<WireGuard::WireGuardConfigManager> getConfigManager() const { return configManager; }
    // The web service the core speaks to; uploads to the same service follow it.
    const ServiceEndpoints::Source& serviceEndpointSource() const { return environment.serviceEndpoints; }
    ISession* getSession() const { return authManager; }
    // Opens the service's sign-in form in the browser; false when it could not be opened. form, when given,
    // receives the form's address, to offer when no browser took it.
    bool startSignIn(QUrl* form = nullptr);
    // A quillmere://auth callback: its tokens sign the user in only for the sign-in started here.
    bool acceptSignInCallback(const QUrl& url);
    // The access token for the service, renewed first when it has expired; empty without a valid one. Found by the
    // log report upload through the application object's "mainAppInstance".
    Q_INVOKABLE QString validAuthToken();
    // Opens the account page in the browser through a one-time link from the service; done runs on the GUI thread
    // with the text to show the user when it could not.
    void openAccountManagement(std::function<void(bool opened, const QString& failure)> done);
    UIController* getUIController() const { return uiController; }

    using RunningConfigurationRead = std::function<void(const std::optional<ConfigTypes::TunnelConfig>&)>;
    // The active tunnel as the helper sees it, read like the listen port below and cached in the store; empty
    // without an active tunnel, while it is being stopped or when the helper gave none.
    void readActiveTunnelRuntimeConfig(const QString& requester, RunningConfigurationRead done);
    // The running tunnel's listen port, when its configuration could be read: asked on the thread pool, done runs on
    // the GUI thread (never once the application is quitting).
    void activeTunnelListenPort(const QString& requester, std::function<void(std::optional<int>)> done);
    void recordGetConfigurationRequest(bool fromTimer);
    // The latest handshake of the server's client tunnel (0: none yet), read like the listen port and stored; empty
    // when it could not be read.
    void readClientTunnelLastHandshake(const QString& serverId, std::function<void(std::optional<std::int64_t>)> done);
    // The running configuration (counted as a timer request) and, when asked for, the health-check data of the
    // active tunnel, read on the thread pool; done runs on the GUI thread (at once without an active tunnel),
    // never once the application is quitting.
    void readActiveTunnelAsync(std::function<void(IRuntimeStatsSource::TunnelReading)> done, bool withHealthCheckData);
    void getTunnelRxBytesAsync(const QString& serverId);
    // The counters of the server's client tunnel in the last stored reading; no helper call.
    ISessionCounters::Traffic lastReadTraffic(const QString& serverId) const;
    // Support-log text of the cached runtime record; keys never appear in it.
    Q_INVOKABLE QString exportRuntimeConfig();
    // A client's configuration for a peer of the server tunnel, with the client's private key when the server
    // made it; throws std::runtime_error without an active tunnel, std::out_of_range for a bad index.
    ConfigTypes::ClientConfig getGeneratedClientConfig(std::size_t index);
    std::vector<ConfigTypes::ClientConfig> getGeneratedClientConfigs();
    // Base64 of the PNG; empty on failure.
    QString generateQRCode(std::size_t index);
    // The public address last learnt, used in generated client configurations.
    void setKnownPublicIp(const std::string& address);
    bool hasClientConfigForServer(const QString& serverId) const;
    QString getActiveServerId() const { return activeServerId; }
    bool takeHelperInitializationInProgress();
    // The NAT-type check (MainApp_NatType.cpp): armed at start-up, by major network changes and by every
    // successful helper initialisation; its result is the address manager's NAT record.
    WireGuard::NatTypeCheckManager* getNatTypeCheck() const { return natTypeCheck; }
    std::shared_ptr<WireGuard::NetworkAddressManager> getNetworkAddressManager() const { return networkAddressManager; }
    bool isConnectionOrTraversalActive() const;
    // The NAT-traversal engine's blocking STUN work, run on the thread pool: the public mapping of a local port
    // (from the deployment's STUN servers), and the server tunnel socket's mappings through the helper as
    // "address:port" texts (empty where a server gave none). The callback runs on the GUI thread, and never once
    // the application is quitting.
    void performStunRequestAsync(int localPort,
                                 std::function<void(bool ok, const QString& mappedAddress, int mappedPort)> callback);
    void probeServerMappingAsync(int port, bool askAllServers,
                                 std::function<void(std::vector<std::string> endpoints)> callback);
    WireGuard::NatTraversalManager* getNatTraversalManager() const { return natTraversalManager; }
    // Devices in contact: the signalling link (while signed in), the contact handlers and client tunnels.
    WebSocketManager* getWebSocketManager() const { return webSocketManager.get(); }
    ContactHandler* getContactHandler() const { return contactHandler.get(); }
    QString getCurrentPublicIP() const { return currentPublicIp; }
    // What the server's statistics engine reads; lives as long as the application object.
    IRuntimeStatsSource* getRuntimeStatsSource() const;
    // Why a request to use a server was not sent (no answer will come for it).
    enum class ConnectRefusal { None, ServerMode, NotListed, ServiceLinkDown };
    // Asks one of the user's servers for a client tunnel; the tunnel starts when the server grants it.
    ConnectRefusal connectToServer(const QString& serverId);
    // Stops the client tunnel that is up or coming up; false when there is none.
    bool disconnectFromServer();
    bool setupClientTunnel(const QString& serverId, const ConfigTypes::ClientConfig& config);
    // done gets the asynchronous result of a start that was accepted (true returned), or, for a refused one, is
    // called with false before the false return.
    bool startClientTunnel(const QString& serverId, std::function<void(bool ok, const QString& error)> done = {});
    bool stopClientTunnel(const QString& serverId, std::function<void()> done = {});
    // As stopClientTunnel; done also gets the tunnel's counters read on the thread pool just before it was taken
    // down (empty when it could not be read or nothing was taken down).
    bool stopClientTunnelCounted(const QString& serverId,
                                 std::function<void(std::optional<ISessionCounters::Traffic>)> done);
    // Stops the active client tunnel, if any, and forgets the client tunnels.
    void stopAllClientTunnels();
    // Takes the active tunnel down: a client's ends its session through the connection ladder first. False when
    // there is nothing to stop; true at once when it is already being stopped.
    bool stopTunnel();
    // The active tunnel is being taken down: nothing more is asked of it.
    bool isTunnelBeingStopped() const;
    // Signs the user out: the link stops, every tunnel goes down, the stored tunnel ids are forgotten. A caller that
    // gives its name has each step logged under it as the step happens; a step that throws is logged and the rest
    // runs.
    void logout(const QString& caller = QString());
    // True while logout() runs: what it ends (a connection attempt, a session) ends by the person's sign-out.
    bool isLoggingOut() const { return loggingOut; }

    // The client's connection ladder (MainApp_ConnectionLadder.cpp).
    ClientConnectionManager* getClientConnectionManager() const;
    // The clock the ladder and its session monitoring run on; tests drive a fake one.
    const LinkClock& getLadderClock() const { return *ladderClock; }
    // The health checks of the connected server (MainApp_HealthChecks.cpp); they outlive the ladder.
    ClientHealthChecks* getClientHealthChecks() { return &clientHealthChecks; }
    // Peer 0 of the server's stored client configuration; the running tunnel is not touched.
    bool updateServerEndpoint(const QString& serverId, const QString& endpoint);
    // Points the client tunnel at a new server endpoint, live when possible, else by a fresh start.
    bool updateTunnelEndpointForConnection(const Server& server, const QString& endpoint, int keepaliveSeconds,
                                           int listenPort, std::function<void(bool ok, const QString& error)> done);
    void markTunnelActiveAfterNatTraversal(const QString& tunnelId, bool clientTunnel);
    void markTunnelInactiveForNatTraversal(const QString& tunnelId, bool clientTunnel);

signals:
    void helperConnectionStatusChanged(QString status);
    void tunnelStatusChanged(QString status);
    void loginStatusChanged(bool isLoggedIn);
    void customURLReceived(QUrl url);
    // A second start without arguments: the person looks for the window.
    void windowRequested();
    // The run's window is made (none without a user interface): what starts with the run may read the back end the
    // sign-in screen selects (empty without a window).
    void userInterfaceReady(QString loginBackendSelection);
    void operationModeChangeStarted(QString mode);
    void operationModeChanged(QString mode);
    // A helper initialisation result was applied (a stale one is not: its fresh run reports instead).
    void helperInitializationFinished(bool success);
    void helperInstallOutcomeChanged();
    // The window's first screen is up (in the window or behind the tray) and the event loop runs: this version
    // starts, whatever became of its helper.
    void firstScreenReached();
    void tunnelRxBytesReady(QString serverId, quint64 rxBytes);
    // A server's published state changed (its NAT type): the link announces the device mode again.
    void deviceModeRepublishRequested(QString mode);
    void publicIPUpdated(QString ip);
    // The session ended because the service no longer takes its token.
    void tokenExpired();
    // The signalling link starts (at a sign-in, or once the helper is ready for a session kept from the last run);
    // getWebSocketManager() is the link.
    void signallingLinkStarted();

public slots:
    void onReceivedMessageFromSecondaryInstance(quint32 instanceId, QByteArray message);
    void handleAppAboutToQuit();
    void onListenPortChanged(QString tunnelId, int newListenPort);
    // The link reports the token invalid: signs out only when the token holder confirms it.
    void handleInvalidToken();

private:
    void construct();
    void checkHelperService();
    void loadStoredConfigurations();
    void runHelperInitializationWorker(const HelperInitializationSnapshot& snapshot,
                                       QPointer<HelperInitializationScreen> screen, const QString& reason);
    void startHelperInitializationTask(QPointer<HelperInitializationScreen> screen,
                                       const HelperInitializationSnapshot& snapshot, const QString& reason);
    void startHelperInitialization(QPointer<HelperInitializationScreen> screen, const QString& reason);
    void reportHelperInitializationFailure(const HelperInitializationResult& result, const QString& reason,
                                           bool haveUi);
    void handleRepairResult(QPointer<HelperInitializationScreen> screen, bool repaired, bool serviceRestarted);
    void followTunnelStatus();
    void continueModeSwitch(const QString& oldMode, const QString& newMode);
    void completeModeSwitch(const QString& oldMode, const QString& newMode);
    void finishModeSwitch(const QString& oldMode, const QString& newMode, const char* tunnelState);
    void onSavedTunnelActivated(const std::string& tunnelId, const QString& oldMode, const QString& newMode,
                                bool success, const std::string& error);
    void onReusedServerTunnelActivated(const std::string& tunnelId, const QString& oldMode, const QString& newMode,
                                       bool success, const std::string& error);
    void onCreatedTunnelActivated(const std::string& tunnelId, bool success, const std::string& error);
    void onAfterLoginActivated(const std::string& tunnelId, bool reused, bool success, const std::string& error);
    // Shutdown waits for it; the wrapper outlives every tracked task. done, told whether every tunnel went,
    // follows on the GUI thread unless the application is quitting.
    void removeTunnelsInBackground(std::vector<std::string> tunnelIds, std::function<void(bool allRemoved)> done = {});
    // As removeTunnelsInBackground; next is dropped when the session changed meanwhile.
    void removeServerTunnels(const char* caller, std::vector<std::string> tunnelIds,
                             std::function<void(bool removed)> next);
    // The stored server tunnel goes; when serverRunsIt, the running one is marked gone too.
    void forgetServerIdentity(bool serverRunsIt);
    // Activates a server tunnel and, once it is up, reads the port it really listens on before done runs on the
    // GUI thread: the tunnel counts as up only after that, so no announcement or grant's answer names another port.
    // done never runs once the application object is gone or quitting.
    void activateServerTunnelAsync(const std::string& tunnelId,
                                   std::function<void(bool success, const std::string& failure)> done);
    // Waits for a call that holds the tunnels (a peers' sync, a stats read), which a tunnel just activated often
    // meets; off the GUI thread only.
    ServerListenPortReading readServerListenPort(const std::string& tunnelId) const;
    // Before the server tunnel counts as up; without a port read, its stored one is announced.
    void learnServerListenPort(const std::string& tunnelId, const ServerListenPortReading& reading);
    // Stores the endpoints in the server tunnel's record and logs what came of it; off the GUI thread too.
    void storeServerClientEndpoints(const std::string& tunnelId,
                                    const std::map<ConfigTypes::KeyBytes, std::string>& endpoints);
    void reportServerTunnelWithoutNat(const QString& tunnelId, const QString& reason);
    void processCommandLineUrl();
    QString readStoredTunnelId(bool server) const;
    bool writeStoredTunnelId(bool server, const std::string& tunnelId) const;
    // True when a stored id was there and is now empty; a file that cannot be emptied is logged under who.
    // openFailure, when given, is logged as an error with the path in place of the usual warning.
    bool clearStoredTunnelId(bool server, const char* who = "MainApp", const char* openFailure = nullptr) const;
    MainAppEnvironment::Clock::time_point now() const;
    QPointer<HelperInitializationScreen> helperInitializationScreen() const;
    void startNatTypeChecks();
    void createNatTraversalManager();
    void onMajorNetworkChange();
    void onNatTypeChanged();
    void setUpDevicesInContact();
    void tearDownDevicesInContact();
    void onLoginStatusChanged(bool loggedIn);
    void migrateLegacyDataIfNeeded();
    // Crash reports name the signed-in user; set again only when the user changed.
    void updateCrashReportingUser();
    void startSignalling();
    void stopSignalling();
    void onServiceRejectedToken(bool expired);
    void publishDeviceMode();
    // In server mode: announces the server again when its public or interface addresses are not the ones last
    // announced; a link checking its path announces once the check passes.
    void announceServerIfChanged();
    void announceChangedAddresses();
    void refreshPublicAddress();
    void refreshGatewayAddress();
    void onPublicAddress(const QString& ip);
    void onGatewayAddress(const QString& ip);
    void onConnectionRequestResult(const QString& serverId, bool accepted, const QString& message);
    // Fails every connection attempt still under way (a switch of mode leaves none to bring a tunnel up).
    void cancelClientAttempts();
    // Ends the session with the server in the ladder (its statistics and health checks end with it), then takes its
    // tunnel down; stopped runs once the tunnel is down, or at once when no stop could start.
    void endClientConnection(const QString& serverId, const QString& reason, ClientConnectionManager::LossCause cause,
                             std::function<void()> stopped);
    void followClientTunnel(const QString& status);
    void onTunnelStopped(const std::string& tunnelId, bool success, const std::string& failure);
    std::shared_ptr<NamedPipeClientWin> helperPipe() const;
    // The host of the first peer's endpoint in the stored client configuration; empty when there is none.
    QString storedServerHost(const QString& tunnelId, bool warnIfUnreadable = false) const;
    void routeServerBeforeStart(const QString& tunnelId, std::function<void()> proceed);
    void routeServerAfterStart(const QString& tunnelId);
    void routeServerAtEndpoint(const QString& tunnelId, const QString& host);
    // The link to the service stays outside a client tunnel an attempt brings up, from its activation until the
    // attempt ends; a tunnel brought up outside an attempt keeps nothing outside.
    void keepServiceOutsideBeforeStart(std::function<void()> proceed);
    bool attemptUnderWay() const;
    // An attempt ended: tunnels brought up from now on keep the service inside; a connected one's own kept hosts
    // follow its routes again, and the link moves into it.
    void releaseServiceAfterAttempt(const QString& serverId, bool connected);
    // Starts the client tunnel with its stored configuration, which names the new endpoint; done hears the outcome.
    void startTunnelWithNewEndpoint(const QString& id, std::function<void(bool, const QString&)> done);
    void onServersUpdated(const std::vector<Server>& servers);
    static void applyDeploymentTls();
    std::optional<Server> listedServer(const QString& serverId) const;

    MainAppEnvironment environment;
    SignInFlow signInFlow;
    std::shared_ptr<WireGuard::NetworkAddressManager> networkAddressManager;
    std::unique_ptr<WireGuard::IWireGuardWrapper> wireGuardWrapper;
    std::shared_ptr<WireGuard::WireGuardConfigManager> configManager;
    bool tunnelActive = false;
    bool tunnelActivationInProgress = false;
    bool switchingFromServerMode = false;
    std::optional<QString> modeSwitchTarget;
    std::optional<QString> modeAfterSwitch;
    std::string stoppingTunnelId;
    std::string activeTunnelId;
    // The port a server tunnel listens on, read as it came up and kept current by the listen-port watcher.
    struct TunnelListenPort {
        std::string tunnelId;
        int port = 0;
    };
    std::optional<TunnelListenPort> runningServerListenPort;
    bool helperConnected = false;
    HelperInstallOutcome helperInstall = HelperInstallOutcome::NotNeeded;
    std::atomic<bool> helperInitialized{false};
    std::atomic<bool> helperInitializationInProgress{false};
    MainAppEnvironment::Clock::time_point lastHelperHealthCheck{};
    bool helperHealthCheckRunning = false;
    MainAppEnvironment::Clock::time_point lastHelperReinitializationAttempt{};
    int helperHealthFailureCount = 0;
    ISession* authManager = nullptr;
    UIController* uiController = nullptr;
    QString operationMode;
    QString deviceName;
    QString deviceLocation;
    std::mutex backgroundTasksMutex;
    std::vector<QFuture<void>> backgroundTasks;
    QString activeServerId;
    std::map<QString, QString> clientTunnels;
    QString lastNoNatReason;
    std::unique_ptr<SingleInstanceGuard> singleInstance;
    std::unique_ptr<QApplication> singleApplication;
    QTimer* helperStatusTimer = nullptr;
    QTimer* tunnelStatusTimer = nullptr;
    std::unique_ptr<LinkTimer> addressAnnouncementTimer;
    std::unique_ptr<LinkTimer> publicIpRefreshTimer;
    std::unique_ptr<LinkTimer> upnpRefreshTimer;
    std::atomic<bool> shuttingDown{false};
    std::atomic<std::uint64_t> sessionCounter{0};
    QStringList startArguments;
    QNetworkAccessManager* accountLinkNetwork = nullptr;
    QString crashReportUserId;
    QString crashReportUserEmail;
    QString crashReportUserName;

    // Network sharing through the kernel NAT ("Performance Mode"): the stored check result, re-checks, the
    // prompt and the elevated installation (MainApp_NatReadiness.cpp).
public:
    static constexpr const char* kWinNatPromptEnabledKey = "WinNat/PromptEnabled";
    static constexpr long long kWinNatInstallTimeoutMs = 1200000;
    static constexpr long long kWinNatRestartTimeoutMs = 5000;
    // Status number of an elevated run that did not complete.
    static constexpr int kWinNatInstallNotRun = 4;

    void evaluateWinNatAtStartup();
    void scheduleWinNatWorkflow();
    void refreshWinNatStatusAsync(bool showResultDialog);
    void applyWinNatStatus(const WinNat::CheckResult& result, bool emitSignal);
    void rerunWinNatChecks();
    void maybeShowWinNatPrompt();
    bool shouldShowWinNatPrompt();
    void requestWinNatInstallFromSettings();
    void startWinNatInstallWorkflow();
    using ElevatedRun = decltype(MainAppEnvironment::runElevated);
    // On a thread of its own: the child's exit code read as a status, or kWinNatInstallNotRun.
    static int runElevatedWinNatInstall(const ElevatedRun& run, const std::vector<std::string>& arguments);
    void finishWinNatInstallWorkflow(int status);
    void setWinNatInstallInProgress(bool value);
    void setWinNatPromptEnabled(bool value);
    // Shutdown: drops the installation without waiting for it, then waits for a running re-check.
    void abandonWinNatWorkflow();
    bool isWinNatInstallInProgress() const { return winNatInstallInProgress; }

signals:
    void winNatStatusChanged(int status);
    void winNatInstallStateChanged(bool inProgress);

    // The device's name and location (MainApp_DeviceIdentity.cpp).
public:
    QString getDeviceName() const { return deviceName; }
    QString getDeviceLocation() const { return deviceLocation; }
    // Stored in the settings; a new name also goes to the service while the link is up.
    void setDeviceName(const QString& name);
    void setDeviceLocation(const QString& location);

signals:
    void deviceNameChanged(QString name);
    void deviceLocationChanged(QString location);

private:
    void handleWinNatRecheckResult();
    void handleWinNatInstallFinished(int status);
    QWidget* winNatDialogParent() const;

    bool winNatPromptShown = false;
    bool winNatInstallInProgress = false;
    QFutureWatcher<int>* winNatInstallWatcher = nullptr;
    QFutureWatcher<WinNat::CheckResult>* winNatRecheckWatcher = nullptr;
    bool winNatRecheckShowsResult = false;
    std::optional<std::string> clientTunnelIdFor(const QString& serverId) const;
    std::uint64_t rxBytesOfTunnel(const std::string& tunnelId);
    // The tunnel's running configuration, empty when the helper gave none. Off the GUI thread too (the pool, the
    // helper initialisation's worker): the wrapper outlives every tracked task and locks for itself.
    std::optional<ConfigTypes::TunnelConfig> readRunningConfiguration(const std::string& tunnelId) const;
    // As above, read on the thread pool and stored; done runs on the GUI thread, never once the application is
    // quitting.
    void readRunningConfigurationAsync(const std::string& tunnelId, RunningConfigurationRead done);
    // A reading that reached the GUI thread: cached, and for the running server tunnel its clients' endpoints kept.
    void noteRunningConfiguration(const std::string& tunnelId, const ConfigTypes::TunnelConfig& record);
    static std::optional<int> listenPortOf(const std::optional<ConfigTypes::TunnelConfig>& record);
    RuntimeConfigRequestStats runtimeConfigRequests{[this] { return now(); }};
    std::string knownPublicIp;

    WireGuard::NetworkChangeMonitor* networkChangeMonitor = nullptr;
    WireGuard::NatTypeCheckManager* natTypeCheck = nullptr;
    WireGuard::NatTraversalManager* natTraversalManager = nullptr;
    // Devices in contact.
    friend class MainAppContactHost;
    friend class MainAppServerPeers;
    std::unique_ptr<MainAppServerPeers> serverPeers;
    std::unique_ptr<MainAppContactHost> contactHost;
    std::unique_ptr<ContactHandler> contactHandler;
    std::unique_ptr<WebSocketManager> webSocketManager;
    std::unique_ptr<IAsyncTunnelControl> clientTunnelControl;
    std::unique_ptr<ClientTunnelLifecycle> clientTunnelLifecycle;
    WireGuard::PublicAddressFetcher* publicAddressFetcher = nullptr;
    QString currentPublicIp;
    // A device mode update that came while the link was checking its path; sent once the check passes.
    bool deviceModeUpdateDeferred = false;
    bool loggingOut = false;
    // Servers whose connection request this device sent and whose grant starts the tunnel.
    QStringList requestedServers;
    // The user's servers as last listed.
    std::vector<Server> knownServers;

    // The connection ladder; torn down before the devices-in-contact handlers it is attached to.
    friend class MainAppConnectionHost;
    friend class MainAppNatTraversalHost;
    friend class MainAppRendezvousHost;
    void setUpConnectionLadder();
    void tearDownConnectionLadder();
    // The post-connect DNS check asks under the domain of the service the link goes to.
    void armDnsCheck();
    std::shared_ptr<LinkClock> ladderClock;
    std::unique_ptr<ServerEndpointKeeper> serverEndpointKeeper;
    std::unique_ptr<MainAppNatTraversalHost> natTraversalHost;
    std::unique_ptr<NatTraversalEngine> natTraversalEngine;
    std::unique_ptr<MainAppRendezvousHost> rendezvousHost;
    std::unique_ptr<NatTraversalRendezvous> natRendezvous;
    std::unique_ptr<RelayRequests> relayRequests;
    std::unique_ptr<RendezvousConnectionSignalling> connectionSignalling;
    std::unique_ptr<Quillmere::Analytics::SessionAnalytics> sessionAnalytics;
    std::unique_ptr<MainAppConnectionHost> connectionHost;
    std::unique_ptr<ClientConnectionManager> clientConnectionManager;
    std::unique_ptr<MainAppRuntimeStatsSource> runtimeStatsSource;
    void startClientHealthChecks(const QString& serverId);
    ClientHealthChecks clientHealthChecks;
};
