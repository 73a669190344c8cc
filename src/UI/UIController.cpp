/*
 * Owns the program's window and the stack of pages in it, and decides which page is on top. A
 * typical show function records the navigation, prepares its page, selects it and then has the
 * window laid out and placed by refreshContainerLayout() and positionMainContainer(). A start goes
 * from the helper page through handleHelperInitialized() to showInitialScreen(), which picks the
 * page by onboarding, sign-in and stored mode. Bringing the window on screen is left to the tray
 * manager, which is created after the window and the stack because it looks both up. The size
 * rules at the end keep the window large enough for the current page and the update banner.
 */
#include "UI/UIController.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QLayout>
#include <QScreen>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <utility>

#include "Analytics/QuillmereAnalyticsManager.h"
#include "Connection/RuntimeStatsManager.h"
#include "ISession.h"
#include "MainApp.h"
#include "UI/DeviceList/DeviceListScreen.h"
#include "UI/Dialogs/UpdateDialog.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/HelperInstallNotice.h"
#include "UI/MainAppDeviceListHost.h"
#include "UI/MainAppTrayHost.h"
#include "UI/Onboarding/LoginScreen.h"
#include "UI/Onboarding/ModeSelectionScreen.h"
#include "UI/Onboarding/WelcomeScreen.h"
#include "UI/Overlays/InApp.h"
#include "UI/ProgramWindow.h"
#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/ServerOverview/ServerOverviewScreen.h"
#include "UI/ServerOverview/TrustedDevicesScreen.h"
#include "UI/Settings/DeviceSettingsScreen.h"
#include "UI/Settings/DomainSelectionScreen.h"
#include "UI/Settings/IDeviceSettingsSource.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Tray/SystemTrayManager.h"
#include "UI/UIControllerLog.h"
#include "Utils/Logger.h"

namespace {

constexpr int kUpdateBannerDelayMs = 500;

using UIControllerLog::errorWithoutSource;
using UIControllerLog::infoWithoutSource;

// Notes the first time the window is painted, which the start-up benchmark waits for.
class FirstPaintLogger : public QObject {
public:
    using QObject::QObject;

protected:
    // It watches without swallowing anything, since it returns false. The filter is removed at
    // once so that a second paint is not logged, while the object is deleted later because it is
    // still running its own method.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            infoWithoutSource(QStringLiteral("UIController: Main window first painted"));
            watched->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }
};

// The window and the stack paint their own background, so nothing of the desktop shows through.
void makeOpaque(QWidget* widget) {
    widget->setAttribute(Qt::WA_TranslucentBackground, false);
    widget->setAttribute(Qt::WA_NoSystemBackground, false);
    widget->setAttribute(Qt::WA_OpaquePaintEvent, true);
    widget->setAutoFillBackground(true);
}

}  // namespace

UIController::UIController(MainApp* app, QObject* parent) : QObject(parent), mainApp(app) {
    // A missing key is a first start: the welcome screen comes first.
    onboardingComplete = !QSettings().value("appFirstRun", true).toBool();
    // Without an application the name and location stay empty, and showDeviceList() falls back to
    // a general name.
    if (mainApp) {
        deviceName = mainApp->getDeviceName();
        deviceLocation = mainApp->getDeviceLocation();
    }
    // Builds the window and its stack before the tray manager exists: the manager filters the
    // window's events and searches it for the stack in its constructor.
    setupScreens();
    infoWithoutSource(QStringLiteral("UIController: Creating SystemTrayManager - systray icon will be created"));
    systemTrayManager = new SystemTrayManager(new MainAppTrayHost(mainApp, this), containerWidget, this);
    infoWithoutSource(QStringLiteral("UIController: SystemTrayManager created"));
    setupConnections();
    // The logger is a child of the controller, so it is also freed when the window is never
    // painted and it cannot remove itself.
    containerWidget->installEventFilter(new FirstPaintLogger(this));
    infoWithoutSource(QStringLiteral("UIController: Calling systemTrayManager->show()"));
    systemTrayManager->show();
    infoWithoutSource(QStringLiteral("UIController: systemTrayManager->show() completed"));
}

// The window has no parent: it goes with the controller, and every screen with it.
UIController::~UIController() {
    // The update sheet goes with the window, after the banner its signals would still reach.
    if (updateDialog) disconnect(updateDialog, nullptr, this, nullptr);
    // The banner goes with the window: there is no window left to fit to it.
    if (updateBanner) updateBanner->removeEventFilter(this);
    // The window goes while the tray manager, a child of this object, still exists; the manager
    // holds it in a QPointer, which reads null from here on. deviceListHost is a member and is
    // destroyed after this body, so the device list keeps a valid host until it is gone itself.
    delete containerWidget;
}

void UIController::setupScreens() {
    containerWidget = new ProgramWindow();
    containerWidget->setObjectName("containerWidget");
    containerWidget->setWindowTitle(tr("Quillmere"));
    containerWidget->setWindowIcon(QIcon(":/resources/icons/AppIcon.ico"));
    // Given the window as parent, the layout installs itself there. With no margins or spacing the
    // stack reaches the window's edges.
    auto* layout = new QVBoxLayout(containerWidget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    mainStack = new QStackedWidget();
    mainStack->setObjectName("mainStack");
    mainStack->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    layout->addWidget(mainStack);
    makeOpaque(containerWidget);
    makeOpaque(mainStack);
    infoWithoutSource(
        QStringLiteral("UIController::setupScreens: containerWidget %1").arg(describeWidget(containerWidget)));
    infoWithoutSource(QStringLiteral("UIController::setupScreens: mainContainer %1").arg(describeWidget(mainStack)));

    // The pages in their stack order; each screen group adds its own at its place.
    initializationScreen = new HelperInitializationScreen();
    mainStack->addWidget(initializationScreen);

    // Welcome, sign-in and mode selection.
    welcomeScreen = new WelcomeScreen();
    mainStack->addWidget(welcomeScreen);
    loginScreen = new LoginScreen();
    mainStack->addWidget(loginScreen);
    modeSelectionScreen = new ModeSelectionScreen();
    mainStack->addWidget(modeSelectionScreen);

    // Device list, then device settings.
    deviceListHost = std::make_unique<MainAppDeviceListHost>(mainApp);
    deviceListScreen = new DeviceListScreen();
    // The list gets null when there is no application, rather than a host with nothing behind it.
    deviceListScreen->setMainApp(mainApp ? deviceListHost.get() : nullptr);
    deviceListScreen->setForceEmptyServerList(QSettings().value("debug_force_empty_server_list", false).toBool());
    serverDetailsPanel = new ServerDetailsScreen();
    // There are two of these screens: this one is embedded in the device list as its connection
    // card, the one made further down is a page of its own.
    serverDetailsPanel->setEmbedded(true);
    deviceListScreen->setConnectionCard(serverDetailsPanel);
    mainStack->addWidget(deviceListScreen);
    setupSettingsScreens();

    // Server overview, client details, server details, website rules, trusted devices.
    setupServerScreens();
    serverDetailsScreen = new ServerDetailsScreen();
    mainStack->addWidget(serverDetailsScreen);
    // The page must exist by now although it is not created here; it is added at this point to
    // keep its place in the stack order.
    mainStack->addWidget(domainSelection);

    // Can run only when all the pages it themes have been created, because it calls each one
    // directly.
    applyTheme();
    // Connected only now because adding the first page to an empty stack already changes the
    // current page, when the others do not exist yet. The call below does the first fitting by
    // hand. On later changes the layout is refreshed before the stack is fitted, in the order of
    // these connections.
    connect(mainStack, &QStackedWidget::currentChanged, this, &UIController::refreshContainerLayout);
    connect(mainStack, &QStackedWidget::currentChanged, this, &UIController::fitStackToCurrentPage);
    fitStackToCurrentPage();
}

void UIController::applyTheme() {
    // No stack means that setupScreens() has not run, so the pages do not exist either.
    if (!mainStack) return;
    // Renames the stack to match the selector below, which confines the background to the stack
    // itself. A lookup by the earlier name fails from here on; the tray manager finds the stack by
    // type instead.
    mainStack->setObjectName("mainContainer");
    const QString background = ThemeManager::toRgbaString(ThemeManager::instance()->backgroundColor());
    mainStack->setStyleSheet(
        QStringLiteral("QWidget#mainContainer {    background-color: %1;    border-radius: 0px;}").arg(background));
    welcomeScreen->applyTheme();
    loginScreen->applyTheme();
    modeSelectionScreen->applyTheme();
    deviceListScreen->applyTheme();
    deviceSettings->applyTheme();
    serverDetailsScreen->applyTheme();
    domainSelection->applyTheme();
    trustedDevicesScreen->applyTheme();
}

// Must run before currentScreenName changes hands, since it reports the old name with the new one.
// The first call reports an empty previous name, and showing the same screen again is recorded as
// a step from it to itself.
void UIController::trackScreenNavigation(const QString& screenName) {
    Logger::debug(QStringLiteral("UIController: Screen navigation: %1 -> %2").arg(currentScreenName, screenName),
                  QString(), 0);
    Quillmere::Analytics::QuillmereAnalyticsManager::instance().trackScreenView(screenName, currentScreenName);
    currentScreenName = screenName;
}

void UIController::selectPage(QWidget* page) {
    // Selecting the page already on top emits no currentChanged, so the slots that lay out and fit
    // the stack do not run then. That is why callers refresh the layout themselves.
    if (mainStack && page) mainStack->setCurrentWidget(page);
}

// A null page means home: the server overview or the device list, by the mode of the moment.
void UIController::returnTo(QWidget* page) {
    if (page == deviceSettings) {
        // Its summaries follow what the sub-page changed.
        showDeviceSettings();
    } else if (page) {
        // This path records no navigation, unlike the show functions used in the other branches.
        selectPage(page);
        refreshContainerLayout();
        positionMainContainer();
    } else if (homePage() == serverOverviewScreen) {
        showServerOverviewScreen();
    } else {
        showDeviceList();
    }
}

// The mode is read on each call, so the answer follows a mode switch. Without an application, or
// in a mode other than "server", home is the device list.
QWidget* UIController::homePage() const {
    if (mainApp && mainApp->getOperationMode() == QLatin1String("server")) return serverOverviewScreen;
    return deviceListScreen;
}

void UIController::showHelperInitializationScreen() {
    trackScreenNavigation(QStringLiteral("HelperInitializationScreen"));
    // A start that needs nothing of the person stays in the tray: the first screen, a helper failure or a sign-in
    // shows the window when it comes, and so does the first screen where there is no tray.
    selectPage(initializationScreen);
}

void UIController::setHelperInitializationStatus(const QString& status, const QString& detail) {
    if (!initializationScreen) return;
    initializationScreen->updateStatus(status, detail);
}

void UIController::showHelperError(const QString& message) {
    if (!initializationScreen) return;
    initializationScreen->showError(message);
    // The start may have been hidden in the tray until now, and an error needs to be seen.
    if (systemTrayManager) systemTrayManager->showWindow();
}

// The first screen takes over at once; an update report held back meanwhile follows it.
void UIController::handleHelperInitialized() {
    if (initializationScreen) initializationScreen->onHelperInitialized();
    showInitialScreen();
    replayDeferredUpdatePopup();
}

void UIController::showInitialScreen() {
    QSettings settings;
    // Presence is tested apart from the value, because the later read falls back to "client" and
    // could not tell a mode never chosen from a client.
    const bool modeStored = settings.contains(MainApp::kDeviceModeKey);
    // The tests run from left to right, so a missing application or session simply counts as
    // signed out.
    const bool loggedIn = mainApp && mainApp->getSession() && mainApp->getSession()->isLoggedIn();
    infoWithoutSource(
        QStringLiteral("UIController::showInitialScreen: onboardingComplete=%1 loggedIn=%2 deviceModeSelected=%3 "
                       "deviceMode=%4")
            .arg(int(onboardingComplete))
            .arg(int(loggedIn))
            .arg(int(modeStored))
            .arg(modeStored ? settings.value(MainApp::kDeviceModeKey).toString() : QStringLiteral("<unset>")));
    // The order is the rule: unfinished onboarding wins even over a valid sign-in, and a missing
    // sign-in wins over a stored mode. Someone signed in with "server" stored passes all three
    // tests and gets the overview.
    if (!onboardingComplete)
        showWelcomeScreen();
    else if (!loggedIn)
        showLoginScreen(false);
    else if (!modeStored)
        showModeSelection();
    else if (settings.value(MainApp::kDeviceModeKey, "client").toString() == QLatin1String("server"))
        showServerOverviewScreen();
    else
        showDeviceList();
    // The welcome, sign-in and mode pages have already brought up the window. The device list and
    // the overview have not, so for them this call decides: hidden with a tray icon, shown without
    // one.
    if (systemTrayManager) systemTrayManager->stayInTray();
    positionMainContainer();
    applyTheme();

    const QString current = QCoreApplication::applicationVersion();
    const QString last = settings.value("lastKnownVersion").toString();
    infoWithoutSource(
        QStringLiteral("UIController::showInitialScreen: currentVersion=%1, lastKnownVersion=%2").arg(current, last));
    // Any difference counts, a step back to an older version too. With "2.1.0" stored and "2.2.0"
    // running this is true; with nothing stored it is false, so a first start announces no update.
    const bool updated = !last.isEmpty() && !current.isEmpty() && last != current;
    if (updated) infoWithoutSource(QStringLiteral("Update detected: %1 -> %2").arg(last, current));
    // The helper this start could not install or update is said in place of a plain "updated".
    const QString helperNotice =
        mainApp && !std::exchange(helperInstallNoticeGiven, true)
            ? HelperInstallNotice::forFirstScreen(mainApp->helperInstallOutcome(), updated ? current : QString())
            : QString();
    // The helper notice is asked for once per controller: std::exchange() sets the flag and
    // returns its old value, so later calls get an empty text. The application is tested first, so
    // a call without one does not use up that single chance. When both reasons hold, the helper
    // notice is the one shown.
    if (updated || !helperNotice.isEmpty()) {
        if (systemTrayManager) systemTrayManager->showWindow();
        const QString notice = helperNotice.isEmpty()
                                   ? tr("Quillmere has been successfully updated to version %1.").arg(current)
                                   : helperNotice;
        // A helper notice is never good news here: the flag marks the banner accordingly and
        // decides below whether it is remembered.
        const bool good = helperNotice.isEmpty();
        // The texts are captured by value because this function has long returned when the timer
        // fires, and with this as context nothing fires after the controller is gone. Only the
        // helper banner is kept, in helperInstallBanner, so that it can be reached later.
        QTimer::singleShot(kUpdateBannerDelayMs, this, [this, notice, good] {
            QWidget* banner = InApp::showNoticeBanner(mainStack, notice, good, true);
            if (!good) helperInstallBanner = banner;
        });
    }
    // Storing the running version makes the next start compare equal; otherwise the update banner
    // would come back each time. sync() writes it without waiting for the event loop. An unknown
    // version leaves the stored one alone.
    if (!current.isEmpty()) {
        settings.setValue("lastKnownVersion", current);
        settings.sync();
    }
}

void UIController::showWelcomeScreen() {
    trackScreenNavigation(QStringLiteral("WelcomeScreen"));
    // Resets the member, not the stored setting, so a later showInitialScreen() in this run leads
    // back here until onboarding is marked complete again.
    onboardingComplete = false;
    selectPage(welcomeScreen);
    infoWithoutSource(QStringLiteral("UIController::showWelcomeScreen: calling showWindow() | container %1")
                          .arg(describeWidget(containerWidget)));
    // The page is selected before this call, because a hidden window is sized and placed by its
    // contents when shown.
    if (systemTrayManager) systemTrayManager->showWindow();
    infoWithoutSource(QStringLiteral("UIController::showWelcomeScreen: showWindow() returned | container %1")
                          .arg(describeWidget(containerWidget)));
    refreshContainerLayout();
    // With the window now on screen this no longer moves it, but only holds it at the least size
    // the page needs.
    positionMainContainer();
}

QString UIController::loginBackendSelection() const {
    return loginScreen ? loginScreen->getSelectedBackend() : QString();
}

void UIController::showLoginScreen(bool tokenExpired) {
    // Signed out, nothing is connected or served: the connection views and the statistics stop their timers.
    stopConnectionMonitoring();
    if (runtimeStatsManager && runtimeStatsManager->isRunning()) runtimeStatsManager->stopPeriodicUpdates();
    trackScreenNavigation(QStringLiteral("LoginScreen"));
    // Coming back from elsewhere the screen is as it first was: an address offered for an earlier sign-in is spent.
    if (mainStack->currentWidget() != loginScreen) loginScreen->clearBrowserUnavailable();
    // Both cases act on the message, since the screen is reused and an expiry notice from an
    // earlier visit would otherwise still be there.
    if (tokenExpired)
        loginScreen->showSessionExpiredMessage();
    else
        loginScreen->clearSessionExpiredMessage();
    // Selected only after the test above, which needs to see the page being left; the other way
    // round it would always find the sign-in screen.
    selectPage(loginScreen);
    infoWithoutSource(
        QStringLiteral("UIController::showLoginScreen: calling showWindow() tokenExpired=%1 | container %2")
            .arg(int(tokenExpired))
            .arg(describeWidget(containerWidget)));
    if (systemTrayManager) systemTrayManager->showWindow();
    infoWithoutSource(QStringLiteral("UIController::showLoginScreen: showWindow() returned | container %1")
                          .arg(describeWidget(containerWidget)));
    refreshContainerLayout();
    positionMainContainer();
}

void UIController::showModeSelection() {
    trackScreenNavigation(QStringLiteral("ModeSelectionScreen"));
    // The reset choice appears only when there is a server configuration to reset. It is asked for
    // on each visit, as that can change between visits.
    if (mainApp) modeSelectionScreen->setResetOptionVisible(mainApp->hasServerConfig());
    selectPage(modeSelectionScreen);
    if (systemTrayManager) systemTrayManager->showWindow();
    refreshContainerLayout();
    positionMainContainer();
}

void UIController::showDeviceList() {
    trackScreenNavigation(QStringLiteral("DeviceListScreen"));
    // The name is set on each visit, so a change of deviceName reaches the list the next time it
    // is shown.
    deviceListScreen->setCurrentDeviceName(deviceName.isEmpty() ? tr("This Device") : deviceName);
    if (mainApp) {
        deviceListScreen->setDeviceMode(mainApp->getOperationMode());
        if (runtimeStatsManager && runtimeStatsManager->isRunning()) runtimeStatsManager->stopPeriodicUpdates();
    }
    // Unlike the welcome, sign-in and mode pages, this one does not bring up the window, so a
    // start can arrive here and stay in the tray.
    selectPage(deviceListScreen);
    refreshContainerLayout();
    positionMainContainer();
}

void UIController::showServerOverviewScreen() {
    trackScreenNavigation(QStringLiteral("ServerOverviewScreen"));
    infoWithoutSource(QStringLiteral("UIController: showServerOverviewScreen called"));
    // Support reads where the switch broke off; the caller still gets the exception.
    try {
        // The page is built and selected inside the guarded part, together with the layout and
        // placing, so a failure in any of these steps is logged.
        showServerOverviewPage();
        refreshContainerLayout();
        infoWithoutSource(QStringLiteral("UIController: Positioning main container"));
        positionMainContainer();
    } catch (const std::exception& exception) {
        errorWithoutSource(
            QStringLiteral("UIController: Exception in showServerOverviewScreen: %1").arg(exception.what()));
        // A bare throw passes on the same exception with its own type; throwing the variable would
        // cut it down to std::exception.
        throw;
    } catch (...) {
        // Reached by anything thrown that does not derive from std::exception, which has no text
        // to log.
        errorWithoutSource(QStringLiteral("UIController: Unknown exception in showServerOverviewScreen"));
        throw;
    }
    infoWithoutSource(QStringLiteral("UIController: showServerOverviewScreen completed successfully"));
}

void UIController::onDeviceSettingsRequested() { showDeviceSettings(); }

void UIController::onQuitRequested() { QCoreApplication::quit(); }

void UIController::showNotice(const QString& title, const QString& message) {
    // The banner carries the message alone and the title goes only to the tray. The result of the
    // tray call is not needed, because the page already shows the notice even where no balloon can
    // appear.
    if (mainStack) InApp::showNoticeBanner(mainStack->currentWidget(), message, false, false);
    Logger::warning(QStringLiteral("UIController: ") + message, QString(), 0);
    if (systemTrayManager) systemTrayManager->showNotification(title, message);
}

// Returns false when there is no tray manager or the tray cannot show messages. No banner stands
// in for it, so the caller has to choose another way.
bool UIController::showTrayNotice(const QString& title, const QString& message) {
    return systemTrayManager && systemTrayManager->showNotification(title, message);
}

void UIController::showNetworkIssue(const QString& message) { showNotice(tr("Connection Issue"), message); }

void UIController::showLimitedServerMode(const QString& message) { showNotice(tr("Limited Server Mode"), message); }

void UIController::showServerModeDisabled(const QString& reason) {
    // An empty reason gets a general text. The log entry and the balloon go out at once, while the
    // banner waits for the next turn of the event loop: placed now, it would lie on the page about
    // to be left.
    const QString text =
        reason.isEmpty() ? tr("Server mode couldn't start. Quillmere has switched back to client mode.") : reason;
    Logger::warning(QStringLiteral("UIController: ") + text, QString(), 0);
    if (systemTrayManager) systemTrayManager->showNotification(tr("Server Mode Disabled"), text);
    // The banner belongs on the device list that the switch back to client mode leads to.
    QTimer::singleShot(0, this, [this, text] {
        // The list is selected first, so the current widget on the next line is the page that is
        // to carry the banner.
        showDeviceList();
        if (mainStack) InApp::showNoticeBanner(mainStack->currentWidget(), text, false, false);
    });
}

// Works out at once what Qt would otherwise do later from the event loop, so that code which reads
// sizes right afterwards gets the new ones. It is safe to repeat, and goes from the window down to
// the page, as each size depends on the one above.
void UIController::refreshContainerLayout() {
    if (!mainStack || !containerWidget) return;
    QLayout* windowLayout = containerWidget->layout();
    if (windowLayout) windowLayout->activate();
    if (mainStack->layout()) mainStack->layout()->activate();
    if (QWidget* page = mainStack->currentWidget()) {
        // The window's own size is the fallback; the layout's inner rectangle is preferred because
        // it leaves out margins.
        QSize size = containerWidget->size();
        if (windowLayout && windowLayout->contentsRect().isValid() && !windowLayout->contentsRect().isEmpty())
            size = windowLayout->contentsRect().size();
        if (size.isValid() && !size.isEmpty()) {
            // The page takes its size from the stack after the resize, not from the wish, because
            // the stack's own minimum and maximum may have limited it.
            mainStack->resize(size);
            page->resize(mainStack->size());
        }
        // Tells the layouts above that the size hint may have changed; update() only asks for a
        // repaint.
        page->updateGeometry();
        page->update();
        if (page->layout()) page->layout()->activate();
    }
    mainStack->updateGeometry();
    mainStack->update();
    containerWidget->updateGeometry();
    containerWidget->update();
}

int UIController::updateBannerHeight() const {
    // isHidden() asks about the banner itself, so one that is set to show counts even while the
    // window is off screen; isVisible() would be false then.
    if (!updateBanner || updateBanner->isHidden()) return 0;
    const int width = containerWidget ? containerWidget->width() : updateBanner->width();
    // A banner with wrapped text grows taller as the window gets narrower, so its height is asked
    // for at the window's width.
    return updateBanner->hasHeightForWidth() ? updateBanner->heightForWidth(width) : updateBanner->sizeHint().height();
}

void UIController::fitStackToCurrentPage() {
    if (!mainStack) return;
    const QWidget* page = mainStack->currentWidget();
    const int height = page ? page->sizeHint().height() : 0;
    // The limits left by the page before are lifted first, or a shorter page would keep the taller
    // one's minimum.
    mainStack->setMinimumHeight(0);
    mainStack->setMaximumHeight(QWIDGETSIZE_MAX);
    // A page without a layout can give a hint of -1, and then no minimum is set.
    if (height > 0) mainStack->setMinimumHeight(height);
    mainStack->updateGeometry();
    if (!containerWidget) return;
    // A window clearly taller than the page keeps the height the person gave it. At a window
    // height of 600, a hint of 590 gives 602 and resizes, while a hint of 500 gives 512 and does
    // not. A hidden window is always fitted.
    if ((height >= 1 && height + 12 >= containerWidget->height()) || !containerWidget->isVisible())
        containerWidget->adjustSize();
}

// The window is never smaller than the page's least size and the update banner above the stack: a banner that came
// on a window at the page's least size took its room from the page and pushed the page's bottom bar out of the
// window.
void UIController::holdPageAndUpdateBanner() {
    // A window without its layout is being taken down: its banner going tells of nothing to fit.
    if (!mainStack || !containerWidget || !containerWidget->layout()) return;
    const QWidget* page = mainStack->currentWidget();
    if (!page) return;
    QSize least = page->minimumSize();
    if (!least.isValid()) return;
    // A page that sets no least height leaves it to the window's layout, which counts the banner itself.
    if (least.height() > 0) least.rheight() += updateBannerHeight();
    // With a page of at least 400 by 600 and a banner of 48 the minimum becomes 400 by 648. A
    // window of 500 by 600 grows to 500 by 648, since expandedTo() takes the larger value in each
    // direction, and one of 500 by 700 stays as it is. When the banner goes the minimum drops
    // again, but the window is not made smaller.
    containerWidget->setMinimumSize(least);
    if (containerWidget->width() < least.width() || containerWidget->height() < least.height())
        containerWidget->resize(containerWidget->size().expandedTo(least));
}

bool UIController::eventFilter(QObject* watched, QEvent* event) {
    // These two show and hide events concern the banner's own state within its parent, not the
    // window appearing or vanishing around it. A layout request comes when the banner's contents
    // change and may need another height.
    if (watched == updateBanner &&
        (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent ||
         event->type() == QEvent::LayoutRequest) &&
        containerWidget && containerWidget->isVisible())
        // At once, before the window's layout takes the banner's room from the page.
        holdPageAndUpdateBanner();
    // The event is passed on in every case, so the banner still handles it itself.
    return QObject::eventFilter(watched, event);
}

void UIController::positionMainContainer() {
    if (!mainStack || !systemTrayManager || !containerWidget) return;
    refreshContainerLayout();
    // A window on screen keeps its place: only the least size is enforced, and the placing below
    // is for hidden windows.
    if (containerWidget->isVisible()) {
        holdPageAndUpdateBanner();
        return;
    }
    // Must come before the position is asked for, which depends on the final width and height.
    containerWidget->adjustSize();
    const QWidget* page = mainStack->currentWidget();
    infoWithoutSource(
        QStringLiteral("UIController::positionMainContainer: page=%1 before %2")
            .arg(page ? (page->objectName().isEmpty() ? QString(page->metaObject()->className()) : page->objectName())
                      : QStringLiteral("<null>"),
                 describeWidget(containerWidget)));
    const QPoint position = systemTrayManager->windowPosition(containerWidget->width(), containerWidget->height());
    containerWidget->move(position);
    // The screen is looked up for the log alone. The point is used as given; when the tray manager
    // later shows the window, it places it again and keeps it within the screen.
    const QScreen* screen = QGuiApplication::screenAt(position);
    if (!screen) screen = QGuiApplication::primaryScreen();
    infoWithoutSource(QStringLiteral("UIController::positionMainContainer: moved to (%1,%2) screen=%3 after %4")
                          .arg(position.x())
                          .arg(position.y())
                          .arg(screen ? screen->name() : QStringLiteral("<null>"), describeWidget(containerWidget)));
}

QString UIController::describeRect(const QRect& rect) {
    if (rect.isNull()) return QStringLiteral("<null>");
    if (rect.isEmpty()) return QStringLiteral("<empty>");
    return QStringLiteral("x=%1 y=%2 w=%3 h=%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

QString UIController::describeWidget(const QWidget* widget) {
    if (!widget) return QStringLiteral("<null>");
    // Numbers are filled in by their place number, so %10 and %11 are read as two digits. The
    // flags are printed in hexadecimal to be compared with Qt's own values, and vis is 0 for a
    // widget inside a hidden window even if it was never hidden itself.
    return QStringLiteral("ptr=0x%1 obj=%2 vis=%3 nativeAttr=%4 flags=0x%5 geom(%6) frame(%7) size=%8x%9 hint=%10x%11")
        .arg(quintptr(widget), 0, 16)
        .arg(widget->objectName().isEmpty() ? QStringLiteral("<unnamed>") : widget->objectName())
        .arg(int(widget->isVisible()))
        .arg(int(widget->testAttribute(Qt::WA_NativeWindow)))
        .arg(uint(widget->windowFlags()), 0, 16)
        .arg(describeRect(widget->geometry()), describeRect(widget->frameGeometry()))
        .arg(widget->width())
        .arg(widget->height())
        .arg(widget->sizeHint().width())
        .arg(widget->sizeHint().height());
}
