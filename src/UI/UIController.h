#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStackedWidget>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Connection/ClientConnectionManager.h"
#include "Connection/IRuntimeStatsSource.h"
#include "Signalling/DomainRule.h"
#include "Signalling/Server.h"
#include "UI/ServerDetails/ConnectionRateSampler.h"
#include "UI/ServerOverview/DeviceActiveNotices.h"
#include "UI/ServerOverview/IServerTunnelView.h"
#include "UI/Widgets/UpdateBanner.h"
#include "WireGuard/ConfigTypes.h"

class MainApp;
class DeviceListScreen;
class MainAppDeviceListHost;
class QRect;
class HelperInitializationScreen;
class WelcomeScreen;
class LoginScreen;
class ModeSelectionScreen;
class RuntimeStatsManager;
class ServerDetailsScreen;
class QTimer;
class SystemTrayManager;
class PlatformNotificationManager;
class UpdateDialog;
class UpdateManager;
class UpdateNotificationPolicy;
class DeviceSettingsScreen;
class DomainSelectionScreen;
class IDeviceSettingsSource;
class ServerOverviewScreen;
class ClientDetailsScreen;
class TrustedDevicesScreen;
struct ConnectionStats;
struct ServerStats;

// The program's one window and everything shown in it: every screen is created once, stacked and switched,
// never recreated; the controller turns the screens' requests into calls of the application core and the
// managers' reports into views. Its member functions live in files by concern (UIController_*.cpp); each
// screen group keeps its members and slots in a block of its own below.
class UIController : public QObject {
    Q_OBJECT

public:
    explicit UIController(MainApp* mainApp, QObject* parent = nullptr);
    ~UIController() override;

    QWidget* mainWindow() const { return containerWidget; }
    QStackedWidget* screenStack() const { return mainStack; }
    SystemTrayManager* getSystemTrayManager() const { return systemTrayManager; }
    RuntimeStatsManager* getRuntimeStatsManager() const { return runtimeStatsManager; }
    HelperInitializationScreen* helperInitializationScreen() const { return initializationScreen; }

    // Called by the application core while the helper starts.
    void showHelperInitializationScreen();
    void setHelperInitializationStatus(const QString& status, const QString& detail);
    void showHelperError(const QString& message);
    void handleHelperInitialized();

    // Navigation: each reports its screen and selects its page (by widget, never by index).
    void showInitialScreen();
    void showWelcomeScreen();
    void showLoginScreen(bool tokenExpired);
    // The back end the sign-in screen selects; empty before it exists.
    QString loginBackendSelection() const;
    void showModeSelection();
    void showDeviceList();
    void showServerOverviewScreen();

    // Notices raised by the application core.
    // A notice from the tray; false when no tray showed it (it is then only logged).
    bool showTrayNotice(const QString& title, const QString& message);
    void showNetworkIssue(const QString& message);
    void showServerModeDisabled(const QString& reason);
    void showLimitedServerMode(const QString& message);

public slots:
    // A quillmere:// link handed over by a second start; true when it signed the user in.
    bool handleCustomURL(const QUrl& url);
    void onQuitRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setupScreens();
    void setupConnections();
    void wireServiceLinkNotice();
    void giveHomesTheLink();
    void applyTheme();
    void trackScreenNavigation(const QString& screenName);
    void selectPage(QWidget* page);
    // Back to the page a sub-page was opened from; without one, to this device's home.
    void returnTo(QWidget* page);
    // This device's home: the server overview in server mode, else the list of servers.
    QWidget* homePage() const;
    void refreshContainerLayout();
    void fitStackToCurrentPage();
    void holdPageAndUpdateBanner();
    int updateBannerHeight() const;
    void positionMainContainer();
    void showNotice(const QString& title, const QString& message);
    static QString describeWidget(const QWidget* widget);
    static QString describeRect(const QRect& rect);

    MainApp* mainApp;
    QPointer<QWidget> containerWidget;
    QPointer<QStackedWidget> mainStack;
    SystemTrayManager* systemTrayManager = nullptr;
    RuntimeStatsManager* runtimeStatsManager = nullptr;
    QString deviceName;
    QString deviceLocation;
    QString currentScreenName;
    bool onboardingComplete = false;
    // The helper install this start could not make is told once, at the first screen the run reaches.
    bool helperInstallNoticeGiven = false;
    // That notice's banner over the stack, closed once the helper is current again.
    QPointer<QWidget> helperInstallBanner;
    bool modeChangeInProgress = false;
    bool modeChangeToServer = false;
    // The settings' start-fresh that removes the old server identity: the mode to switch to once it is gone, and the
    // application core's session it began in. The removal goes on to the switch only within that session.
    struct FreshStart {
        QString mode;
        std::uint64_t session = 0;
    };
    std::optional<FreshStart> modeAfterFreshStart;

    // Onboarding: helper start-up, welcome, sign-in and the choice of mode (UIController_SignIn.cpp).
    void wireOnboarding();
    void onWelcomeCompleted();
    void onLoginRequested();
    void onLoginCompleted(const QString& token, const QString& refreshToken);
    void onLoginCancelled();
    void onModeSelectionBack();
    void onClientModeSelected();
    void onServerModeSelected(bool regenerate);
    void onRegenerateServerRequested();
    void onLogoutRequested();
    void onTokenExpired();
    void onSignallingLinkEstablished();
    void onAuthStatusChanged(bool isLoggedIn);
    void onOperationModeChangeStarted(const QString& mode);
    void onOperationModeChanged(const QString& mode);
    void deleteTemporaryKeyFiles();
    HelperInitializationScreen* initializationScreen = nullptr;
    WelcomeScreen* welcomeScreen = nullptr;
    LoginScreen* loginScreen = nullptr;
    ModeSelectionScreen* modeSelectionScreen = nullptr;

    // The client's home is the device list page (wired in wireDeviceList).
    void wireDeviceList();

    // Client connection glue (UIController_ClientConnection.cpp).
    void onTunnelStatusChanged(const QString& status);
    void onConnectionRequestResult(const QString& serverId, bool accepted, const QString& message);

public:
    DeviceListScreen* getDeviceListScreen() const { return deviceListScreen; }

private slots:
    void onConnectToServer(Server server);
    void onUseServer(Server server);
    void onDisconnectFromServer(Server server);
    void onServerListUpdated(std::vector<Server> list);
    void onConnectionPhaseChanged(const QString& serverId, ClientConnectionManager::ConnectionPhase phase,
                                  const QString& message);
    void onConnectionProgress(const QString& serverId, int progressPercent, const QString& message);
    void onConnectionCompleted(const QString& serverId, bool success, const QString& message,
                               ClientConnectionManager::ConnectionPhase phase);
    void onConnectionLost(const QString& serverId, const Server& server, const QString& reason,
                          ClientConnectionManager::LossCause cause);
    // A connected server failing its health checks (UIController_HealthFailure.cpp).
    void onConnectionStateChanged(const QString& deviceId, bool isConnected);
    // The stand-alone connection page's buttons.
    void onDisconnectRequested();
    void onCancelConnectionRequested();
    void onRetryConnectionRequested();
    void onDismissConnectionRequested();
    void onShowConnectionDetails(Server server);

private:
    void setServerConnected(const QString& serverId, bool connected);
    QWidget* showConnectionNotice(const QString& message, bool info = false);
    void endAutomaticDisconnect(const QString& serverId);
    // The last attempt's failure notice: a new attempt or a connection ends what it tells of.
    QPointer<QWidget> failureNotice;
    bool signedIn() const;
    ClientConnectionManager* connectionManager() const;
    Server currentServer;
    std::vector<Server> servers;
    // Epoch milliseconds of the last reconnect started after a loss; 0 before the first.
    qint64 lastAutoReconnectMs = 0;
    // When the tray last told of a health failure, on the ladder's clock; none before the first.
    std::optional<qint64> lastHealthFailureNoticeMs;

    // Device list (src/UI/DeviceList).
    DeviceListScreen* deviceListScreen = nullptr;
    std::unique_ptr<MainAppDeviceListHost> deviceListHost;

    // Connection card, monitoring display and failure report (UIController_ConnectionMonitoring.cpp,
    // UIController_FailureReport.cpp).
public:
    ServerDetailsScreen* getServerDetailsScreen() const { return serverDetailsScreen; }
    ServerDetailsScreen* getServerDetailsPanel() const { return serverDetailsPanel; }
    // The client connection glue drives these as an attempt succeeds, fails or ends.
    void startUdpHealthChecks();
    void stopUdpHealthChecks();
    void stopConnectionMonitoring();
    void resetConnectionTracking();
    void refreshTunnelAddresses();
    void updateConnectionTimer();
    void startAutomaticFailureReport(const QString& serverId, const QString& message);

private:
    void wireConnectionCard();
    // The connection a counter read was asked for, and when: a reading for another one is dropped.
    struct CounterRead {
        QString serverId;
        quint64 connection = 0;
    };
    // A connection's duration counts from here; its counter reads carry the connection's serial.
    void startConnectionClock();
    void showCounterReading(const CounterRead& read, const IRuntimeStatsSource::TunnelReading& reading);
    // The views of the client's connection: visible ones only, or every one that exists.
    QList<ServerDetailsScreen*> connectionViews() const;
    QList<ServerDetailsScreen*> allConnectionViews() const;
    // The panel while the device list holds it as its card.
    ServerDetailsScreen* embeddedConnectionView() const;
    // Whether the health checks that run are the connected server's.
    bool checksConnectedServer() const;
    // Gives the views the listed server an attempt is for, when it is not the one they show.
    void showAttemptServer(const QString& serverId);
    void onHealthCheckLatency(int latencyMs);
    void onHealthCheckMissed();
    std::optional<ConfigTypes::TunnelConfig> activeClientTunnelConfig() const;
    QString clientTunnelIp() const;
    QString calculateTunnelServerIp() const;
    void uploadFailureLogs(const QString& serverId, const QString& message, quint64 generation,
                           const QString& packagePath);
    void onFailureLogUploadFinished(const QString& serverId, quint64 generation, bool success);
    void onFailureLogPackagingFailed(quint64 generation);
    ServerDetailsScreen* serverDetailsScreen = nullptr;
    ServerDetailsScreen* serverDetailsPanel = nullptr;
    QTimer* connectionTimer = nullptr;
    QDateTime connectionStartTime;
    quint64 connectionSerial = 0;
    QString connectedServerId;
    // The server whose health-check results the views show; empty while none should.
    QString latencyServerId;
    ConnectionRateSampler rateSampler;
    // One counter read at a time: a slow helper skips ticks instead of piling reads up.
    bool counterReadInFlight = false;
    quint64 failureReportGeneration = 0;

    // Server overview, client details and trusted devices (UIController_ServerMode.cpp).
public:
    ServerOverviewScreen* serverOverview() const { return serverOverviewScreen; }
    TrustedDevicesScreen* trustedDevices() const { return trustedDevicesScreen; }
    void onEditTrustedDevicesRequested();

private:
    static constexpr int kStatsUpdateIntervalMs = 1000;
    static constexpr int kStatsHealthCheckTimeoutSeconds = 120;
    void setupServerScreens();
    void wireServerOverview();
    void showServerOverviewPage();
    void startServerStatistics();
    // The statistics run only while this device is a server.
    void followServerMode();
    void onClientStatsUpdated(const QString& deviceId, const ConnectionStats& stats);
    void onServerStatsUpdated(const ServerStats& stats);
    void showClientDetailsFor(const QString& deviceId);
    void onRemovePeerRequested(const QString& deviceId, const QString& deviceName);
    void confirmRemovePeer(const QString& deviceId, QPointer<QWidget> host);
    void forwardGeolocation(const QString& deviceId, double latitude, double longitude);
    std::unique_ptr<IServerTunnelView> serverTunnelView;
    ServerOverviewScreen* serverOverviewScreen = nullptr;
    ClientDetailsScreen* clientDetailsScreen = nullptr;
    TrustedDevicesScreen* trustedDevicesScreen = nullptr;
    DeviceActiveNotices deviceActiveNotices;
    // Trusted devices return to the page they were opened from.
    QPointer<QWidget> pageBeforeTrustedDevices;

    // Device settings and website rules (UIController_Settings.cpp).
public:
    DeviceSettingsScreen* deviceSettingsScreen() const { return deviceSettings; }
    DomainSelectionScreen* domainSelectionScreen() const { return domainSelection; }
    void showDeviceSettings();
    void onDeviceSettingsRequested();
    void onTraySettingsRequested();
    void showDomainSelection();
    void onEditDomainsRequested();

private:
    void setupSettingsScreens();
    void wireDeviceSettings();
    void followModeChangeInSettings();
    void loadDomainRules();
    void saveDomainRules();
    void onSettingsSaved(bool serverEnabled, const QString& newDeviceName, const QString& newDeviceLocation,
                         bool regenerateServer);
    bool freshStartUnderWay() const;
    void onDeviceSettingsBackRequested(bool isServerMode);
    void onDomainRulesSaved(const QList<DomainRule>& rules, bool allowAll);
    void onDomainSelectionCancelled();
    void showPreventSleepState();
    void showHelperInstallState();
    void onPreventSleepToggled(bool enabled);
    void onAutoStartToggled(bool enabled);
    void onAnalyticsToggled(bool enabled);
    void onAutoCheckUpdatesToggled(bool enabled);
    void onAutoDisconnectToggled(bool enabled);
    // "Disconnect Automatically": whether a server failing its health checks ends the connection.
    static constexpr const char* kAutoDisconnectKey = "connection/autoDisconnectOnHealthFailure";
    // How a connection that setting ended is told: the program's doing, never the person's.
    static constexpr const char* kHealthDisconnectReason =
        "Disconnected automatically: the server stopped answering its health checks";
    void onDebugResetOnboardingRequested();
    void onDebugForceEmptyServerListToggled(bool enabled);
    void onDebugReconnectToastToggled(bool enabled);
    void onDebugForceConnectionFailureRequested();
    DeviceSettingsScreen* deviceSettings = nullptr;
    DomainSelectionScreen* domainSelection = nullptr;
    std::unique_ptr<IDeviceSettingsSource> settingsSource;
    QList<DomainRule> domainRules;
    bool allowAllDomains = true;
    // Website rules return to the page they were opened from (the settings, or the connection page).
    QPointer<QWidget> pageBeforeDomainSelection;

    // Product analytics of the onboarding (the mode choice's buttons, the developer back end) and of the update
    // dialog and banner (UIController_Analytics.cpp).
private:
    void wireOnboardingAnalytics();
    void wireUpdateDialogAnalytics(UpdateDialog* dialog);
    void trackUpdateBannerClick(UpdateBanner::ClickSource source);

    // Updates (UIController_UpdateNotifications.cpp).
public:
    UpdateManager* getUpdateManager() const { return updateManager; }
    UpdateBanner* getUpdateBanner() const { return updateBanner; }
    UpdateDialog* getUpdateDialog() const;
    PlatformNotificationManager* getPlatformNotificationManager() const { return platformNotificationManager; }
    // The developer preview of the banner hides it again when this runs out.
    static constexpr const char* kBannerPreviewTimerName = "updateBannerPreviewTimer";
    // The settings toggle "Automatically check for updates": stored, and the automatic check started or stopped.
    void setAutoCheckUpdates(bool enabled);
    // Wires the window to an update manager (the controller makes its own at construction).
    void attachUpdateManager(UpdateManager* manager);
    void onCheckForUpdatesRequested();

private:
    void wireUpdates();
    void onUpdateAvailable(const QString& version, bool isCritical, bool isBackgroundCheck);
    void onUpdateBannerClicked(UpdateBanner::ClickSource source);
    UpdateDialog* createUpdateDialog();
    void presentUpdateDialog();
    void showUpdateBanner(const QString& version, bool critical);
    void applyUpdateBannerVisibility();
    void setUpdateBadgeVisible(bool visible);
    void showUpdateReminder(const QString& version);
    void notifyUpdate(const QString& version);
    void showUpdateTrayNotice(const QString& version);
    // False when the desktop has no notification service.
    bool showDesktopUpdateNotice(const QString& version, bool critical);
    void replayDeferredUpdatePopup();
    // Developer switches of the settings screen that show the update announcements on demand.
    void onDebugTestUpdateNotificationRequested();
    void onDebugTestSnoozeDialogRequested();
    void onDebugShowBlockingUpdateOverlayRequested();
    UpdateManager* updateManager = nullptr;
    PlatformNotificationManager* platformNotificationManager = nullptr;
    std::shared_ptr<UpdateNotificationPolicy> updatePolicy;  // shared: its deleter is made where it is complete
    QPointer<UpdateDialog> updateDialog;
    QPointer<UpdateBanner> updateBanner;
    bool updateBannerShown = false;
    bool updateDialogVisible = false;

    // Support: the issue reporter and the log collection dialog, each a window of its own
    // (UIController_Support.cpp).
public:
    void onReportIssueRequested();
    // A new issue reporter for the core's session (none without a core: it then sends without a token).
    static void openIssueReporter(MainApp* core);
    void onShowLogsRequested();

private:
    void wireSupportDialogs();
};
