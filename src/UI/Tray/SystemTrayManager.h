#pragma once

#include <QElapsedTimer>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

class ITrayHost;
class QAction;
class QMenu;
class QStackedWidget;
class QWidget;

// The tray icon with its menu and balloons. It shows the tunnel state, and closing or minimising the main
// window only hides it; a click on the icon brings it back just above the icon.
class SystemTrayManager : public QObject {
    Q_OBJECT

public:
    static constexpr int kRetryMs = 1000;  // how often availability is checked while there is no tray
    static constexpr int kBalloonMs = 5000;

    SystemTrayManager(ITrayHost* host, QWidget* mainWindow, QObject* parent = nullptr);
    ~SystemTrayManager() override;

    void show();
    void showWindow();
    // For a start that needs nothing of the person: the window stays hidden behind the icon, but shows where no
    // tray host gives an icon to bring it back.
    void stayInTray();
    // False when there is no tray to show it (no tray host, or one that shows no messages): the notice is dropped.
    bool showNotification(const QString& title, const QString& message);
    void updateStatus(bool connected);
    void setUpdateBadge(bool shown);
    QPoint windowPosition(int width, int height) const;
    void positionWindow(QWidget* window) const;
    QString iconPath(bool connected) const;
    QIcon createIcon(bool connected) const;
    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }

    // Where a window of the given size goes: centred 30 px above a usable icon geometry, else the
    // bottom-right corner of the available area, else its middle.
    static QPoint positionNear(const QRect& iconGeometry, bool haveIcon, const QRect& available, int width, int height);
    static QString describeGeometry(const QRect& rectangle);
    static QString describeScreens();

signals:
    void activateWindow();
    void notificationClicked();
    // The menu's "Settings": the window is to show the settings.
    void settingsRequested();

public slots:
    void onTrayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void onConnect();
    void onDisconnect();
    void onShowSettings();
    void onShowUI();
    void onQuit();
    void updateTheme();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createMenu();
    void createTrayIcon();
    QString modeLabel() const;

    ITrayHost* host;
    QPointer<QWidget> mainWindow;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* menu = nullptr;
    QAction* connectAction = nullptr;
    QAction* disconnectAction = nullptr;
    QAction* settingsAction = nullptr;
    QAction* showAction = nullptr;
    QAction* quitAction = nullptr;
    bool connected = false;
    bool updateBadge = false;
    int showWindowAttempts = 0;
    QElapsedTimer showWindowWatch;
    QPointer<QStackedWidget> stack;
};
