#pragma once

#include <QObject>
#include <QPointer>
#include <QStackedWidget>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <memory>

#include "UI/ServerOverview/DeviceActiveNotices.h"
#include "UI/ServerOverview/IServerTunnelView.h"

class MainApp;
class QLabel;
class QPushButton;
class QRect;
class HelperInitializationScreen;
class WelcomeScreen;
class LoginScreen;
class ModeSelectionScreen;
class ServerListPanel;
class RuntimeStatsManager;
class SystemTrayManager;
class ServerOverviewScreen;
class ClientDetailsScreen;
class TrustedDevicesScreen;
struct ConnectionStats;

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
    bool isFirstRunCompleted() const { return onboardingComplete; }

    // Called by the application core while the helper starts.
    void showHelperInitializationScreen();
    void setHelperInitializationStatus(const QString& status, const QString& detail);
    void showHelperError(const QString& message);
    void handleHelperInitialized();

    // Navigation: each reports its screen and selects its page (by widget, never by index).
    void showInitialScreen();
    void showWelcomeScreen();
    void showLoginScreen(bool tokenExpired);
    void showModeSelection();
    void showDeviceList();
    void showServerOverviewScreen();

    // Notices raised by the application core.
    void showNetworkIssue(const QString& message);
    void showServerModeDisabled(const QString& reason);
    void showLimitedServerMode(const QString& message);

public slots:
    // A quillmere:// link handed over by a second start; true when it signed the user in.
    bool handleCustomURL(const QUrl& url);
    void onQuitRequested();

private:
    void setupScreens();
    void setupConnections();
    void applyTheme();
    void trackScreenNavigation(const QString& screenName);
    void selectPage(QWidget* page);
    void refreshContainerLayout();
    void fitStackToCurrentPage();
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
    bool modeChangeInProgress = false;
    bool modeChangeToServer = false;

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
    void onAuthStatusChanged(bool isLoggedIn);
    void onOperationModeChangeStarted(const QString& mode);
    void onOperationModeChanged(const QString& mode);
    void deleteTemporaryKeyFiles();
    HelperInitializationScreen* initializationScreen = nullptr;
    WelcomeScreen* welcomeScreen = nullptr;
    LoginScreen* loginScreen = nullptr;
    ModeSelectionScreen* modeSelectionScreen = nullptr;

public:
    // Stand-in until the device list lands: one status page with the mode and the user's servers.
    ServerListPanel* serverListPanel() const { return serverPanel; }

private:
    void wireDeviceList();
    void refreshStatusPage();
    QWidget* statusScreen = nullptr;
    QLabel* statusPage = nullptr;
    QPushButton* signInButton = nullptr;
    QPushButton* signOutButton = nullptr;
    ServerListPanel* serverPanel = nullptr;
    QString notice;
    QString helperStatus = QStringLiteral("Disconnected");
    QString tunnelStatus = QStringLiteral("Inactive");

    // Client connection glue (UIController_ClientConnection.cpp).
    void onTunnelStatusChanged(const QString& status);
    void onConnectionRequestResult(const QString& serverId, bool accepted, const QString& message);
    void onLatencyMeasured(int latencyMs);
    void onHealthChecksStopped();
    // The connected server's last measured latency; empty while no health checks run.
    QString latency;

    // Device list (src/UI/DeviceList).

    // Connection card, monitoring display and failure report (UIController_ConnectionMonitoring.cpp,
    // UIController_FailureReport.cpp).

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
    // The statistics run only while this device is a server.
    void followServerMode();
    void onClientStatsUpdated(const QString& deviceId, const ConnectionStats& stats);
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

    // Updates (UIController_UpdateNotifications.cpp).
};
