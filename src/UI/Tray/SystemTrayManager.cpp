/*
 * Puts an icon with a menu and balloons in the system tray and turns closing or minimising the
 * main window into hiding it. The host's signals, theme changes and the badge all end in
 * updateStatus(), which keeps the connection state and redraws the icon and its tool tip. The
 * desktop may offer no tray at first or at all, so the icon pointer can stay null; the methods
 * test it, and closing, minimising and a hidden start behave differently without it. onShowUI() is
 * the way back to the window, and it places a hidden window by the icon's geometry, so callers try
 * to have the icon first.
 */
#include "UI/Tray/SystemTrayManager.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QResource>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QWidget>

#include "UI/Theme/ThemeManager.h"
#include "UI/Tray/ITrayHost.h"
#include "Utils/Logger.h"

namespace {

constexpr int kAboveIconGap = 30;
constexpr int kCornerMargin = 10;
// The icon is looked at twice after show(), because a desktop may place it only once the event
// loop has run.
constexpr int kPostShowCheckMs = 250;
constexpr int kLaterShowCheckMs = 1500;
// Both shares are of the image's width: at 64 pixels the dot's radius is 0.17 * 64 = 10.88, and
// the cleared ring reaches 0.07 * 64 = 4.48 further.
constexpr double kBadgeRadiusShare = 0.17;
constexpr double kBadgeRingShare = 0.07;
const char* const kWindowIcon = ":/resources/icons/AppIcon.ico";

void info(const QString& message) { Logger::info(message, QString(), 0); }
void warning(const QString& message) { Logger::warning(message, QString(), 0); }
void debug(const QString& message) { Logger::debug(message, QString(), 0); }

// Text rather than a number, so that several values fit into one arg() call that takes strings
// only.
QString flag(bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); }

// The names the welcome, sign-in and mode-selection screens give themselves.
bool isOnboardingPage(const QString& name) {
    // The match is on object names, so a screen renamed without a change here gets its label from
    // the operation mode instead.
    return name == QLatin1String("welcomeScreen") || name == QLatin1String("loginScreen") ||
           name == QLatin1String("modeSelectionScreen");
}

}  // namespace

SystemTrayManager::SystemTrayManager(ITrayHost* trayHost, QWidget* window, QObject* parent)
    : QObject(parent), host(trayHost), mainWindow(window) {
    info("SystemTrayManager: Constructor started - creating systray icon");
    // The actions come first: createTrayIcon() puts them into the menu and updateStatus() enables
    // and disables them without a null test.
    createMenu();
    createTrayIcon();
    info("SystemTrayManager: Constructor completed - systray icon created");
    connect(host, &ITrayHost::tunnelStatusChanged, this, [this](const QString& status) {
        // Two forms count as connected, and the case must match: "Active", and text such as
        // "Connected to Office". "Connecting" fails the prefix test and so counts as disconnected,
        // like every other status.
        updateStatus(status == QLatin1String("Active") || status.startsWith(QLatin1String("Connected to")));
    });
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, &SystemTrayManager::updateTheme);
    // A mode change leaves the connection as it is, but the tool tip names the mode, so the known
    // state is applied again.
    connect(host, &ITrayHost::operationModeChanged, this, [this] { updateStatus(connected); });
    // The signal tells of changes alone, so the state at the start has to be asked for.
    updateStatus(host->isTunnelActive());
    if (mainWindow) {
        mainWindow->installEventFilter(this);
        // The window's screen stack, whatever name its theme gives it.
        stack = mainWindow->findChild<QStackedWidget*>();
        if (stack) stack->installEventFilter(this);
    }
    // Runs once the stack is known: it ends in updateStatus(), whose tool tip takes the mode label
    // from the page on that stack.
    updateTheme();
}

// The menu has no parent and setContextMenu() takes no ownership, so it is deleted by hand. The
// icon and the actions are children of this object and go with it.
SystemTrayManager::~SystemTrayManager() { delete menu; }

// Makes the actions alone; the menu itself is built in createTrayIcon(), once there is a tray. As
// children of the manager the actions outlive the menu.
void SystemTrayManager::createMenu() {
    connectAction = new QAction(tr("Connect"), this);
    disconnectAction = new QAction(tr("Disconnect"), this);
    settingsAction = new QAction(tr("Settings"), this);
    showAction = new QAction(tr("Show Quillmere"), this);
    quitAction = new QAction(tr("Quit"), this);
    quitAction->setMenuRole(QAction::QuitRole);
    connect(connectAction, &QAction::triggered, this, &SystemTrayManager::onConnect);
    connect(disconnectAction, &QAction::triggered, this, &SystemTrayManager::onDisconnect);
    connect(settingsAction, &QAction::triggered, this, &SystemTrayManager::onShowSettings);
    connect(showAction, &QAction::triggered, this, &SystemTrayManager::onShowUI);
    connect(quitAction, &QAction::triggered, this, &SystemTrayManager::onQuit);
}

void SystemTrayManager::createTrayIcon() {
    info(QStringLiteral("SystemTrayManager::createTrayIcon: Starting tray icon creation (platform=%1, "
                        "trayAvailable=%2, supportsMessages=%3, screens=%4)")
             .arg(QGuiApplication::platformName(), flag(QSystemTrayIcon::isSystemTrayAvailable()),
                  flag(QSystemTrayIcon::supportsMessages()), describeScreens()));
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        warning("SystemTrayManager::createTrayIcon: System tray not available yet, will retry in 1 second");
        // Each failed attempt books the next one, so the check repeats every kRetryMs until a tray
        // appears. With this as context, a pending attempt is dropped when the manager goes. The
        // null test matters because show(), showWindow() or stayInTray() may have made the icon in
        // the meantime, and a second run would add another.
        QTimer::singleShot(kRetryMs, this, [this] {
            if (!m_trayIcon) createTrayIcon();
        });
        return;
    }
    info("SystemTrayManager::createTrayIcon: System tray is available, proceeding with icon creation");
    delete menu;
    menu = new QMenu();
    // A copy of the action's own font, so that only the weight changes and family and size stay.
    QFont bold = showAction->font();
    bold.setWeight(QFont::Bold);
    showAction->setFont(bold);
    menu->addAction(showAction);
    menu->setDefaultAction(showAction);
    menu->addSeparator();
    menu->addAction(settingsAction);
    menu->addSeparator();
    menu->addAction(quitAction);
    menu->setStyleSheet(ThemeManager::instance()->menuStyleSheet());

    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setContextMenu(menu);
    const QString path = iconPath(false);
    const QIcon icon = createIcon(false);
    m_trayIcon->setIcon(icon);
    m_trayIcon->setToolTip(tr("Quillmere %1 - Disconnected").arg(modeLabel()));
    // The two flags tell the failures apart: exists=0 means the image is not among the resources,
    // while exists=1 with isNull=1 means it is there but could not be loaded.
    info(QStringLiteral("SystemTrayManager::createTrayIcon: initialIconPath=%1 exists=%2 isNull=%3")
             .arg(path, flag(QResource(path).isValid()), flag(icon.isNull())));
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &SystemTrayManager::onTrayIconActivated);
    connect(m_trayIcon, &QSystemTrayIcon::messageClicked, this, &SystemTrayManager::notificationClicked);
    info("SystemTrayManager::createTrayIcon: Calling m_trayIcon->show() - systray icon should now be visible");
    m_trayIcon->show();
    info("SystemTrayManager::createTrayIcon: m_trayIcon->show() completed - systray icon is now visible");
    // Copied into both timers below. They have this as context, so neither runs after the manager
    // is gone.
    const auto reportVisibility = [this](const char* when) {
        if (!m_trayIcon) return;
        info(QStringLiteral("SystemTrayManager::createTrayIcon: %1 isVisible=%2 geometry=%3")
                 .arg(when, flag(m_trayIcon->isVisible()), describeGeometry(m_trayIcon->geometry())));
    };
    QTimer::singleShot(kPostShowCheckMs, this, [reportVisibility] { reportVisibility("post-show"); });
    QTimer::singleShot(kLaterShowCheckMs, this, [reportVisibility] { reportVisibility("+1.5s"); });
}

// Onboarding pages always count as a client; otherwise the operation mode decides.
QString SystemTrayManager::modeLabel() const {
    // The stack pointer is a QPointer and reads null once the window is destroyed, and an empty
    // stack has no current page; both cases fall through to the operation mode.
    if (stack && stack->currentWidget() && isOnboardingPage(stack->currentWidget()->objectName()))
        return tr("Client", "device mode");
    // Whatever is not exactly "server", an empty mode included, is labelled as a client. The
    // second argument of tr() tells translators which meaning of the word is wanted.
    return host->operationMode() == QLatin1String("server") ? tr("Server", "device mode") : tr("Client", "device mode");
}

// Also the general refresh: calling it with the state already held redraws the image and rebuilds
// the tool tip, which is how the theme, the mode and the badge take effect.
void SystemTrayManager::updateStatus(bool isConnected) {
    connected = isConnected;
    connectAction->setEnabled(!connected);
    disconnectAction->setEnabled(connected);
    const QIcon icon = createIcon(connected);
    // Without an icon the state is still kept and the actions are still set.
    if (!m_trayIcon) return;
    m_trayIcon->setIcon(icon);
    m_trayIcon->setToolTip(tr("Quillmere %1 - %2").arg(modeLabel(), connected ? tr("Connected") : tr("Disconnected")));
}

void SystemTrayManager::setUpdateBadge(bool shown) {
    // An unchanged value returns here, which spares redrawing the icon when the same answer is
    // reported again.
    if (shown == updateBadge) return;
    updateBadge = shown;
    updateStatus(connected);
}

// The taskbar's images follow the desktop's own preference, whatever the program's theme.
QString SystemTrayManager::iconPath(bool isConnected) const {
    // A connected tunnel on a dark desktop gives ":/resources/icons/quillmere-connected-dark.png".
    // The four combinations need an image of that name each.
    const bool darkTaskbar = ThemeManager::instance()->systemPrefersDark();
    return QStringLiteral(":/resources/icons/quillmere-%1-%2.png")
        .arg(isConnected ? "connected" : "disconnected", darkTaskbar ? "dark" : "light");
}

QIcon SystemTrayManager::createIcon(bool isConnected) const {
    QPixmap pixmap(iconPath(isConnected));
    // An image that cannot be loaded gives a null pixmap, which cannot be painted on; it goes on
    // without a badge, as an empty icon.
    if (updateBadge && !pixmap.isNull()) {
        const double width = pixmap.width();
        const double radius = kBadgeRadiusShare * width;
        // The dot sits in the top-left corner. At a width of 64 its centre is (11.38, 11.38), so
        // with a radius of 10.88 its edge stays half a pixel inside the image.
        const QPointF centre(radius + 0.5, radius + 0.5);
        // The painter ends with this block, before the pixmap is copied into the icon; a pixmap
        // must not be copied while it is being painted on.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // In this mode painting makes pixels transparent, whatever the brush colour. The larger
        // circle cuts a gap between the dot and the picture, and the part beyond the image's edge
        // is clipped.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.setBrush(Qt::black);
        const double ring = radius + kBadgeRingShare * width;
        painter.drawEllipse(centre, ring, ring);
        // Back to normal painting; left in the clearing mode, the dot would be erased too.
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setBrush(QColor(255, 90, 80));
        painter.drawEllipse(centre, radius, radius);
    }
    return QIcon(pixmap);
}

void SystemTrayManager::show() {
    info("SystemTrayManager::show() called");
    if (m_trayIcon) {
        info("SystemTrayManager::show(): Calling m_trayIcon->show()");
        m_trayIcon->show();
        info("SystemTrayManager::show(): m_trayIcon->show() completed");
    } else if (QSystemTrayIcon::isSystemTrayAvailable()) {
        info("SystemTrayManager::show(): Tray icon not created yet, creating it now");
        createTrayIcon();
    } else {
        // No retry is booked here: the attempt made in the constructor keeps its own timer running
        // until a tray appears.
        warning("SystemTrayManager::show(): m_trayIcon is null and system tray not available");
    }
}

void SystemTrayManager::showWindow() {
    // The watch is invalid between calls, so a call counts from 1. The count goes higher only if
    // this method is entered again before the outer call has finished.
    if (!showWindowWatch.isValid()) {
        showWindowWatch.start();
        showWindowAttempts = 0;
    }
    ++showWindowAttempts;
    if (showWindowAttempts == 1 || showWindowAttempts % 10 == 0)
        info(QStringLiteral("SystemTrayManager::showWindow: attempt=%1 elapsedMs=%2 trayAvailable=%3 trayIcon=%4 "
                            "trayVisible=%5 trayGeom=%6")
                 .arg(showWindowAttempts)
                 .arg(showWindowWatch.elapsed())
                 .arg(flag(QSystemTrayIcon::isSystemTrayAvailable()), flag(m_trayIcon != nullptr),
                      flag(m_trayIcon && m_trayIcon->isVisible()),
                      m_trayIcon ? describeGeometry(m_trayIcon->geometry()) : QStringLiteral("<null>")));
    // The icon is made and shown before the window, because the window's place is worked out from
    // the icon's geometry.
    if (!m_trayIcon && QSystemTrayIcon::isSystemTrayAvailable()) createTrayIcon();
    if (m_trayIcon && !m_trayIcon->isVisible()) m_trayIcon->show();
    onShowUI();
    showWindowWatch.invalidate();
    showWindowAttempts = 0;
}

void SystemTrayManager::stayInTray() {
    if (!m_trayIcon && QSystemTrayIcon::isSystemTrayAvailable()) createTrayIcon();
    // With an icon nothing more happens: a hidden window stays hidden, and one already on screen
    // is not hidden.
    if (m_trayIcon) return;
    info("SystemTrayManager: no tray host to return to the window from; showing it");
    onShowUI();
}

void SystemTrayManager::onShowUI() {
    if (!mainWindow) return;
    // Qt adds hints of its own to these, and changing a shown window's flags hides it: set only once.
    const Qt::WindowFlags frame = Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
    if (!mainWindow->windowFlags().testFlags(frame)) mainWindow->setWindowFlags(frame);
    mainWindow->setAttribute(Qt::WA_TranslucentBackground, false);
    mainWindow->setWindowTitle(tr("Quillmere"));
    mainWindow->setWindowIcon(QIcon(kWindowIcon));
    updateTheme();
    // A window already on screen keeps the place and size the person gave it; it only comes to the front.
    if (!mainWindow->isVisible()) {
        // Placed before it is shown so that it does not appear elsewhere and jump, and once more
        // afterwards, since showing polishes and lays out the widgets and can change the size the
        // place depends on.
        positionWindow(mainWindow);
        mainWindow->show();
        positionWindow(mainWindow);
    }
    mainWindow->raise();
    mainWindow->activateWindow();
    mainWindow->setFocus(Qt::OtherFocusReason);
    // This is the class's own signal, not the QWidget call of the same name above; listeners find
    // the window already shown and raised.
    emit activateWindow();
}

void SystemTrayManager::onTrayIconActivated(QSystemTrayIcon::ActivationReason reason) {
    // Trigger is the plain click. A right click arrives as Context and opens the menu without help
    // from here.
    if (reason == QSystemTrayIcon::Trigger) onShowUI();
}

// Nothing is marked as connected here: the icon changes when the host reports the new state
// through its signal.
void SystemTrayManager::onConnect() { host->connectTunnel(); }

void SystemTrayManager::onDisconnect() { host->disconnectTunnel(); }

void SystemTrayManager::onShowSettings() { emit settingsRequested(); }

// The host's shutdown stops the tunnels and resets the helper before the event loop ends; stopping a tunnel
// here and quitting in the same turn would leave its routes and DNS behind.
void SystemTrayManager::onQuit() { host->quit(); }

QPoint SystemTrayManager::positionNear(const QRect& iconGeometry, bool haveIcon, const QRect& available, int width,
                                       int height) {
    // With an icon at x=1800 y=1050, 24 by 24, and a window of 400 by 600, the centre is 1811, so
    // x is 1811 - 200 = 1611 and y is 1050 - 600 - 30 = 420. The point is not yet held inside a
    // screen.
    if (haveIcon && !iconGeometry.isNull() && !iconGeometry.isEmpty())
        return {iconGeometry.center().x() - width / 2, iconGeometry.top() - height - kAboveIconGap};
    if (available.isNull()) return {0, 0};
    // For a desktop that has an icon but reports no geometry for it. With an available area of
    // 1920 by 1040 at the origin, right() is 1919 and bottom() 1039, so a window of 400 by 600
    // goes to (1509, 429).
    if (haveIcon) return {available.right() - width - kCornerMargin, available.bottom() - height - kCornerMargin};
    return {available.width() / 2 - width / 2, available.height() / 2 - height / 2};
}

// The geometry is read afresh on each call, as the icon can move. The result can lie partly off
// the screen; positionWindow() corrects that, while a caller that moves the window itself gets the
// raw point.
QPoint SystemTrayManager::windowPosition(int width, int height) const {
    QScreen* primary = QGuiApplication::primaryScreen();
    return positionNear(m_trayIcon ? m_trayIcon->geometry() : QRect(), m_trayIcon != nullptr,
                        primary ? primary->availableGeometry() : QRect(), width, height);
}

void SystemTrayManager::positionWindow(QWidget* window) const {
    if (!window) return;
    window->adjustSize();
    const QSize hint = window->sizeHint();
    // A widget without a layout can report a hint of -1; its present size is used then.
    const int width = hint.width() > 0 ? hint.width() : window->width();
    const int height = hint.height() > 0 ? hint.height() : window->height();
    QPoint point = windowPosition(width, height);
    QScreen* screen = QGuiApplication::screenAt(point);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        // The upper limit is applied first and the lower one last, so for a window larger than the
        // area the left and top edges win. In an area from 0 to 1919, a window 400 wide asked to
        // x=1700 goes to 1519; one 2000 wide would get -81 and is brought back to 0.
        point.setX(std::max(area.left(), std::min(area.right() - width, point.x())));
        point.setY(std::max(area.top(), std::min(area.bottom() - height, point.y())));
    }
    window->move(point);
}

bool SystemTrayManager::eventFilter(QObject* watched, QEvent* event) {
    // Once the window is destroyed mainWindow is null, so late events pass straight on as well.
    if (watched != mainWindow) return QObject::eventFilter(watched, event);
    // A spontaneous event comes from the window system rather than from the program's own show()
    // or hide().
    if (event->type() == QEvent::Hide || event->type() == QEvent::Show)
        info(QStringLiteral("SystemTrayManager: window %1 (spontaneous=%2)")
                 .arg(event->type() == QEvent::Hide ? "hidden" : "shown", flag(event->spontaneous())));
    if (event->type() == QEvent::Close) {
        // Hidden without a tray icon, the window could never come back: closing it then ends the program.
        if (!m_trayIcon) {
            host->quit();
            return QObject::eventFilter(watched, event);
        }
        info(QStringLiteral("SystemTrayManager: window closed (spontaneous=%1), hiding it to the tray")
                 .arg(flag(event->spontaneous())));
        // Ignoring the event tells Qt that the close was refused, and returning true keeps it from
        // the window's own handler. Both leave the window alive, ready to be shown again.
        event->ignore();
        mainWindow->hide();
        return true;
    }
    // Without a tray icon a minimised window stays in the taskbar: hidden, nothing would bring it back.
    if (event->type() == QEvent::WindowStateChange && mainWindow->isMinimized() && m_trayIcon) {
        info(QStringLiteral("SystemTrayManager: window minimised (spontaneous=%1), hiding it to the tray")
                 .arg(flag(event->spontaneous())));
        // The minimised state is cleared before hiding, or the next show() would bring the window
        // back minimised. This change sends another state event, which finds the window no longer
        // minimised and so passes through.
        mainWindow->setWindowState(mainWindow->windowState() & ~Qt::WindowMinimized);
        mainWindow->hide();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void SystemTrayManager::updateTheme() {
    ThemeManager* theme = ThemeManager::instance();
    if (menu) menu->setStyleSheet(theme->menuStyleSheet());
    if (mainWindow) {
        // The selector names containerWidget, so the border and background do not spread to the
        // widgets inside; it works only while the window bears that object name.
        mainWindow->setStyleSheet(
            QStringLiteral("QWidget#containerWidget {    background-color: %1;    border-radius: 0px;    border: 1px "
                           "solid %2;}")
                .arg(ThemeManager::toRgbaString(theme->cardColor()),
                     theme->isDarkMode() ? "rgba(255,255,255,0.06)" : "rgba(255,255,255,0.35)"));
        mainWindow->setGraphicsEffect(nullptr);
    }
    // Redraws the icon as well, because its image depends on the desktop's light or dark
    // preference.
    updateStatus(connected);
}

bool SystemTrayManager::showNotification(const QString& title, const QString& message) {
    debug(QStringLiteral("SystemTrayManager::showNotification - title: '%1', message: '%2'").arg(title, message));
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    const bool messages = QSystemTrayIcon::supportsMessages();
    if (m_trayIcon && available && messages) {
        info(QStringLiteral("SystemTrayManager: Displaying notification - %1: %2").arg(title, message));
        // The time is a hint that some desktops ignore, and true means that the message was handed
        // to the tray, not that anyone saw it.
        m_trayIcon->showMessage(title, message, QSystemTrayIcon::Information, kBalloonMs);
        return true;
    }
    warning(
        QStringLiteral("SystemTrayManager: Cannot display notification '%1' - system tray not available").arg(title));
    debug(QStringLiteral("SystemTrayManager: Tray conditions - icon exists: %1, tray available: %2, supports "
                         "messages: %3")
              .arg(flag(m_trayIcon != nullptr), flag(available), flag(messages)));
    return false;
}

QString SystemTrayManager::describeGeometry(const QRect& rectangle) {
    // A null rectangle also counts as empty, so it is tested first. Width 0 with height 20 is
    // empty but not null.
    if (rectangle.isNull()) return QStringLiteral("<null>");
    if (rectangle.isEmpty()) return QStringLiteral("<empty>");
    return QStringLiteral("x=%1 y=%2 w=%3 h=%4")
        .arg(rectangle.x())
        .arg(rectangle.y())
        .arg(rectangle.width())
        .arg(rectangle.height());
}

QString SystemTrayManager::describeScreens() {
    QStringList entries;
    const auto screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i) {
        const QScreen* screen = screens[i];
        if (!screen) continue;
        // One entry per screen, such as "[0] DP-1 geom(...) avail(...) dpr=1.50"; the available
        // area leaves out taskbars and docks.
        entries << QStringLiteral("[%1] %2 geom(%3) avail(%4) dpr=%5")
                       .arg(i)
                       .arg(screen->name(), describeGeometry(screen->geometry()),
                            describeGeometry(screen->availableGeometry()))
                       .arg(screen->devicePixelRatio(), 0, 'f', 2);
    }
    return entries.isEmpty() ? QStringLiteral("<no screens>") : entries.join(QStringLiteral(" | "));
}
