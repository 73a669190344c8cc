#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>

class MainApp;
#include <QMainWindow>
class QStackedWidget;
class QLabel;
class QPushButton;
class QWidget;
class HelperInitializationScreen;
class ServerListPanel;
class RuntimeStatsManager;
class RuntimeStatsView;
class SystemTrayManager;

// The window of the program, as far as the application core needs one so far: the helper-initialisation
// screen and one status page that follows the helper, the mode and the tunnel.
class UIController : public QObject {
    Q_OBJECT

public:
    explicit UIController(MainApp* mainApp, QObject* parent = nullptr);
    ~UIController() override;

    HelperInitializationScreen* helperInitializationScreen() const { return initializationScreen; }
    ServerListPanel* serverListPanel() const { return serverPanel; }
    RuntimeStatsView* runtimeStatsView() const { return statsView; }
    RuntimeStatsManager* getRuntimeStatsManager() const { return runtimeStatsManager; }
    QMainWindow* mainWindow() const { return window; }
    SystemTrayManager* systemTrayManager() const { return trayManager; }
    bool isFirstRunCompleted() const;

    void setHelperInitializationStatus(const QString& status, const QString& detail);
    void showHelperInitializationScreen();
    void handleHelperInitialized();
    void showHelperError(const QString& message);
    void showInitialScreen();
    void showLoginScreen(bool tokenExpired);
    bool handleCustomURL(const QUrl& url);
    void showServerModeDisabled(const QString& reason);
    void showLimitedServerMode(const QString& message);
    // The session's token could not be renewed for a reason that may pass; the user stays signed in.
    void showNetworkIssue(const QString& message);

private:
    void refreshStatusPage();
    void wireServerListPanel();
    void setUpRuntimeStats();
    // The statistics run and show only while this device is a server.
    void followServerMode();

    MainApp* mainApp;
    QPointer<QMainWindow> window;
    QStackedWidget* stack = nullptr;
    HelperInitializationScreen* initializationScreen = nullptr;
    QWidget* statusScreen = nullptr;
    QLabel* statusPage = nullptr;
    QPushButton* signInButton = nullptr;
    QPushButton* signOutButton = nullptr;
    ServerListPanel* serverPanel = nullptr;
    RuntimeStatsView* statsView = nullptr;
    RuntimeStatsManager* runtimeStatsManager = nullptr;
    SystemTrayManager* trayManager = nullptr;
    QString notice;
    QString helperStatus = "Disconnected";
    QString tunnelStatus = "Inactive";
    // The connected server's last measured latency; empty while no health checks run.
    QString latency;
};
