// The window's controller over the application core with an in-memory helper: the first screen, the
// newcomer's road through sign-in to a mode, sign-out, an expired session and a link that comes back, and the
// pages reached from the connection page and the settings.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QQuickWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThreadPool>
#include <QUrlQuery>
#include <functional>

#include "Connection/RuntimeStatsManager.h"
#include "FakeHelperWrapper.h"
#include "HeldCallWatch.h"
#include "ISession.h"
#include "IsolatedAppEnvironment.h"
#include "MainApp.h"
#include "Platform/HelperServiceLocations.h"
#include "Platform/HelperSocketProblem.h"
#include "Signalling/AuthManager.h"
#include "Signalling/ContactHandler.h"
#include "Signalling/FileTokenStore.h"
#include "Signalling/ServiceEndpoints.h"
#include "UI/DeviceList/DeviceListScreen.h"
#include "UI/DeviceList/ServerIdentity.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/Onboarding/LoginScreen.h"
#include "UI/Onboarding/ModeSelectionScreen.h"
#include "UI/Onboarding/WelcomeScreen.h"
#include "UI/Overlays/InApp.h"
#include "UI/Overlays/NoticeBanner.h"
#include "UI/ScreenPixels.h"
#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/ServerOverview/ClientDetailsScreen.h"
#include "UI/ServerOverview/ServerOverviewScreen.h"
#include "UI/ServerOverview/TrustedDevicesScreen.h"
#include "UI/Settings/DeviceSettingsScreen.h"
#include "UI/Settings/DomainSelectionScreen.h"
#include "UI/Tray/SystemTrayManager.h"
#include "UI/UIController.h"
#include "UI/Widgets/BottomBar.h"
#include "UI/Widgets/WebSocketStatusWidget.h"
#include "Update/LogReportUploader.h"
#include "Utils/BlockingWork.h"
#include "Utils/DeploymentSettings.h"
#include "Utils/UserDataManager.h"

namespace {

constexpr int kWaitMs = 10000;

class TestSession : public ISession {
public:
    // The real token holder, whose expiry the window answers; its tokens are never used here.
    AuthManager* tokenHolder() const override { return holder; }
    AuthManager* holder =
        new AuthManager(std::make_unique<FileTokenStore>(QDir::tempPath() + "/unused-tokens"), {}, this);
    bool isLoggedIn() const override { return loggedIn; }
    QString getUserId() const override { return loggedIn ? QStringLiteral("user-1") : QString(); }
    void clearTokens() override { loggedIn = false; }
    void setTokens(const QString& token, const QString&) override {
        receivedToken = token;
        loggedIn = true;
    }
    QString receivedToken;
    bool loggedIn = false;
};

class UIControllerTest : public testing::Test {
protected:
    // A signed-in client's window on its home; shown on the screen by showClientHome.
    void openClientHome() {
        QSettings().setValue("appFirstRun", false);
        QSettings().setValue("deviceMode", "client");
        makeWindow(true);
        window->showInitialScreen();
    }
    // A signed-in client's window to which the service lists one online server, "Home".
    void makeClientWindowListingHome() {
        QSettings().setValue("appFirstRun", false);
        QSettings().setValue("deviceMode", "client");
        makeWindow(true);
        Server home;
        home.name = "Home";
        home.isOnline = true;
        emit app->getContactHandler()->serversUpdated({home});
    }
    // The client's home shown in the light theme, then the settings, where a person switches the theme.
    bool openSettingsFromALightClientHome() {
        ThemeManager::instance()->setThemeMode(ThemeManager::Light);
        QCoreApplication::processEvents();
        if (!showClientHome()) return false;
        window->showDeviceSettings();
        QCoreApplication::processEvents();
        return true;
    }
    bool showClientHome() {
        openClientHome();
        window->mainWindow()->show();
        return QTest::qWaitForWindowExposed(window->mainWindow());
    }

    void makeWindow(bool signedIn) {
        MainAppEnvironment world = makeWorld(signedIn);
        world.withUserInterface = false;
        app = std::make_unique<MainApp>(std::move(world));
        window = std::make_unique<UIController>(app.get());
    }

    MainAppEnvironment makeWorld(bool signedIn) {
        MainAppEnvironment world;
        world.makeWrapper = [this](auto store, auto addresses) {
            auto made = std::make_unique<QuillmereTest::FakeHelperWrapper>(store, addresses);
            helper = made.get();
            return made;
        };
        world.makeSession = [this, signedIn](QObject*) -> ISession* {
            session = new TestSession();
            session->loggedIn = signedIn;
            return session;
        };
        world.now = [] { return MainAppEnvironment::Clock::now(); };
        world.sleep = [](std::chrono::milliseconds) {};
        if (helperNeedsInstall) world.helperPath = "/opt/quillmere-test/QuillmereHelper";
        world.needsServiceUpdate = [this](const std::string&) { return helperNeedsInstall; };
        // As the install command through the approval prompt: -1 when the approval is not given.
        world.installHelper = [this](int* exitCode, long long, ElevationRefusal* refusal) {
            ++elevationRequests;
            if (installExitCode < 0) {
                *refusal = installRefusal;
                return false;
            }
            *exitCode = installExitCode;
            return true;
        };
        world.serviceEndpoints = [] {
            return ServiceEndpoints::forBackend("production", DeploymentSettings::builtInDefaults());
        };
        world.openBrowser = [this](const QUrl& url) {
            opened.append(url);
            return browserWorks;
        };
        return world;
    }

    QWidget* page() const { return window->screenStack()->currentWidget(); }
    template <typename Screen>
    bool showing() const {
        return qobject_cast<Screen*>(page()) != nullptr;
    }

    void press(const QString& name) {
        for (auto* button : page()->findChildren<QPushButton*>())
            if (button->accessibleName() == name && button->isVisibleTo(page())) {
                button->click();
                return;
            }
        FAIL() << "no showing button " << name.toStdString();
    }

    // The link the service's form ends on, for the sign-in that the browser was opened for.
    QUrl callback(const QString& token, const QString& state) const {
        QUrl link("quillmere://auth");
        QUrlQuery query;
        query.addQueryItem("token", token);
        query.addQueryItem("refreshToken", "refresh-" + token);
        query.addQueryItem("state", state);
        link.setQuery(query);
        return link;
    }
    QString pendingState() const { return QUrlQuery(opened.last()).queryItemValue("state"); }

    IsolatedAppEnvironment environment;
    QuillmereTest::FakeHelperWrapper* helper = nullptr;
    TestSession* session = nullptr;
    std::unique_ptr<MainApp> app;
    std::unique_ptr<UIController> window;
    QList<QUrl> opened;
    bool browserWorks = true;
    bool helperNeedsInstall = false;
    int installExitCode = 0;
    ElevationRefusal installRefusal = ElevationRefusal::Dismissed;
    int elevationRequests = 0;
};

struct FirstScreen {
    const char* name;
    QVariant firstRun;
    bool signedIn;
    QVariant mode;
    const char* expected;
};

const FirstScreen kFirstScreens[] = {
    {"first start, even with a session", QVariant(), true, "client", "welcome"},
    {"welcome not finished", true, true, "client", "welcome"},
    {"onboarded, signed out", false, false, "client", "login"},
    {"signed in, no mode chosen", false, true, QVariant(), "mode"},
    {"signed in as a server", false, true, "server", "server"},
    {"signed in as a client", false, true, "client", "client"},
    {"a mode the program does not know", false, true, "Server", "client"},
};

TEST_F(UIControllerTest, TheFirstScreenFollowsOnboardingSessionAndMode) {
    for (const FirstScreen& each : kFirstScreens) {
        SCOPED_TRACE(each.name);
        QSettings settings;
        settings.clear();
        if (each.firstRun.isValid()) settings.setValue("appFirstRun", each.firstRun);
        if (each.mode.isValid()) settings.setValue("deviceMode", each.mode);
        makeWindow(each.signedIn);
        const int serverShown = environment.countInLog("UIController: showServerOverviewScreen called");
        window->showInitialScreen();
        const QString expected = each.expected;
        if (expected == "welcome") {
            EXPECT_TRUE(showing<WelcomeScreen>());
        }
        if (expected == "login") {
            EXPECT_TRUE(showing<LoginScreen>());
        }
        if (expected == "mode") {
            EXPECT_TRUE(showing<ModeSelectionScreen>());
        }
        if (expected == "server") {
            EXPECT_TRUE(showing<ServerOverviewScreen>());
        }
        if (expected == "client") {
            EXPECT_TRUE(showing<DeviceListScreen>());
        }
        if (expected == "server" || expected == "client") {
            EXPECT_EQ(environment.countInLog("UIController: showServerOverviewScreen called") - serverShown,
                      expected == "server" ? 1 : 0);
        }
        window.reset();
        app.reset();
    }
}

// A start, autostart among them, stays in the tray unless something needs the person: the welcome, a sign-in, the
// choice of mode or a helper that failed brings the window up. Without a tray host, as here, the window would be
// out of reach: every start shows it (staying behind a docked icon is the tray's own test).
TEST_F(UIControllerTest, AStartStaysInTheTrayUnlessSomethingNeedsThePersonOrThereIsNoTray) {
    const bool trayHost = QSystemTrayIcon::isSystemTrayAvailable();
    const struct {
        FirstScreen start;
        bool helperFails;
        bool needsPerson;
    } starts[] = {
        {kFirstScreens[0], false, true},  {kFirstScreens[2], false, true},  {kFirstScreens[3], false, true},
        {kFirstScreens[4], false, false}, {kFirstScreens[5], false, false}, {kFirstScreens[5], true, true},
    };
    for (const auto& each : starts) {
        SCOPED_TRACE(std::string(each.start.name) + (each.helperFails ? ", helper failed" : ""));
        QSettings settings;
        settings.clear();
        if (each.start.firstRun.isValid()) settings.setValue("appFirstRun", each.start.firstRun);
        if (each.start.mode.isValid()) settings.setValue("deviceMode", each.start.mode);
        makeWindow(each.start.signedIn);
        window->showHelperInitializationScreen();
        EXPECT_FALSE(window->mainWindow()->isVisible()) << "before the helper answered";
        if (each.helperFails)
            window->showHelperError("Failed to connect to the helper service.");
        else
            window->handleHelperInitialized();
        // The first screen takes over at once, with no wait on the ready look.
        EXPECT_EQ(page() == window->helperInitializationScreen(), each.helperFails);
        EXPECT_EQ(window->mainWindow()->isVisible(), each.needsPerson || !trayHost);
        window.reset();
        app.reset();
    }
}

// A second start without arguments is the person looking for the program.
TEST_F(UIControllerTest, ASecondStartBringsTheHiddenWindowUp) {
    makeWindow(true);
    ASSERT_FALSE(window->mainWindow()->isVisible());
    emit app->windowRequested();
    EXPECT_TRUE(window->mainWindow()->isVisible());
}

// Only the link of the sign-in this program started signs in, and only once; no link's token reaches the log.
TEST_F(UIControllerTest, ANewcomerGoesFromTheWelcomeThroughSignInToAMode) {
    makeWindow(false);
    window->showInitialScreen();
    ASSERT_TRUE(showing<WelcomeScreen>());
    press("Get Started");
    press("Skip");
    EXPECT_FALSE(QSettings().value("appFirstRun", true).toBool());
    ASSERT_TRUE(showing<LoginScreen>());

    EXPECT_FALSE(window->handleCustomURL(callback("unasked-token", "no-state"))) << "no sign-in is pending";
    press("Create Account or Sign In");
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.last().path(), "/login-form");
    // While the browser has the sign-in the screen says so and keeps the address for a browser that cannot return.
    auto* login = qobject_cast<LoginScreen*>(page());
    ASSERT_NE(login, nullptr);
    EXPECT_TRUE(login->addressMessage().startsWith("Finish signing in in your browser."))
        << login->addressMessage().toStdString();
    EXPECT_FALSE(login->isShowingBrowserUnavailable());
    EXPECT_EQ(QUrl(login->offeredAddress()), opened.last());
    EXPECT_FALSE(window->handleCustomURL(callback("forged-token", "another-state")));
    EXPECT_TRUE(showing<LoginScreen>());
    EXPECT_FALSE(session->isLoggedIn());

    const QUrl link = callback("person-token", pendingState());
    EXPECT_TRUE(window->handleCustomURL(link));
    EXPECT_EQ(session->receivedToken, "person-token");
    ASSERT_TRUE(showing<ModeSelectionScreen>());
    session->clearTokens();
    EXPECT_FALSE(window->handleCustomURL(link)) << "a replayed link";
    EXPECT_FALSE(session->isLoggedIn());
    for (const char* token : {"unasked-token", "forged-token", "person-token"})
        EXPECT_EQ(environment.countInLog(token), 0) << token;

    session->loggedIn = true;
    QSignalSpy modeChanged(app.get(), &MainApp::operationModeChanged);
    press("Setup as Client");
    EXPECT_TRUE(showing<DeviceListScreen>());
    EXPECT_EQ(QSettings().value("deviceMode").toString(), "client");
    EXPECT_EQ(app->getOperationMode(), "client");
}

// From the first onboarding screen to the choice of mode every page gets at least the room it needs: no control
// lies below the window's bottom edge.
TEST_F(UIControllerTest, EveryOnboardingPageGetsTheRoomItNeeds) {
    makeWindow(false);
    window->showHelperInitializationScreen();
    window->showInitialScreen();
    ASSERT_TRUE(showing<WelcomeScreen>());
    QWidget* shell = window->mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shell));
    const auto hasRoom = [&](const char* where) {
        QCoreApplication::processEvents();
        const QSize needed = page()->minimumSizeHint().expandedTo(page()->minimumSize());
        EXPECT_GE(page()->width(), needed.width()) << where;
        EXPECT_GE(page()->height(), needed.height()) << where;
        for (QWidget* control : page()->findChildren<QWidget*>()) {
            if (!qobject_cast<QAbstractButton*>(control) && !qobject_cast<QLabel*>(control)) continue;
            if (!control->isVisibleTo(page()) || control->size().isEmpty()) continue;
            const QRect inWindow(control->mapTo(shell, QPoint()), control->size());
            // Only the height is asked of the window: the welcome's steps slide in from beside it.
            EXPECT_TRUE(inWindow.top() >= 0 && inWindow.bottom() < shell->height())
                << where << ": " << control->metaObject()->className() << " \""
                << control->accessibleName().toStdString() << "\" at y " << inWindow.y() << ", "
                << inWindow.height() << " high in a window " << shell->height() << " high";
        }
    };
    hasRoom("welcome");
    press("Get Started");
    hasRoom("the welcome's steps");
    press("Skip");
    ASSERT_TRUE(showing<LoginScreen>());
    hasRoom("sign-in");
    window->showLoginScreen(true);
    hasRoom("sign-in after the session expired");
    press("Create Account or Sign In");
    hasRoom("sign-in waiting for the browser");
    ASSERT_TRUE(window->handleCustomURL(callback("person-token", pendingState())));
    ASSERT_TRUE(showing<ModeSelectionScreen>());
    hasRoom("choice of mode");
    window->showHelperInitializationScreen();
    window->showHelperError("Failed to connect to the helper service.");
    hasRoom("helper failed");
}

TEST_F(UIControllerTest, WhenNoBrowserOpensTheSignInAddressIsOfferedAndStillWorks) {
    QSettings().setValue("appFirstRun", false);
    browserWorks = false;
    makeWindow(false);
    window->showInitialScreen();
    press("Create Account or Sign In");
    auto* login = qobject_cast<LoginScreen*>(page());
    ASSERT_NE(login, nullptr);
    ASSERT_TRUE(login->isShowingBrowserUnavailable());
    const QUrl offered(login->offeredAddress());
    EXPECT_EQ(offered, opened.last());
    EXPECT_TRUE(window->handleCustomURL(callback("copied-token", QUrlQuery(offered).queryItemValue("state"))));
    EXPECT_TRUE(showing<ModeSelectionScreen>());
}

TEST_F(UIControllerTest, SignOutDeletesTheKeyFilesForgetsTheModeAndAsksForSignInAgain) {
    QSettings().setValue("appFirstRun", false);
    QSettings().setValue("deviceMode", "client");
    makeWindow(true);
    const QString keys = UserDataManager::getKeysDirectory(session);
    ASSERT_TRUE(QDir().mkpath(keys));
    for (const char* name : {"vpn_private_key_server-1.key", "vpn_private_key_server-2.key", "device.txt"}) {
        QFile file(keys + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    window->showInitialScreen();
    ASSERT_TRUE(showing<DeviceListScreen>());
    press("Settings");
    ASSERT_TRUE(showing<DeviceSettingsScreen>());
    press("Sign Out");

    EXPECT_EQ(QDir(keys).entryList(QDir::Files), QStringList{"device.txt"});
    EXPECT_FALSE(QSettings().contains("deviceMode"));
    EXPECT_FALSE(session->isLoggedIn());
    ASSERT_TRUE(showing<LoginScreen>());
    EXPECT_EQ(qobject_cast<LoginScreen*>(page())->sessionExpiredText(), "");

    window->showLoginScreen(true);
    EXPECT_EQ(qobject_cast<LoginScreen*>(page())->sessionExpiredText(),
              "Your session has expired. Please sign in again.");
}

// The address offered while the browser had the sign-in belongs to that sign-in: once it is spent, the sign-in
// screen comes back, after sign-out or back from the choice of mode, as it first was.
TEST_F(UIControllerTest, TheSignInScreenComesBackWithoutTheSpentSignInsAddress) {
    QSettings().setValue("appFirstRun", false);
    makeWindow(false);
    window->showInitialScreen();
    const auto signInThroughTheBrowser = [&] {
        ASSERT_TRUE(showing<LoginScreen>());
        press("Create Account or Sign In");
        auto* login = qobject_cast<LoginScreen*>(page());
        ASSERT_FALSE(login->addressMessage().isEmpty());
        ASSERT_TRUE(window->handleCustomURL(callback("person-token", pendingState())));
        ASSERT_TRUE(showing<ModeSelectionScreen>());
    };
    const auto asItFirstWas = [&](const char* after) {
        ASSERT_TRUE(showing<LoginScreen>()) << after;
        auto* login = qobject_cast<LoginScreen*>(page());
        EXPECT_EQ(login->addressMessage(), "") << after;
        EXPECT_EQ(login->offeredAddress(), "") << after;
        EXPECT_FALSE(login->isShowingBrowserUnavailable()) << after;
    };
    signInThroughTheBrowser();
    ASSERT_FALSE(HasFatalFailure());
    press("Setup as Client");
    ASSERT_TRUE(showing<DeviceListScreen>());
    press("Settings");
    press("Sign Out");
    asItFirstWas("sign-out");

    signInThroughTheBrowser();
    ASSERT_FALSE(HasFatalFailure());
    emit qobject_cast<ModeSelectionScreen*>(page())->backRequested();
    asItFirstWas("back from the choice of mode");
}

TEST_F(UIControllerTest, TheConnectionPageGivesWayToTheDeviceListOnDisconnectCancelAndDismiss) {
    QSettings().setValue("appFirstRun", false);
    QSettings().setValue("deviceMode", "client");
    makeWindow(true);
    ServerDetailsScreen* details = window->getServerDetailsScreen();
    const std::pair<const char*, void (ServerDetailsScreen::*)()> requests[] = {
        {"disconnect", &ServerDetailsScreen::disconnectRequested},
        {"cancel", &ServerDetailsScreen::cancelConnectionRequested},
        {"dismiss", &ServerDetailsScreen::dismissConnectionRequested},
    };
    for (const auto& [name, request] : requests) {
        window->screenStack()->setCurrentWidget(details);
        (details->*request)();
        EXPECT_TRUE(showing<DeviceListScreen>()) << name;
    }
}

// "Use" while the request cannot be sent (the service link is down) gives the row back and says why; a later
// press asks again instead of doing nothing.
// The connection card in the window the controller built: its scroll bar follows the theme, with no light track
// along the card's right edge on the dark screen.
TEST_F(UIControllerTest, TheConnectionCardsScrollBarFollowsTheTheme) {
    QSettings().setValue("appFirstRun", false);
    QSettings().setValue("deviceMode", "client");
    makeWindow(true);
    Server home;
    home.name = "Home";
    home.location = "Berlin";
    home.isOnline = true;
    home.isClientOf = true;
    emit app->getContactHandler()->serversUpdated({home});
    window->showInitialScreen();
    window->mainWindow()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window->mainWindow()));
    DeviceListScreen* list = window->getDeviceListScreen();
    list->connectionCard()->setStatus(ServerDetailsScreen::Connected, "Direct");
    list->setConnectionUIState(DeviceListScreen::Connected, normalizedServerId(home));
    // In a window of the device list's least size the card scrolls.
    window->mainWindow()->resize(
        window->mainWindow()->size().boundedTo(QSize(460, 560)).expandedTo(list->minimumSize()));
    QCoreApplication::processEvents();
    auto* area = qobject_cast<QScrollArea*>(list->connectionCard()->parentWidget()->parentWidget());
    ASSERT_NE(area, nullptr);
    const int before = ThemeManager::instance()->currentMode();
    for (const int mode : {ThemeManager::Dark, ThemeManager::Light}) {
        SCOPED_TRACE(mode == ThemeManager::Dark ? "dark" : "light");
        ThemeManager::instance()->setThemeMode(mode);
        QCoreApplication::processEvents();
        ScreenPixels::expectThemedScrollBar(*area->verticalScrollBar());
    }
    ThemeManager::instance()->setThemeMode(before);
}

TEST_F(UIControllerTest, AUseRequestThatCannotBeSentGivesTheRowBackAndSaysWhy) {
    QSettings().setValue("appFirstRun", false);
    QSettings().setValue("deviceMode", "client");
    makeWindow(true);
    ASSERT_NE(app->getContactHandler(), nullptr);
    Server home;
    home.name = "Home";
    home.location = "Berlin";
    home.isOnline = true;
    emit app->getContactHandler()->serversUpdated({home});
    DeviceListScreen* list = window->getDeviceListScreen();
    const QString id = normalizedServerId(home);
    for (int press = 0; press < 2; ++press) {
        SCOPED_TRACE(press == 0 ? "first press" : "second press");
        QPushButton* use = list->rowButton(id);
        ASSERT_NE(use, nullptr);
        ASSERT_EQ(use->text(), "Use");
        QSignalSpy asked(list, &DeviceListScreen::useServer);
        use->click();
        EXPECT_EQ(asked.count(), 1);
        EXPECT_FALSE(list->hasPendingUseRequest(id));
        ASSERT_NE(list->rowButton(id), nullptr);
        EXPECT_EQ(list->rowButton(id)->text(), "Use");
        EXPECT_TRUE(list->rowButton(id)->isEnabled());
        QStringList notices;
        for (auto* text : window->screenStack()->findChildren<QLabel*>("inAppNoticeBannerText"))
            notices << text->text();
        EXPECT_TRUE(
            notices.contains("Quillmere is not connected to its service, so the server cannot be asked. "
                             "Please try again once the connection is back."))
            << notices.join(" | ").toStdString();
    }
}

// The developer switches act on the device list at once: the forced empty list and the reconnect badge.
TEST_F(UIControllerTest, TheDeveloperSwitchesActOnTheDeviceListAtOnce) {
    makeClientWindowListingHome();
    DeviceListScreen* list = window->getDeviceListScreen();
    window->showDeviceList();
    ASSERT_FALSE(list->setupBannerWidget()->isVisibleTo(list)) << "a listed server hides the setup banner";
    DeviceSettingsScreen* settings = window->deviceSettingsScreen();
    const auto flip = [&](const QString& name) {
        for (auto* each : settings->findChildren<QAbstractButton*>())
            if (each->accessibleName() == name) return each->click();
        FAIL() << "no switch " << name.toStdString();
    };
    flip("Simulate empty server list");
    EXPECT_TRUE(list->setupBannerWidget()->isVisibleTo(list)) << "the list shows empty at once";
    flip("Simulate empty server list");
    EXPECT_FALSE(list->setupBannerWidget()->isVisibleTo(list));

    ASSERT_NE(list->statusBadge(), nullptr);
    flip("Show reconnect toast overlay");
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->statusBadge()->isVisibleTo(list); }, kWaitMs));
    flip("Show reconnect toast overlay");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !list->statusBadge()->isVisibleTo(list); }, kWaitMs));
}

// The sign-in screen and the list of servers stop what only a server's overview runs: the statistics' timer. A
// server back on its overview (signed in again in the mode it had) runs them again.
TEST_F(UIControllerTest, TheSignInScreenAndTheServerListStopTheStatisticsAndTheServersOverviewRunsThemAgain) {
    QSettings().setValue("appFirstRun", false);
    QSettings().setValue("deviceMode", "server");
    makeWindow(true);
    window->showServerOverviewScreen();
    ASSERT_TRUE(window->getRuntimeStatsManager()->isRunning());
    window->showLoginScreen(false);
    EXPECT_TRUE(showing<LoginScreen>());
    EXPECT_FALSE(window->getRuntimeStatsManager()->isRunning());
    window->showModeSelection();
    press("Setup as Server");
    EXPECT_TRUE(showing<ServerOverviewScreen>());
    EXPECT_TRUE(window->getRuntimeStatsManager()->isRunning());
    window->showDeviceList();
    EXPECT_FALSE(window->getRuntimeStatsManager()->isRunning());
}

// Support reads in the log how far a screen change went: the overview's steps, each once, and the window shown
// for the welcome, with the window as it was before and after.
TEST_F(UIControllerTest, TheOverviewAndTheWelcomeWriteTheirStepsToTheLog) {
    QSettings().setValue("appFirstRun", false);
    QSettings().setValue("deviceMode", "server");
    makeWindow(true);
    window->showLoginScreen(false);  // stops the statistics the overview starts again
    window->showServerOverviewScreen();
    for (const char* line :
         {"UIController: showServerOverviewScreen called", "UIController: Updating server overview with current peers",
          "UIController: Found 0 peers to display", "UIController: Starting runtime stats manager",
          "UIController: Setting server overview as current widget", "UIController: Positioning main container",
          "UIController: showServerOverviewScreen completed successfully"})
        EXPECT_EQ(environment.countInLog(line), 1) << line;
    window->showServerOverviewScreen();
    EXPECT_EQ(environment.countInLog("UIController: Starting runtime stats manager"), 1) << "it was running already";

    window->showWelcomeScreen();
    EXPECT_EQ(environment.countInLog("UIController::showWelcomeScreen: calling showWindow() | container ptr=0x"), 1);
    EXPECT_EQ(environment.countInLog("UIController::showWelcomeScreen: showWindow() returned | container ptr=0x"), 1);
}

// Support reads in the log that the server's statistics reach the screens and which back end analytics follows.
TEST_F(UIControllerTest, TheLogSaysHowTheStatisticsAreWiredAndWhichBackEndWasChosen) {
    QSettings().setValue("appFirstRun", false);
    makeWindow(false);
    EXPECT_EQ(environment.countInLog("UIController: RuntimeStatsManager signals connected - connectionStateChanged: 1, "
                                     "clientStatsUpdated: 1"),
              1);
    window->showInitialScreen();
    auto* login = qobject_cast<LoginScreen*>(page());
    ASSERT_NE(login, nullptr);
    login->setBackendSelectorVisible(true);
    auto* selector = login->findChild<QComboBox*>();
    ASSERT_NE(selector, nullptr);
    selector->setCurrentIndex(selector->findData("staging"));
    EXPECT_EQ(environment.countInLog("UIController: Analytics environment updated from backend selection: staging"), 1);
}

TEST_F(UIControllerTest, AnExpiredSessionBringsTheWindowUp) {
    openClientHome();
    window->mainWindow()->hide();
    emit session->holder->tokenExpired();
    EXPECT_TRUE(window->mainWindow()->isVisible());
}

// Only the sign-in screen of a session that is back gives way: other pages, or no session, stay as they are.
TEST_F(UIControllerTest, ALinkThatComesBackLeavesTheSignInScreenOnlyForASession) {
    QSettings().setValue("appFirstRun", false);
    QSettings().setValue("deviceMode", "client");
    makeWindow(true);
    ContactHandler* contacts = app->getContactHandler();
    ASSERT_NE(contacts, nullptr);

    window->showLoginScreen(false);
    session->loggedIn = false;
    contacts->onLinkEstablished();
    EXPECT_TRUE(showing<LoginScreen>()) << "signed out";

    window->showModeSelection();
    session->loggedIn = true;
    contacts->onLinkEstablished();
    EXPECT_TRUE(showing<ModeSelectionScreen>()) << "another page";

    window->showLoginScreen(false);
    contacts->onLinkEstablished();
    EXPECT_TRUE(showing<DeviceListScreen>()) << "the client's home";
}

TEST_F(UIControllerTest, WebsiteRulesOpenFromTheConnectionPageAndTrustedDevicesFromTheSettings) {
    QSettings().setValue("appFirstRun", false);
    QSettings().setValue("deviceMode", "client");
    makeWindow(true);
    window->screenStack()->setCurrentWidget(window->getServerDetailsScreen());
    emit window->getServerDetailsScreen()->editDomainsRequested();
    EXPECT_TRUE(showing<DomainSelectionScreen>());

    window->showDeviceSettings();
    press("Trusted Devices");
    ASSERT_TRUE(showing<TrustedDevicesScreen>());
    emit window->trustedDevices()->backRequested();
    EXPECT_TRUE(showing<DeviceSettingsScreen>());
}

// The page is restyled by every theme change while it is open, not only when it is opened.
TEST_F(UIControllerTest, TheTrustedDevicesPageFollowsAThemeChangeWhileOpen) {
    QSettings().setValue("appFirstRun", false);
    QSettings().setValue("deviceMode", "client");
    makeWindow(true);
    window->mainWindow()->show();
    window->showDeviceSettings();
    press("Trusted Devices");
    ASSERT_TRUE(showing<TrustedDevicesScreen>());
    ThemeManager* theme = ThemeManager::instance();
    const int before = theme->currentMode();
    for (const int mode : {ThemeManager::Dark, ThemeManager::Light}) {
        SCOPED_TRACE(mode == ThemeManager::Dark ? "dark" : "light");
        theme->setThemeMode(mode);
        QCoreApplication::processEvents();
        EXPECT_TRUE(
            window->trustedDevices()->styleSheet().contains(ThemeManager::toRgbaString(theme->backgroundColor())))
            << window->trustedDevices()->styleSheet().toStdString();
    }
    theme->setThemeMode(before);
}

// A switch is made in the settings, whose Back leads home: the hidden home takes the theme before it shows, so that
// its showing does not restyle it as well.
TEST_F(UIControllerTest, TheHomeTakesASwitchMadeInTheSettingsBeforeItShows) {
    ThemeManager* theme = ThemeManager::instance();
    const int before = theme->currentMode();
    ASSERT_TRUE(openSettingsFromALightClientHome());
    QWidget* homeContent = window->getDeviceListScreen()->findChild<QWidget*>(QStringLiteral("mainContainer"));
    ASSERT_NE(homeContent, nullptr);
    for (const int mode : {ThemeManager::Dark, ThemeManager::Light}) {
        SCOPED_TRACE(mode == ThemeManager::Dark ? "dark" : "light");
        theme->setThemeMode(mode);
        const QString card = ThemeManager::toRgbaString(theme->cardColor());
        EXPECT_TRUE(QTest::qWaitFor([&] { return homeContent->styleSheet().contains(card); }, 5000))
            << homeContent->styleSheet().toStdString();
        EXPECT_FALSE(window->getDeviceListScreen()->isVisible());
    }
    theme->setThemeMode(before);
}

// A switch restyles what is on screen and every other page of the stack when it shows: each page then looks as one
// restyled while on screen, after a repolish of every widget of the program.
TEST_F(UIControllerTest, EveryPageLooksRightOnceShownAfterASwitch) {
    ThemeManager* theme = ThemeManager::instance();
    const int before = theme->currentMode();
    ASSERT_TRUE(openSettingsFromALightClientHome());
    QStackedWidget* stack = window->screenStack();
    for (const int mode : {ThemeManager::Dark, ThemeManager::Light}) {
        SCOPED_TRACE(mode == ThemeManager::Dark ? "dark" : "light");
        theme->setThemeMode(mode);
        QCoreApplication::processEvents();
        for (int index = 0; index < stack->count(); ++index) {
            QWidget* page = stack->widget(index);
            SCOPED_TRACE(page->metaObject()->className());
            stack->setCurrentWidget(page);
            QCoreApplication::processEvents();
            const QImage shown = window->mainWindow()->grab().toImage();
            // The same page restyled while on screen, by a switch there and back, then every widget of the program
            // polished anew by a change of the application's sheet, and back.
            theme->setThemeMode(mode == ThemeManager::Dark ? ThemeManager::Light : ThemeManager::Dark);
            QCoreApplication::processEvents();
            theme->setThemeMode(mode);
            QCoreApplication::processEvents();
            const QString sheet = qApp->styleSheet();
            qApp->setStyleSheet(sheet + QStringLiteral(" QWidget#noSuchWidget { margin: 1px; }"));
            qApp->setStyleSheet(sheet);
            QCoreApplication::processEvents();
            const QImage repolished = window->mainWindow()->grab().toImage();
            ASSERT_EQ(shown.size(), repolished.size());
            // The globe draws its frames in its own time.
            QRegion compared(shown.rect());
            for (QQuickWidget* globe : window->mainWindow()->findChildren<QQuickWidget*>())
                if (globe->isVisible())
                    compared -= QRect(globe->mapTo(window->mainWindow(), QPoint(0, 0)), globe->size());
            int differing = 0;
            for (const QRect& part : compared)
                for (int y = part.top(); y <= part.bottom(); ++y)
                    for (int x = part.left(); x <= part.right(); ++x)
                        differing += shown.pixel(x, y) != repolished.pixel(x, y);
            EXPECT_EQ(differing, 0) << "pixels unlike the page restyled on screen";
        }
        window->showDeviceSettings();
        QCoreApplication::processEvents();
    }
    theme->setThemeMode(before);
}

// The server overview's content, named as the window's stack is, shows the stack's colour at its edge in either
// theme, whichever the window was made in.
TEST_F(UIControllerTest, TheServerOverviewsEdgeIsTheThemesBackground) {
    ThemeManager* theme = ThemeManager::instance();
    const int before = theme->currentMode();
    for (const int mode : {ThemeManager::Dark, ThemeManager::Light}) {
        SCOPED_TRACE(mode == ThemeManager::Dark ? "dark" : "light");
        theme->setThemeMode(mode == ThemeManager::Dark ? ThemeManager::Light : ThemeManager::Dark);
        QCoreApplication::processEvents();
        ASSERT_TRUE(showClientHome());
        window->showServerOverviewScreen();
        theme->setThemeMode(mode);
        QCoreApplication::processEvents();
        QWidget* content = window->serverOverview()->findChild<QWidget*>("mainContainer");
        ASSERT_NE(content, nullptr);
        const QPoint edge = content->mapTo(window->mainWindow(), QPoint(4, content->height() - 20));
        EXPECT_EQ(window->mainWindow()->grab().toImage().pixelColor(edge), theme->backgroundColor());
    }
    theme->setThemeMode(before);
}

// The statistics' totals reach the stand-alone connection page while it is shown on a server, and only there.
TEST_F(UIControllerTest, TheServersRatesReachTheConnectionPageShownOnAServer) {
    QSettings().setValue("appFirstRun", false);
    for (const char* mode : {"server", "client"}) {
        SCOPED_TRACE(mode);
        QSettings().setValue("deviceMode", mode);
        makeWindow(true);
        window->mainWindow()->show();
        ServerDetailsScreen* page = window->getServerDetailsScreen();
        window->screenStack()->setCurrentWidget(page);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window->mainWindow()));
        QSignalSpy rates(page, &ServerDetailsScreen::transferRatesChanged);
        ServerStats stats;
        stats.rxRate = 2048;
        stats.txRate = 1024;
        emit window->getRuntimeStatsManager()->statsUpdated(stats);
        if (QString(mode) == "server") {
            ASSERT_EQ(rates.count(), 1);
            EXPECT_EQ(rates[0][0].toDouble(), 2048);
            EXPECT_EQ(rates[0][1].toDouble(), 1024);
        } else {
            EXPECT_EQ(rates.count(), 0);
        }
        window.reset();
        app.reset();
    }
}

// Whether a notice banner shown on the widget, over it or in its notice place, says the text.
bool bannerSays(QWidget* host, const QString& text) {
    for (QWidget* banner : host->findChildren<QWidget*>(NoticeBanner::kObjectName))
        for (QLabel* label : banner->findChildren<QLabel*>())
            if (label->text() == text) return true;
    return false;
}

// Only a start after a change of version, or one whose helper could not be installed or updated, brings the window
// up (here any start does: there is no tray) and says so, once: the version is remembered, and a helper that stayed
// as it was is said in plain words in place of "successfully updated". Each start asks for the helper's install
// again while it is needed.
TEST_F(UIControllerTest, AStartSaysOnceThatItWasUpdatedOrThatItsHelperWasNot) {
    const QString runningVersion = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationVersion("2.4.0");
    const QString said = "Quillmere has been successfully updated to version 2.4.0.";
    const QString keptHelper = " Connections keep working; see Settings.";
    const struct {
        const char* name;
        QVariant lastKnown;
        bool helperNeedsInstall;
        int installExitCode;
        QString told;
        QString tryAgain;
        ElevationRefusal refusal = ElevationRefusal::Dismissed;
    } starts[] = {
        {"the first start ever", QVariant(), false, 0, "", ""},
        {"an older version before", "2.3.1", false, 0, said, ""},
        {"the same version again", "2.4.0", false, 0, "", ""},
        {"an older version before, its helper's update not approved", "2.3.1", true, -1,
         "Updated to version 2.4.0, but not the helper service: administrator approval was not given." + keptHelper,
         "Quillmere asks again the next time it starts; to try now, quit Quillmere and open it again."},
        {"the same version, its helper's update refused to this user", "2.4.0", true, -1,
         "The helper service was not updated: this user may not approve it as an administrator." + keptHelper,
         "Quillmere asks again the next time it starts; an administrator can approve it then.",
         ElevationRefusal::NotAuthorized},
        {"the same version, nobody there to ask for its helper's update", "2.4.0", true, -1,
         "The helper service was not updated: no authentication agent runs to ask for approval." + keptHelper,
         "Quillmere asks again each time it starts where an authentication agent runs (a desktop session has one); "
         "elsewhere an administrator updates the helper by installing this version of Quillmere again the way it "
         "was installed.",
         ElevationRefusal::CouldNotAsk},
        {"the same version, its helper's update not answered in time", "2.4.0", true, -1,
         "The helper service was not updated: the administrator approval was not answered in time." + keptHelper,
         "Quillmere asks again the next time it starts; to try now, quit Quillmere and open it again.",
         ElevationRefusal::TimedOut},
        {"the same version, no approval prompt to be had", "2.4.0", true, -1,
         "The helper service was not updated: the administrator approval prompt could not be started (pkexec)." +
             keptHelper,
         "Quillmere tries again the next time it starts; to try now, quit Quillmere and open it again.",
         ElevationRefusal::ElevatorFailed},
        {"the same version, its helper's update failed", "2.4.0", true, 1,
         "The helper service was not updated: its installation failed." + keptHelper,
         "Quillmere tries again the next time it starts; to try now, quit Quillmere and open it again."},
        {"the same version, its helper updated", "2.4.0", true, 0, "", ""},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        QSettings settings;
        settings.clear();
        settings.setValue("appFirstRun", false);
        settings.setValue("deviceMode", "client");
        if (start.lastKnown.isValid()) settings.setValue("lastKnownVersion", start.lastKnown);
        settings.sync();
        helperNeedsInstall = start.helperNeedsInstall;
        installExitCode = start.installExitCode;
        installRefusal = start.refusal;
        elevationRequests = 0;
        makeWindow(true);
        EXPECT_EQ(elevationRequests, start.helperNeedsInstall ? 1 : 0);
        window->showInitialScreen();
        EXPECT_TRUE(showing<DeviceListScreen>());
        const bool told = !start.told.isEmpty();
        EXPECT_EQ(window->mainWindow()->isVisible(), told || !QSystemTrayIcon::isSystemTrayAvailable());
        if (told)
            EXPECT_TRUE(QTest::qWaitFor([&] { return bannerSays(window->screenStack(), start.told); }, kWaitMs));
        else
            QTest::qWait(700);
        EXPECT_EQ(bannerSays(window->screenStack(), said), start.told == said);
        // The first screen comes again (a helper set up again, a link back): nothing is said again.
        for (QWidget* banner : window->screenStack()->findChildren<QWidget*>(NoticeBanner::kObjectName)) delete banner;
        window->showInitialScreen();
        QTest::qWait(700);
        EXPECT_FALSE(bannerSays(window->screenStack(), start.told)) << "said again";
        EXPECT_EQ(QSettings().value("lastKnownVersion").toString(), "2.4.0");
        // The settings keep saying that the helper is older, once the notice is gone.
        window->showDeviceSettings();
        DeviceSettingsScreen* settingsScreen = window->deviceSettingsScreen();
        const auto* helperLine = settingsScreen->findChild<QLabel*>("settingsHelperNotUpdated");
        ASSERT_NE(helperLine, nullptr);
        const bool helperOlder = start.helperNeedsInstall && start.installExitCode != 0;
        EXPECT_EQ(helperLine->isVisibleTo(settingsScreen), helperOlder);
        if (helperOlder) {
            const QString why = start.told.section(": ", 1).section(". ", 0, 0);
            EXPECT_EQ(helperLine->text(),
                      "The helper service is older than this version of Quillmere: " + why + ". " + start.tryAgain);
        }
        window.reset();
        app.reset();
    }
    helperNeedsInstall = false;
    QCoreApplication::setApplicationVersion(runningVersion);
}

// The notice of a helper that was not updated is a few lines that stay while the person goes from screen to screen.
// Once the helper is replaced, the settings stop calling it older and the notice goes.
TEST_F(UIControllerTest, TheHelpersNoticeStaysUntilTheHelperIsReplaced) {
    QSettings().setValue("appFirstRun", false);
    QSettings().setValue("deviceMode", "client");
    helperNeedsInstall = true;
    installExitCode = -1;
    installRefusal = ElevationRefusal::CouldNotAsk;
    makeWindow(true);
    window->showInitialScreen();
    window->mainWindow()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window->mainWindow()));
    QPointer<QWidget> banner;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            banner = window->mainWindow()->findChild<QWidget*>(NoticeBanner::kObjectName);
            return banner && banner->isVisible();
        },
        kWaitMs));
    auto* text = banner->findChild<QLabel*>("inAppNoticeBannerText");
    ASSERT_NE(text, nullptr);
    EXPECT_LE(text->height(), 3 * text->fontMetrics().lineSpacing()) << text->text().toStdString();
    window->showDeviceSettings();
    window->showServerOverviewScreen();
    window->showDeviceList();
    QCoreApplication::processEvents();
    ASSERT_FALSE(banner.isNull()) << "gone with the page it was shown on";
    EXPECT_TRUE(banner->isVisible());

    window->showDeviceSettings();
    const auto* helperLine = window->deviceSettingsScreen()->findChild<QLabel*>("settingsHelperNotUpdated");
    ASSERT_NE(helperLine, nullptr);
    EXPECT_TRUE(helperLine->isVisibleTo(window->deviceSettingsScreen()));
    helperNeedsInstall = false;
    emit app->helperInitializationFinished(true);
    EXPECT_FALSE(helperLine->isVisibleTo(window->deviceSettingsScreen()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return banner.isNull(); }, kWaitMs));
}

// A start whose helper could not be installed, and whose helper cannot be reached, says why on the helper's screen
// and what to do; its first screen is up all the same (what confirms a version on trial).
TEST_F(UIControllerTest, AHelperThatCouldNotBeInstalledIsToldOnTheHelperScreenWhichIsTheFirstScreen) {
    QSettings().setValue("appFirstRun", false);
    helperNeedsInstall = true;
    installExitCode = -1;
    app = std::make_unique<MainApp>(makeWorld(false));
    helperNeedsInstall = false;
    helper->helperUp = false;
    QSignalSpy firstScreen(app.get(), &MainApp::firstScreenReached);
    QSignalSpy finished(app.get(), &MainApp::helperInitializationFinished);
    app->startRunning();
    ASSERT_TRUE(firstScreen.wait(kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, kWaitMs));
    EXPECT_FALSE(finished.first().at(0).toBool());
    QStringList shown;
    for (QLabel* label : app->getUIController()->helperInitializationScreen()->findChildren<QLabel*>())
        if (label->isVisibleTo(app->getUIController()->helperInitializationScreen())) shown << label->text();
    EXPECT_TRUE(
        shown.contains("Quillmere could not install its helper service: administrator approval was not given. "
                       "Without it Quillmere cannot connect. Quillmere asks again the next time it starts; to "
                       "try now, quit Quillmere and open it again."))
        << shown.join('\n').toStdString();
    app.reset();
}

// A helper that cannot be reached is told with why, at the first try and at Retry alike; it is reported as a failure
// unless the user is outside the helper's group (here one whose login began before it was added, or one never
// added), which is the person's set-up to change, not the program's failure. Being outside the group is what the
// screen says even when this start's update of the helper failed as well: no helper lets that user in.
TEST_F(UIControllerTest, AnUnreachableHelperIsToldWithItsCauseOnTheHelperScreen) {
    struct Case {
        const char* name;
        HelperSocketProblem::Kind kind;
        bool userOutsideGroup;
        bool helperUpdateFailed;
        int reports;
    };
    for (const Case& which :
         {Case{"outside the group in this login", HelperSocketProblem::Kind::NotInGroupInThisLogin, true, false, 0},
          Case{"outside the group, the helper not updated", HelperSocketProblem::Kind::NotInGroup, true, true, 0},
          Case{"socket missing", HelperSocketProblem::Kind::Missing, false, false, 2}}) {
        SCOPED_TRACE(which.name);
        QSettings().setValue("appFirstRun", false);
        HelperServiceLocations places;
        const QString cause = HelperSocketProblem::describe(which.kind, places);
        helperNeedsInstall = which.helperUpdateFailed;
        installExitCode = -1;
        installRefusal = ElevationRefusal::CouldNotAsk;
        MainAppEnvironment world = makeWorld(false);
        world.helperUnreachableCause = [cause, which] { return HelperUnreachable{cause, which.userOutsideGroup}; };
        const int reportsBefore = environment.countInLog("SentryLogUploadManager::reportError: HELPER_INIT_TIMEOUT");
        app = std::make_unique<MainApp>(std::move(world));
        helperNeedsInstall = false;
        helper->helperUp = false;
        QSignalSpy finished(app.get(), &MainApp::helperInitializationFinished);
        app->startRunning();
        HelperInitializationScreen* screen = app->getUIController()->helperInitializationScreen();
        const auto shown = [screen] {
            QStringList texts;
            for (QLabel* label : screen->findChildren<QLabel*>())
                if (label->isVisibleTo(screen)) texts << label->text();
            return texts << screen->detailText();
        };
        const QString told = "Failed to connect to the helper service. " + cause;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE(attempt == 1 ? "the first try" : "Retry");
            ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == attempt; }, kWaitMs));
            EXPECT_TRUE(QTest::qWaitFor([&] { return shown().contains(told); }, kWaitMs))
                << shown().join('\n').toStdString();
            if (attempt == 1) emit screen->retryRequested();
        }
        EXPECT_EQ(environment.countInLog("SentryLogUploadManager::reportError: HELPER_INIT_TIMEOUT") - reportsBefore,
                  which.reports);
        if (which.userOutsideGroup) {
            EXPECT_THAT(cause.toStdString(), testing::HasSubstr("\"quillmere\""));
        }
        EXPECT_EQ(app->helperInstallOutcome(), which.helperUpdateFailed ? MainApp::HelperInstallOutcome::CouldNotAsk
                                                                        : MainApp::HelperInstallOutcome::NotNeeded);
        app.reset();
    }
}

// Server mode that could not start falls back to the device list, which tells why (or a plain word without one).
TEST_F(UIControllerTest, AServerModeThatCouldNotStartIsToldOnTheDeviceList) {
    QSettings().setValue("appFirstRun", false);
    QSettings().setValue("deviceMode", "server");
    makeWindow(true);
    const struct {
        QString reason;
        QString told;
    } fallbacks[] = {
        {"Server mode could not be activated.\nReason: port 51820 in use",
         "Server mode could not be activated.\nReason: port 51820 in use"},
        {"", "Server mode couldn't start. Quillmere has switched back to client mode."},
    };
    for (const auto& fallback : fallbacks) {
        SCOPED_TRACE(fallback.told.toStdString());
        window->showInitialScreen();
        ASSERT_TRUE(showing<ServerOverviewScreen>());
        window->showServerModeDisabled(fallback.reason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return showing<DeviceListScreen>(); }, kWaitMs));
        EXPECT_TRUE(bannerSays(window->getDeviceListScreen(), fallback.told));
    }
}

// The tray menu's "Settings" is the way in to a program that started in the tray: the window comes up on the
// settings once the person has a home, and as it was before that.
TEST_F(UIControllerTest, TheTrayMenusSettingsShowTheWindowOnTheSettings) {
    const struct {
        FirstScreen start;
        bool settings;
    } starts[] = {
        {kFirstScreens[5], true}, {kFirstScreens[4], true}, {kFirstScreens[2], false}, {kFirstScreens[3], false}};
    for (const auto& each : starts) {
        SCOPED_TRACE(each.start.name);
        QSettings settings;
        settings.clear();
        settings.setValue("appFirstRun", each.start.firstRun);
        if (each.start.mode.isValid()) settings.setValue("deviceMode", each.start.mode);
        makeWindow(each.start.signedIn);
        window->showInitialScreen();
        QWidget* first = page();
        window->mainWindow()->hide();
        window->getSystemTrayManager()->onShowSettings();
        EXPECT_TRUE(window->mainWindow()->isVisible());
        if (each.settings)
            EXPECT_TRUE(showing<DeviceSettingsScreen>());
        else
            EXPECT_EQ(page(), first);
        window.reset();
        app.reset();
    }
}

// Without a tray host (as here) the window tells of a connection kept while its server fails its health checks,
// which nothing else in it would show; the other notices are the tray's alone: the window shows their news itself
// (an automatic disconnect says why, a lost connection it reconnects to shows the attempt in the dock).
TEST_F(UIControllerTest, WithoutATrayTheWindowTellsOnlyOfAConnectionKeptWhileItsServerFails) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    const struct {
        bool autoDisconnect;
        bool toldInWindow;
        const char* health;
    } cases[] = {{false, true, "appears to be lost."},
                 {true, false, "was lost. Quillmere disconnected automatically."}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.autoDisconnect ? "disconnect automatically" : "stay connected");
        QSettings().setValue("appFirstRun", false);
        QSettings().setValue("deviceMode", "client");
        QSettings().setValue("connection/autoDisconnectOnHealthFailure", each.autoDisconnect);
        makeWindow(true);
        QSignalSpy initialized(app.get(), &MainApp::helperInitializationFinished);
        app->retryHelperInitialization(nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !initialized.isEmpty(); }, kWaitMs));
        ASSERT_TRUE(app->isHelperConnected());
        window->showInitialScreen();
        ClientConnectionManager* manager = app->getClientConnectionManager();
        ASSERT_NE(manager, nullptr);
        Server home;
        home.name = "Home";
        home.isOnline = true;
        const QString id = normalizedServerId(home);

        emit manager->connectionPhaseChanged(id, ConnectionPhase::LocalNetwork, "Trying local network...");
        emit manager->serverHealthChanged(id, false);
        // No attempt of the window's own named the server: the notice names it by its id.
        EXPECT_EQ(bannerSays(page(), "The connection to " + id + " " + each.health), each.toldInWindow);

        emit manager->connectionLost(id, home, "its tunnel stopped", ClientConnectionManager::LossCause::TunnelStopped);
        EXPECT_FALSE(bannerSays(
            page(), "The connection to Home was lost because its tunnel stopped unexpectedly. Reconnecting."));
        window.reset();
        app.reset();
    }
}

// Website rules go back to the page they were opened from, saved or cancelled: a server's settings, a client's
// settings, a client's connection page.
TEST_F(UIControllerTest, WebsiteRulesReturnToThePageTheyWereOpenedFrom) {
    QSettings().setValue("appFirstRun", false);
    const struct {
        const char* name;
        const char* mode;
        bool fromSettings;
        bool save;
    } cases[] = {
        {"a server's settings, saved", "server", true, true},
        {"a server's settings, cancelled", "server", true, false},
        {"a client's settings, saved", "client", true, true},
        {"a client's connection page, cancelled", "client", false, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        QSettings().setValue("deviceMode", each.mode);
        makeWindow(true);
        window->showInitialScreen();
        QWidget* from = nullptr;
        if (each.fromSettings) {
            window->showDeviceSettings();
            from = page();
            press("Edit Website Rules");
        } else {
            window->screenStack()->setCurrentWidget(window->getServerDetailsScreen());
            from = page();
            emit window->getServerDetailsScreen()->editDomainsRequested();
        }
        ASSERT_TRUE(showing<DomainSelectionScreen>());
        if (each.save)
            emit window->domainSelectionScreen()->saveRequested({{"shop.example", true, true}}, false);
        else
            emit window->domainSelectionScreen()->cancelRequested();
        EXPECT_EQ(page(), from);
        window.reset();
        app.reset();
    }
}

// An onboarding window the person made larger keeps that size through the next steps; the window only grows.
TEST_F(UIControllerTest, AnOnboardingWindowThePersonEnlargedKeepsItsSize) {
    makeWindow(false);
    window->showHelperInitializationScreen();
    window->showInitialScreen();
    QWidget* shell = window->mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shell));
    QCoreApplication::processEvents();
    const QSize enlarged = shell->size() + QSize(140, 90);
    shell->resize(enlarged);
    QCoreApplication::processEvents();
    const auto keeps = [&](const char* where) {
        QCoreApplication::processEvents();
        EXPECT_EQ(shell->size(), enlarged) << where;
    };
    press("Get Started");
    keeps("the welcome's steps");
    press("Skip");
    ASSERT_TRUE(showing<LoginScreen>());
    keeps("sign-in");
    press("Create Account or Sign In");
    ASSERT_TRUE(window->handleCustomURL(callback("person-token", pendingState())));
    ASSERT_TRUE(showing<ModeSelectionScreen>());
    keeps("choice of mode");
}

}  // namespace

namespace {

ConfigTypes::PeerConfig serverPeerWithCounters(std::uint64_t rxBytes) {
    ConfigTypes::PeerConfig peer;
    peer.publicKey = ConfigTypes::derivePublicKey(ConfigTypes::generatePrivateKey());
    peer.endpoint = "203.0.113.9:51820";
    peer.allowedIps = {"100.100.7.1/32"};
    peer.rxBytes = rxBytes;
    peer.txBytes = 1;
    return peer;
}

bool cardShows(ServerDetailsScreen* card, std::uint64_t rxBytes) {
    const QString text = ServerDetailsScreen::formatBytes(rxBytes);
    const auto labels = card->findChildren<QLabel*>();
    return std::any_of(labels.begin(), labels.end(), [&](QLabel* label) { return label->text() == text; });
}

// Signing out while a connection is being made ends the attempt, which is no failure: nothing says it failed and
// the list does not show it failed.
TEST_F(UIControllerTest, SigningOutDuringAConnectionAttemptIsNoFailure) {
    openClientHome();
    Server home;
    home.id = QUuid::createUuid();
    home.name = "Home";
    home.isOnline = true;
    home.endpoint = "203.0.113.9:51820";
    ConfigTypes::ClientConfig config;
    config.interface.privateKey = ConfigTypes::generatePrivateKey();
    config.interface.address = "100.100.7.2/32";
    config.peers = {serverPeerWithCounters(0)};
    ASSERT_TRUE(app->setupClientTunnel(normalizedServerId(home), config));
    emit app->getContactHandler()->serversUpdated({home});
    ClientConnectionManager* manager = app->getClientConnectionManager();
    QSignalSpy ended(manager, &ClientConnectionManager::connectionCompleted);
    emit window->getDeviceListScreen()->connectToServer(home);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->hasConnectingAttempt(); }, kWaitMs));
    ASSERT_TRUE(ended.isEmpty());
    press("Settings");
    ASSERT_TRUE(showing<DeviceSettingsScreen>());
    QWidget* left = page();
    press("Sign Out");
    ASSERT_EQ(ended.size(), 1);
    EXPECT_FALSE(ended.first().at(1).toBool());
    ASSERT_TRUE(showing<LoginScreen>());
    for (QWidget* each : {left, page()})
        for (QLabel* text : each->findChildren<QLabel*>("inAppNoticeBannerText"))
            EXPECT_FALSE(text->text().contains("failed")) << text->text().toStdString();
    EXPECT_EQ(window->getDeviceListScreen()->connectionState(), DeviceListScreen::Idle);
}

Server homeServer() {
    Server home;
    home.id = QUuid::createUuid();
    home.name = "Home";
    home.isOnline = true;
    home.isClientOf = true;
    home.endpoint = "203.0.113.9:51820";
    home.publicIp = "203.0.113.9";
    home.listeningPort = 51820;
    return home;
}

// Home listed with a client tunnel whose helper reports rxBytes received: with some, the ladder's first rung
// connects; with none, the attempt stays under way.
void listHome(MainApp& app, QuillmereTest::FakeHelperWrapper& helper, const Server& home, std::uint64_t rxBytes) {
    ConfigTypes::ClientConfig config;
    config.interface.privateKey = ConfigTypes::generatePrivateKey();
    config.interface.address = "100.100.7.2/32";
    config.peers = {serverPeerWithCounters(rxBytes)};
    ASSERT_TRUE(app.setupClientTunnel(normalizedServerId(home), config));
    helper.setRunningPeers({serverPeerWithCounters(rxBytes)});
    emit app.getContactHandler()->serversUpdated({home});
}

// Every notice banner any page shows, as it shows: a page left later takes its banner along.
class ShownNotices : public QObject {
public:
    ShownNotices() { qApp->installEventFilter(this); }
    ~ShownNotices() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->objectName() == NoticeBanner::kObjectName)
            texts << static_cast<QWidget*>(watched)->accessibleName();
        return false;
    }
    bool anyContains(const QString& part) const {
        return std::any_of(texts.begin(), texts.end(), [&](const QString& text) { return text.contains(part); });
    }
    QStringList texts;
};

// A switch to server mode ends the client's connection (or its attempt) because the person asked for it: no tray
// notice or banner tells of a loss or a failure, the log names no loss, no failure report goes out, and the list
// is left idle.
TEST_F(UIControllerTest, SwitchingToServerModeEndsTheConnectionWithoutTellingOfALoss) {
    const struct {
        const char* name;
        std::uint64_t rxBytes;
        ConnectionState before;
    } sessions[] = {{"connected", 4096, ConnectionState::Connected}, {"connecting", 0, ConnectionState::Connecting}};
    for (const auto& each : sessions) {
        SCOPED_TRACE(each.name);
        QSettings().clear();
        ASSERT_TRUE(showClientHome());
        const Server home = homeServer();
        const QString id = normalizedServerId(home);
        listHome(*app, *helper, home, each.rxBytes);
        ClientConnectionManager* manager = app->getClientConnectionManager();
        emit window->getDeviceListScreen()->connectToServer(home);
        ASSERT_TRUE(QTest::qWaitFor([&] { return manager->getConnectionState(id) == each.before; }, kWaitMs));
        LogReportUploader::recordUploadTime("vpn_failure", id);
        window->showDeviceSettings();
        const int lossLines = environment.countInLog("lost");
        const int reportLines = environment.countInLog("Auto log upload throttled");
        ShownNotices notices;
        QSignalSpy changed(app.get(), &MainApp::operationModeChanged);

        app->setOperationMode("server");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !changed.isEmpty(); }, kWaitMs));
        QCoreApplication::processEvents();
        EXPECT_FALSE(notices.anyContains("was lost")) << notices.texts.join(" | ").toStdString();
        EXPECT_FALSE(notices.anyContains("failed")) << notices.texts.join(" | ").toStdString();
        EXPECT_EQ(environment.countInLog("lost"), lossLines);
        EXPECT_EQ(environment.countInLog("Auto log upload throttled"), reportLines) << "a failure report was tried";
        EXPECT_EQ(window->getDeviceListScreen()->connectionState(), DeviceListScreen::Idle);
        window.reset();
        app.reset();
    }
}

// A Disconnect from the list ends idle, also when the attempt reported a phase in the one turn before the
// disconnect reached the connection manager.
TEST_F(UIControllerTest, ADisconnectFromTheListEndsIdleThoughAPhaseReportCameFirst) {
    openClientHome();
    const Server home = homeServer();
    const QString id = normalizedServerId(home);
    listHome(*app, *helper, home, 0);
    ClientConnectionManager* manager = app->getClientConnectionManager();
    DeviceListScreen* list = window->getDeviceListScreen();
    emit list->connectToServer(home);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->hasConnectingAttempt(); }, kWaitMs));
    QSignalSpy ended(manager, &ClientConnectionManager::connectionCompleted);

    emit list->disconnectFromServer(home);
    emit manager->connectionPhaseChanged(id, ConnectionPhase::DirectIP, "Trying direct connection");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ended.isEmpty(); }, kWaitMs));
    EXPECT_EQ(ended.first().at(2).toString(), "Disconnected by user");
    EXPECT_EQ(list->connectionState(), DeviceListScreen::Idle);
    EXPECT_NE(list->dockStatusText(), "Connection failed");
}

// The automatic disconnect after the server stopped answering is no failure: the home goes back to idle (from the
// server's page too) with no notice of its own in the window, and no failure report goes.
TEST_F(UIControllerTest, AServerThatStoppedAnsweringIsDisconnectedNotFailed) {
    const struct {
        const char* name;
        bool onServersPage;
    } places[] = {{"home", false}, {"server's page", true}};
    for (const auto& each : places) {
        SCOPED_TRACE(each.name);
        QSettings().clear();
        openClientHome();
        const Server home = homeServer();
        const QString id = normalizedServerId(home);
        listHome(*app, *helper, home, 4096);
        ClientConnectionManager* manager = app->getClientConnectionManager();
        DeviceListScreen* list = window->getDeviceListScreen();
        emit list->connectToServer(home);
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->connectionState() == DeviceListScreen::Connected; }, kWaitMs));
        if (each.onServersPage) emit list->showConnectionDetails(home);
        LogReportUploader::recordUploadTime("vpn_failure", id);
        const int reportLines = environment.countInLog("Auto log upload throttled");
        QSignalSpy ended(manager, &ClientConnectionManager::connectionCompleted);

        emit manager->serverHealthChanged(id, false);
        ASSERT_EQ(ended.size(), 1);
        QCoreApplication::processEvents();
        EXPECT_TRUE(showing<DeviceListScreen>());
        EXPECT_EQ(list->connectionState(), DeviceListScreen::Idle);
        EXPECT_NE(list->dockStatusText(), "Connection failed");
        EXPECT_TRUE(page()->findChildren<QWidget*>(NoticeBanner::kObjectName).isEmpty()) << "the window told it";
        EXPECT_EQ(environment.countInLog("Auto log upload throttled"), reportLines) << "a failure report was tried";
        window.reset();
        app.reset();
    }
}

// A failure notice tells of its attempt: a new attempt, or a connection made meanwhile, takes it away.
TEST_F(UIControllerTest, AFailureNoticeGoesWhenItsAttemptGivesWay) {
    ASSERT_TRUE(showClientHome());
    const Server home = homeServer();
    const QString id = normalizedServerId(home);
    emit app->getContactHandler()->serversUpdated({home});
    ClientConnectionManager* manager = app->getClientConnectionManager();
    QObject::disconnect(manager, &ClientConnectionManager::connectionCompleted, app.get(), nullptr);
    const QString told = "Connection failed: All connection methods failed";
    const struct {
        const char* name;
        std::function<void()> next;
        bool startsAttempt;
    } ends[] = {
        {"a new attempt", [&] { emit window->getDeviceListScreen()->connectToServer(home); }, true},
        {"a connection made", [&] { emit manager->connectionCompleted(id, true, {}, ConnectionPhase::DirectIP); },
         false},
    };
    for (const auto& each : ends) {
        SCOPED_TRACE(each.name);
        LogReportUploader::recordUploadTime("vpn_failure", id);
        emit manager->connectionCompleted(id, false, "All connection methods failed", ConnectionPhase::Idle);
        QWidget* shown = page();
        const auto tells = [&] {
            const QList<QLabel*> texts = shown->findChildren<QLabel*>("inAppNoticeBannerText");
            return std::any_of(texts.begin(), texts.end(), [&](QLabel* text) { return text->text().startsWith(told); });
        };
        ASSERT_TRUE(tells());
        each.next();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(tells());
        // The attempt started here ends before the next case.
        if (each.startsAttempt) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return manager->hasConnectingAttempt(); }, kWaitMs));
            manager->cancelConnection(id);
        }
    }
}

// The card's once-a-second counter read goes to the helper off the window's thread, one read at a time; a read
// that finds the helper busy with another call leaves the figures as they were, and a reading that comes back after
// its connection ended or another began is not shown.
TEST_F(UIControllerTest, TheCardReadsItsCountersWithoutHoldingTheWindow) {
    QSettings().setValue("appFirstRun", false);
    QSettings().setValue("deviceMode", "client");
    makeWindow(true);
    const QString serverId = QStringLiteral("server-1");
    ConfigTypes::ClientConfig config;
    config.interface.privateKey = ConfigTypes::generatePrivateKey();
    config.interface.address = "100.100.7.2/32";
    config.peers = {serverPeerWithCounters(0)};
    ASSERT_TRUE(app->setupClientTunnel(serverId, config));
    // Done once the start has sent its own read of the running configuration on its way.
    bool started = false;
    ASSERT_TRUE(app->startClientTunnel(serverId, [&](bool success, const QString&) { started = success; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return started && !app->getActiveServerId().isEmpty(); }, kWaitMs));
    ClientConnectionManager* manager = app->getClientConnectionManager();
    ASSERT_NE(manager, nullptr);
    // The window alone hears of the connection: the core's health checks would send to the made-up server.
    QObject::disconnect(manager, &ClientConnectionManager::connectionCompleted, app.get(), nullptr);
    const auto connect = [&] { emit manager->connectionCompleted(serverId, true, {}, ConnectionPhase::DirectIP); };
    connect();
    ServerDetailsScreen* card = window->getServerDetailsScreen();

    // Every read under way has come back and been taken in, without a turn of the event loop: the window's own
    // timer starts no read until the test turns it again.
    const auto settle = [] {
        do {
            BlockingWork::pool()->waitForDone();
            QCoreApplication::sendPostedEvents();
        } while (BlockingWork::pool()->activeThreadCount() > 0);
    };
    // Starts a read of rxBytes that the helper holds.
    const auto heldRead = [&](std::uint64_t rxBytes) {
        settle();
        helper->setRunningPeers({serverPeerWithCounters(rxBytes)});
        helper->holdConfiguration = true;
        const int before = helper->configurationReads;
        window->updateConnectionTimer();
        return QTest::qWaitFor([&] { return helper->configurationReads > before; }, kWaitMs);
    };
    const auto release = [&] {
        helper->holdConfiguration = false;
        settle();
    };

    // While a read is held, the ticks that come ask for none: one would find the helper busy and show nothing.
    constexpr std::uint64_t kShown = 5u << 20;
    settle();
    const int busyBefore = helper->busyConfigurationReads;
    helper->setRunningPeers({serverPeerWithCounters(kShown)});
    helper->holdConfiguration = true;
    {
        QuillmereTest::HeldCallWatch watch(helper->holdConfiguration);
        for (int tick = 0; tick < 3; ++tick) window->updateConnectionTimer();
        EXPECT_TRUE(watch.guiThreadKeptTurning()) << "the window waited on the helper";
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return cardShows(card, kShown); }, kWaitMs));
    EXPECT_EQ(helper->busyConfigurationReads, busyBefore) << "reads piled up on a busy helper";

    // Another read holds the helper: the card's reads find it busy, show nothing new and log that they got no
    // figures, and the tick after it is let go shows the figures.
    constexpr std::uint64_t kLater = 9u << 20;
    const QString unread = QStringLiteral("Could not get runtime config");
    settle();
    helper->setRunningPeers({serverPeerWithCounters(kLater)});
    helper->holdConfiguration = true;
    const int readsBefore = helper->configurationReads;
    app->activeTunnelListenPort(QStringLiteral("test"), [](std::optional<int>) {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return helper->configurationReads > readsBefore; }, kWaitMs));
    const int unreadBefore = environment.countInLog(unread);
    const int busyAsked = helper->busyConfigurationReads;
    // A second busy read is asked only once the first one's answer reached the window.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            window->updateConnectionTimer();
            return helper->busyConfigurationReads >= busyAsked + 2;
        },
        kWaitMs));
    EXPECT_GT(environment.countInLog(unread), unreadBefore) << "a read that got no figures was not logged";
    EXPECT_FALSE(cardShows(card, kLater));
    release();
    window->updateConnectionTimer();
    EXPECT_TRUE(QTest::qWaitFor([&] { return cardShows(card, kLater); }, kWaitMs));

    const struct {
        const char* name;
        std::function<void()> end;
    } ends[] = {
        {"the connection ended", [&] { window->stopConnectionMonitoring(); }},
        {"another connection began", connect},
    };
    std::uint64_t stale = 6u << 20;
    for (const auto& each : ends) {
        SCOPED_TRACE(each.name);
        ASSERT_TRUE(heldRead(stale));
        each.end();
        helper->setRunningPeers({serverPeerWithCounters(kShown)});
        release();
        EXPECT_FALSE(cardShows(card, stale));
        connect();
        stale += 1u << 20;
    }
}

}  // namespace

namespace {

QRect rectInWindow(QWidget* widget) { return QRect(widget->mapTo(widget->window(), QPoint()), widget->size()); }

std::string sizeText(const QSize& size) { return std::to_string(size.width()) + "x" + std::to_string(size.height()); }

// Twenty rounds of signing out and in as a server: after the first, each page comes back at the size it had in the
// second, so the window does not grow round after round, in the taller window the person gave the overview (whose
// globe fills what it is given) too.
TEST_F(UIControllerTest, TheWindowKeepsItsSizeRoundAfterRoundOfSigningOutAndIn) {
    QSettings().setValue("appFirstRun", false);
    QSettings().setValue("deviceMode", "server");
    makeWindow(true);
    window->showInitialScreen();
    QWidget* shell = window->mainWindow();
    shell->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shell));
    ASSERT_TRUE(showing<ServerOverviewScreen>());
    QCoreApplication::processEvents();
    const QSize overview = shell->size();

    auto* globe = page()->findChild<QQuickWidget*>();
    ASSERT_NE(globe, nullptr);
    const int globeHeight = globe->height();
    shell->resize(overview + QSize(0, 200));
    ASSERT_TRUE(QTest::qWaitFor([&] { return globe->height() > globeHeight; }, kWaitMs));

    QMap<QString, QSize> first;
    const auto sameAsFirst = [&](int round) {
        QCoreApplication::processEvents();
        const QString name = page()->metaObject()->className();
        // The first round may fit the window to each page once.
        if (round == 1) return;
        if (!first.contains(name)) first[name] = shell->size();
        EXPECT_EQ(sizeText(shell->size()), sizeText(first[name])) << name.toStdString() << " in round " << round;
    };
    for (int round = 1; round <= 20; ++round) {
        press("Settings");
        sameAsFirst(round);
        press("Sign Out");
        ASSERT_TRUE(showing<LoginScreen>());
        sameAsFirst(round);
        press("Create Account or Sign In");
        ASSERT_TRUE(window->handleCustomURL(callback("person-token", pendingState())));
        sameAsFirst(round);
        press("Setup as Server");
        ASSERT_TRUE(showing<ServerOverviewScreen>());
        sameAsFirst(round);
        if (HasFailure()) break;
    }
}

// The banner of an update above the screens takes room the window gives it: every home and settings page keeps its
// bottom bar, and the gear on it, wholly inside the window.
TEST_F(UIControllerTest, TheUpdateBannerLeavesEveryBottomBarInsideTheWindow) {
    for (const char* mode : {"client", "server"}) {
        SCOPED_TRACE(mode);
        QSettings().setValue("appFirstRun", false);
        QSettings().setValue("deviceMode", mode);
        makeWindow(true);
        window->showInitialScreen();
        QWidget* shell = window->mainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shell));
        emit window->deviceSettingsScreen()->debugShowBlockingUpdateOverlayRequested();
        const struct {
            const char* name;
            std::function<void()> open;
        } pages[] = {
            {"home", [&] { window->showInitialScreen(); }},
            {"settings", [&] { window->showDeviceSettings(); }},
        };
        for (const auto& each : pages) {
            SCOPED_TRACE(each.name);
            each.open();
            QTest::qWait(50);
            QCoreApplication::processEvents();
            ASSERT_TRUE(window->getUpdateBanner()->isVisible());
            const QRect inside(QPoint(), shell->size());
            auto* bar = page()->findChild<BottomBar*>();
            ASSERT_NE(bar, nullptr);
            EXPECT_TRUE(inside.contains(rectInWindow(bar)))
                << "bar at y " << rectInWindow(bar).y() << " height " << bar->height() << " in a window "
                << shell->height() << " high";
            for (QAbstractButton* button : bar->findChildren<QAbstractButton*>())
                if (button->isVisibleTo(page())) {
                    EXPECT_TRUE(inside.contains(rectInWindow(button))) << button->accessibleName().toStdString();
                }
        }
        window.reset();
        app.reset();
    }
}

}  // namespace

namespace {

// A window keeps its place and size from page to page, on a client and on the server it becomes; a page that would
// not fit grows it to at least what that page needs, and it stays so when a smaller page comes back.
TEST_F(UIControllerTest, TheWindowKeepsItsPlaceAndSizeFromPageToPageAndGrowsOnlyForAPageThatWouldNotFit) {
    QSettings().setValue("appFirstRun", false);
    QSettings().setValue("deviceMode", "client");
    makeWindow(true);
    Server home;
    home.name = "vm";
    home.isOnline = true;
    home.isClientOf = true;
    emit app->getContactHandler()->serversUpdated({home});
    window->showInitialScreen();
    QWidget* shell = window->mainWindow();
    shell->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shell));
    const struct {
        const char* page;
        std::function<void()> open;
    } road[] = {
        {"settings", [&] { window->showDeviceSettings(); }},
        {"the server's page", [&] { emit window->getDeviceListScreen()->showConnectionDetails(home); }},
        {"home", [&] { window->showDeviceList(); }},
        {"sign-in", [&] { window->showLoginScreen(false); }},
        {"choice of mode",
         [&] {
             press("Create Account or Sign In");
             ASSERT_TRUE(window->handleCustomURL(callback("person-token", pendingState())));
             ASSERT_TRUE(showing<ModeSelectionScreen>());
         }},
        {"the server's overview after Setup as Server",
         [&] {
             press("Setup as Server");
             ASSERT_TRUE(showing<ServerOverviewScreen>());
         }},
        {"the server's settings", [&] { window->showDeviceSettings(); }},
        {"the server's overview", [&] { window->showServerOverviewScreen(); }},
    };
    // A place and a size in which every page of the road fits with room to spare.
    QSize fitsAll = shell->size();
    for (int index = 0; index < window->screenStack()->count(); ++index) {
        QWidget* each = window->screenStack()->widget(index);
        if (qobject_cast<ClientDetailsScreen*>(each) || qobject_cast<TrustedDevicesScreen*>(each) ||
            qobject_cast<DomainSelectionScreen*>(each))
            continue;
        fitsAll = fitsAll.expandedTo(each->sizeHint().expandedTo(each->minimumSize()) + QSize(0, 12));
    }
    shell->resize(fitsAll + QSize(10, 30));
    shell->move(40, 30);
    QCoreApplication::processEvents();
    const QPoint place = shell->pos();
    const QSize size = shell->size();
    for (const auto& step : road) {
        SCOPED_TRACE(step.page);
        step.open();
        ASSERT_FALSE(HasFatalFailure());
        QCoreApplication::processEvents();
        EXPECT_EQ(shell->pos(), place);
        EXPECT_EQ(sizeText(shell->size()), sizeText(size));
    }

    window->deviceSettingsScreen()->setMinimumHeight(size.height() + 40);
    window->showDeviceSettings();
    QCoreApplication::processEvents();
    EXPECT_EQ(shell->pos(), place);
    EXPECT_GE(shell->height(), size.height() + 40) << "grown for a page that would not fit";
    const QSize grown = shell->size();
    window->showServerOverviewScreen();
    QCoreApplication::processEvents();
    EXPECT_EQ(shell->pos(), place);
    EXPECT_EQ(sizeText(shell->size()), sizeText(grown)) << "back on a page that fits in less";
}

}  // namespace
