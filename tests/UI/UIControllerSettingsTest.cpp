// The settings glue on the application core over an in-memory helper, driven through the screens as a user
// would: the confirmed switch to server mode with and without starting fresh, start at login, the stored
// preferences and the website rules' storage.
#include <gmock/gmock.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <functional>

#include "FakeHelperWrapper.h"
#include "FakeLinkClock.h"
#include "IsolatedAppEnvironment.h"
#include "MainApp.h"
#include "Platform/AutoStartManager.h"
#include "Signalling/ContactHandler.h"
#include "UI/Dialogs/IssueReporterDialog.h"
#include "UI/Dialogs/LogCollectionDialog.h"
#include "UI/GlobalEventFilter.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/Onboarding/LoginScreen.h"
#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/Settings/DeviceSettingsScreen.h"
#include "UI/Settings/DomainSelectionScreen.h"
#include "UI/UIController.h"
#include "UI/Widgets/ToggleSwitch.h"
#include "Utils/SleepPreventionManager.h"
#include "WireGuard/WireGuardConfigManager.h"
#include "support/FakeHelperWorld.h"

namespace {

// The ceiling for waits on the application core in milliseconds. The core works partly off the GUI
// thread, so tests wait for a state and do not assume it right after a click.
constexpr int kSettingsWaitMs = 10000;
// Starts the log lines of the window's own sign-out, so counting it tells that path from a
// sign-out the core makes by itself.
const QString kSignOutPrefix = QStringLiteral("UIController::onLogoutRequested: ");

class UIControllerSettingsTest : public ::testing::Test {
protected:
    // The stored preferences come first because the core and the screens read them as they are
    // made: client mode gives a start without a server tunnel, and sleep prevention starts off.
    // The controller is built only after the helper has finished initialising.
    void SetUp() override {
        QSettings().setValue("deviceMode", "client");
        QSettings().setValue("preventSleep", false);
        MainAppEnvironment world = QuillmereTest::fakeHelperWorld(false, &wrapper);
        // The core gets the fixture's own clock, so a test moves time on with advance and does not
        // have to wait for it.
        world.timerClock = clock;
        app = std::make_unique<MainApp>(std::move(world));
        // The spy must listen before initialisation is started, or a signal sent early would be
        // missed.
        QSignalSpy finished(app.get(), &MainApp::helperInitializationFinished);
        app->retryHelperInitialization(nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, kSettingsWaitMs));
        controller = std::make_unique<UIController>(app.get());
        controller->mainWindow()->show();
        controller->showDeviceSettings();
        // The screen belongs to the controller. A test that replaces the controller must not use
        // this pointer afterwards.
        settings = controller->deviceSettingsScreen();
    }
    // The controller works on the core through a plain pointer, so it has to go first.
    void TearDown() override {
        controller.reset();
        app.reset();
    }

    // Switches are found by accessible name, the name a screen reader would use. An unknown name
    // records a failure and gives null.
    ToggleSwitch* toggle(const QString& name) {
        for (auto* each : settings->findChildren<ToggleSwitch*>())
            if (each->accessibleName() == name) return each;
        ADD_FAILURE() << "no switch " << name.toStdString();
        return nullptr;
    }
    // The prompt must already be there when this is called, so it follows the click on the mode
    // switch directly. Nothing changes mode before its "Switch" button is pressed.
    void confirmPrompt() {
        QWidget* prompt = settings->findChild<QWidget*>("inAppPromptOverlay");
        ASSERT_NE(prompt, nullptr);
        for (auto* button : prompt->findChildren<QPushButton*>())
            if (button->text() == "Switch") return button->click();
        ADD_FAILURE() << "no Switch button";
    }
    // Switches to server mode from the settings and waits for the server tunnel.
    ConfigTypes::KeyBytes switchToServer(bool startFresh) {
        // The reset switch has to be set before the prompt is confirmed, because confirming is
        // what begins the change of mode.
        if (startFresh) toggle("Reset server identity")->click();
        QTest::mouseClick(toggle("Server Mode"), Qt::LeftButton);
        confirmPrompt();
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return app->isTunnelActive() && app->isServerModeActive(); }, kSettingsWaitMs));
        // The server's private key stands for its identity: equal keys from two calls mean the
        // identity was kept, different ones that it was renewed.
        return app->getConfigManager()->getServerConfig(app->getActiveTunnelId()).interface.privateKey;
    }
    void switchToClient() {
        // The same switch leads both ways, so this is a switch to client mode only while the
        // server mode is on.
        QTest::mouseClick(toggle("Server Mode"), Qt::LeftButton);
        confirmPrompt();
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->getOperationMode() == "client" && !app->isTunnelActive(); },
                                    kSettingsWaitMs));
        // A dismissed prompt stays for a moment under this other name while it closes. Waiting for
        // it to go keeps the next step from meeting the old overlay.
        ASSERT_TRUE(QTest::qWaitFor([&] { return settings->findChild<QWidget*>("inAppPromptClosing") == nullptr; }));
        controller->showDeviceSettings();
    }

    // Starts fresh from the settings and, while the old identity is being removed, moves the application core to a
    // new session; waits until the removal is over.
    void startFreshCutShortBy(const std::function<void()>& newSession) {
        // Holding the removal keeps the old identity's removal unfinished, so newSession surely
        // falls in the middle of it. It is released only after that, and the removal can then
        // notice the change and stop.
        wrapper->holdRemoval = true;
        toggle("Reset server identity")->click();
        QTest::mouseClick(toggle("Server Mode"), Qt::LeftButton);
        confirmPrompt();
        newSession();
        wrapper->holdRemoval = false;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // The line must appear once in the whole log, so a test can use this helper a
                // single time.
                return environment.countInLog(
                           "clearExistingServerConfigs: The session changed while the old server "
                           "tunnels were removed; stopping there") == 1;
            },
            kSettingsWaitMs));
        ASSERT_TRUE(QTest::qWaitFor([&] { return settings->findChild<QWidget*>("inAppPromptClosing") == nullptr; }));
        controller->showDeviceSettings();
    }

    void signOutFromTheSettings() {
        for (auto* button : settings->findChildren<QPushButton*>())
            if (button->text() == "Sign Out") return button->click();
        ADD_FAILURE() << "no Sign Out button";
    }

    // Declared first and so destroyed last: settings, log and files stay in the isolated place
    // until the core and the controller are gone.
    IsolatedAppEnvironment environment;
    std::shared_ptr<FakeLinkClock> clock = std::make_shared<FakeLinkClock>();
    std::unique_ptr<MainApp> app;
    QuillmereTest::FakeHelperWrapper* wrapper = nullptr;
    std::unique_ptr<UIController> controller;
    DeviceSettingsScreen* settings = nullptr;
};

TEST_F(UIControllerSettingsTest, ServerModeFromTheSettingsKeepsOrRenewsTheServerIdentity) {
    ASSERT_TRUE(settings->isVisible());
    const ConfigTypes::KeyBytes first = switchToServer(false);
    EXPECT_EQ(QSettings().value("deviceMode").toString(), "server");
    EXPECT_TRUE(settings->isVisible()) << "the user stays on the settings";

    switchToClient();
    // The key is compared with the first one after a full round through client mode, so it must
    // have been kept while no server ran.
    EXPECT_EQ(switchToServer(false), first) << "switching back keeps the identity";
    switchToClient();
    EXPECT_NE(switchToServer(true), first) << "starting fresh gives a new server key";
}

// The switch's spinner shows while the tunnel goes down or the old identity is removed, both off the GUI thread;
// leaving the name field then saves the name and starts no second switch, nor a server with the old identity.
TEST_F(UIControllerSettingsTest, LeavingTheNameFieldWhileTheModeSwitchesStartsNoOtherSwitch) {
    const ConfigTypes::KeyBytes first = switchToServer(false);
    // Made after the first switch, so it counts only the changes that follow.
    QSignalSpy started(app.get(), &MainApp::operationModeChangeStarted);
    auto* name = settings->findChild<QLineEdit*>("settingsNameInput");
    ASSERT_NE(name, nullptr);

    QTest::mouseClick(toggle("Server Mode"), Qt::LeftButton);
    confirmPrompt();
    // Setting the text from code does not emit editingFinished, so the test emits it as leaving
    // the field would. This comes right after the confirmation, while the change of mode is still
    // under way.
    name->setText("Study PC");
    emit name->editingFinished();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->getOperationMode() == "client" && !app->isTunnelActive(); },
                                kSettingsWaitMs));
    EXPECT_EQ(started.size(), 1);
    EXPECT_EQ(app->getOperationMode(), "client");
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings->findChild<QWidget*>("inAppPromptClosing") == nullptr; }));
    controller->showDeviceSettings();

    // Counting starts again for the second half, where one change must again be the only one.
    started.clear();
    toggle("Reset server identity")->click();
    QTest::mouseClick(toggle("Server Mode"), Qt::LeftButton);
    confirmPrompt();
    emit name->editingFinished();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isTunnelActive() && app->isServerModeActive(); }, kSettingsWaitMs));
    // A second start caused by the name field could bring the server up before the removal was
    // over, and it would then carry the first key.
    EXPECT_NE(app->getConfigManager()->getServerConfig(app->getActiveTunnelId()).interface.privateKey, first)
        << "the server came up with the identity start-fresh removes";
    EXPECT_EQ(started.size(), 1);
}

// Leaving the name field sends no mode that is already on its way: a switch asked for behind the one under way
// (the server's failure fallback, the mode choice) still follows it.
TEST_F(UIControllerSettingsTest, LeavingTheNameFieldKeepsTheSwitchWaitingBehindTheOneUnderWay) {
    switchToServer(false);
    auto* name = settings->findChild<QLineEdit*>("settingsNameInput");
    ASSERT_NE(name, nullptr);
    // With the removal held, the change to client mode stays under way while the next request and
    // the name arrive.
    wrapper->holdRemoval = true;
    QTest::mouseClick(toggle("Server Mode"), Qt::LeftButton);
    confirmPrompt();
    // The requested mode already reads "client" before the change is done. This is the state in
    // which the name field must recognise that its mode is on its way.
    ASSERT_EQ(app->requestedOperationMode(), "client");
    // This request waits behind the one under way. If leaving the name field asked for "client"
    // again, that would take its place and the program would end in client mode.
    app->setOperationMode("server");
    name->setText("Study PC");
    emit name->editingFinished();
    wrapper->holdRemoval = false;
    EXPECT_TRUE(QTest::qWaitFor([&] { return app->isTunnelActive() && app->isServerModeActive(); }, kSettingsWaitMs))
        << "the switch back to server mode was dropped; the mode is " << app->getOperationMode().toStdString();
}

// A start-fresh whose removal outlives its session ends with its removal; the Server Mode switch works again after it.
TEST_F(UIControllerSettingsTest, AStartFreshCutShortByAModeChosenMeanwhileLeavesTheServerModeSwitchWorking) {
    switchToServer(false);
    // Starting fresh here means switching into server mode, so the test needs an existing identity
    // and has to be in client mode first.
    switchToClient();
    // The mode selection's choice.
    startFreshCutShortBy([&] { app->setOperationMode("server"); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isTunnelActive() && app->isServerModeActive(); }, kSettingsWaitMs));
    // Going back through the settings shows that the cut-short start left no change of mode
    // pending that would block the switch.
    switchToClient();
    EXPECT_EQ(QSettings().value("deviceMode").toString(), "client");
}

TEST_F(UIControllerSettingsTest, AStartFreshCutShortByASignOutForAnInvalidTokenLeavesTheServerModeSwitchWorking) {
    switchToServer(false);
    switchToClient();
    // What the core does when the service no longer takes the token; the window's own sign-out is not asked.
    startFreshCutShortBy([&] { app->logout(); });
    // The helper clicks the switch and waits for a running server, so it fails if the ended
    // removal still held the switch back.
    switchToServer(false);
    EXPECT_EQ(QSettings().value("deviceMode").toString(), "server");
}

// The window's sign-out logs the core's steps under its own name as they happen: the active tunnel's stop and the
// tokens. The core's own sign-out (an invalid token) logs none of them.
TEST_F(UIControllerSettingsTest, TheWindowsSignOutLogsTheTunnelStopAndTheTokensAsTheCoreTakesThem) {
    switchToServer(false);
    // The id is read before the sign-out, because no tunnel is active after it.
    const QString tunnelId = QString::fromStdString(app->getActiveTunnelId());
    ASSERT_FALSE(tunnelId.isEmpty());
    signOutFromTheSettings();
    for (const QString& line : {QStringLiteral("Stopping active tunnel before logout"), "Stopped tunnel: " + tunnelId,
                                QStringLiteral("Authentication tokens cleared")})
        EXPECT_EQ(environment.countInLog(kSignOutPrefix + line), 1) << line.toStdString();
    EXPECT_EQ(environment.countInLog(kSignOutPrefix + "Error"), 0);

    // The count taken before the core's own sign-out must not grow, whatever text would follow the
    // prefix.
    const int windowLines = environment.countInLog(kSignOutPrefix);
    app->logout();
    EXPECT_EQ(environment.countInLog(kSignOutPrefix), windowLines);
}

TEST_F(UIControllerSettingsTest, ASignOutWhoseTunnelStopThrowsStillClearsTheTokensAndShowsTheSignIn) {
    switchToServer(false);
    const QString tunnelId = QString::fromStdString(app->getActiveTunnelId());
    // The fake helper now throws when the tunnel is taken down. It is set back right after the
    // sign-out, so that the teardown's own stop does not throw.
    wrapper->deactivationThrows = true;
    signOutFromTheSettings();
    wrapper->deactivationThrows = false;
    EXPECT_EQ(environment.countInLog(kSignOutPrefix + "Error stopping tunnel: deactivation refused"), 1);
    // The line for a stopped tunnel must be absent, since the exception came before the stop was
    // done, while the steps after it still run.
    EXPECT_EQ(environment.countInLog(kSignOutPrefix + "Stopped tunnel: " + tunnelId), 0);
    EXPECT_EQ(environment.countInLog(kSignOutPrefix + "Authentication tokens cleared"), 1);
    EXPECT_EQ(environment.countInLog(kSignOutPrefix + "Logout process completed, showing login screen"), 1);
    EXPECT_NE(qobject_cast<LoginScreen*>(controller->screenStack()->currentWidget()), nullptr);
}

TEST_F(UIControllerSettingsTest, PreferencesAreStoredAndStartAtLoginIsTheAutostartEntry) {
    const QString entry = AutoStartManager::entryPath();
    ASSERT_FALSE(QFile::exists(entry));
    toggle("Open at Login")->click();
    EXPECT_TRUE(QFile::exists(entry));
    EXPECT_TRUE(QSettings().value("autoStartOnLogin").toBool());
    toggle("Open at Login")->click();
    EXPECT_FALSE(QFile::exists(entry));
    // Reading with true as the default makes a missing key fail: the preference has to be stored
    // as off and not just removed.
    EXPECT_FALSE(QSettings().value("autoStartOnLogin", true).toBool());

    struct Case {
        const char* control;
        const char* key;
        bool defaultValue;
    } const cases[] = {
        {"Analytics", "analytics/user_consent", true},
        {"Disconnect Automatically", "connection/autoDisconnectOnHealthFailure", true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.control);
        // A key that was never stored reads as its default, the state the switch shows at first.
        // The click must then store the opposite.
        const bool before = QSettings().value(each.key, each.defaultValue).toBool();
        toggle(each.control)->click();
        EXPECT_EQ(QSettings().value(each.key).toBool(), !before);
    }
    // The sleep service keeps its own preference (and lock); the switch reaches it.
    const bool preventing = SleepPreventionManager::instance()->isEnabled();
    toggle("Prevent Sleep")->click();
    EXPECT_EQ(SleepPreventionManager::instance()->isEnabled(), !preventing);
}

// Where the system takes no lock (here: no system bus at all), the switch stays on as asked and says so.
TEST_F(UIControllerSettingsTest, PreventSleepThatTheSystemRefusesStaysOnWithANote) {
    // The address names a socket that does not exist, so connecting to the system bus fails and no
    // sleep lock can be had there.
    environment.setEnvironment("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + environment.root().toUtf8() + "/no-bus");
    // The service is shared by the whole process and may be on from an earlier test, so it is
    // turned off first and the screen is shown again to take that over.
    SleepPreventionManager::instance()->setEnabled(false);
    controller->showDeviceSettings();
    const auto* note = settings->findChild<QLabel*>("settingsPreventSleepRefused");
    ASSERT_NE(note, nullptr);
    // isVisibleTo asks whether the note would show inside the settings, independent of whether the
    // window itself is on the screen.
    EXPECT_FALSE(note->isVisibleTo(settings));
    toggle("Prevent Sleep")->click();
    // A condition for the rest of the test: if a lock was taken after all, the checks on the note
    // would mean nothing.
    ASSERT_FALSE(SleepPreventionManager::instance()->isPreventing()) << "a system bus took the lock";
    EXPECT_TRUE(toggle("Prevent Sleep")->isChecked());
    EXPECT_TRUE(note->isVisibleTo(settings));
    EXPECT_EQ(note->text(), "The system did not accept this: the computer may still go to sleep.");
    toggle("Prevent Sleep")->click();
    EXPECT_FALSE(note->isVisibleTo(settings));
}

TEST_F(UIControllerSettingsTest, AnAutostartEntryThatCannotBeWrittenPutsTheSwitchBack) {
    const QString folder = QFileInfo(AutoStartManager::entryPath()).path();
    QDir().mkpath(QFileInfo(folder).path());
    // Only the parent of the autostart folder is created. A plain file takes the folder's own
    // name, so neither the folder nor an entry inside it can be made, even by a user with full
    // rights.
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)) << "a file where the autostart folder belongs";
    blocker.close();
    toggle("Open at Login")->click();
    EXPECT_FALSE(toggle("Open at Login")->isChecked());
    // A failed write must leave no stored preference either, or the next start would claim an
    // autostart entry that does not exist.
    EXPECT_FALSE(QSettings().contains("autoStartOnLogin"));
    QFile::remove(folder);
}

TEST_F(UIControllerSettingsTest, SavedWebsiteRulesRewriteTheirGroupAndComeBackOnTheNextStart) {
    controller->showDomainSelection();
    DomainSelectionScreen* rules = controller->domainSelectionScreen();
    ASSERT_TRUE(rules->isVisible());
    // Three rules are saved first and one after them. The second save must clear the group:
    // otherwise the count would be 1 while domains/1 and domains/2 still lay behind it.
    emit rules->saveRequested({{"a.example", false, true}, {"b.example", false, true}, {"c.example", true, false}},
                              true);
    EXPECT_FALSE(rules->isVisible()) << "saving returns from the editor";
    controller->showDomainSelection();
    emit rules->saveRequested({{"Shop.Example", true, true}}, false);
    QSettings stored;
    EXPECT_EQ(stored.value("domains/count").toInt(), 1);
    EXPECT_FALSE(stored.contains("domains/1/domain"));
    // The name is stored as it was typed, capitals included.
    EXPECT_EQ(stored.value("domains/0/domain").toString(), "Shop.Example");
    EXPECT_FALSE(stored.value("domains/allowAll").toBool());

    // A new controller on the same core stands for the next start: its rules can come only from
    // the stored settings. The fixture's settings pointer belongs to the old controller and is not
    // used from here on.
    controller = std::make_unique<UIController>(app.get());
    controller->showDomainSelection();
    EXPECT_EQ(controller->domainSelectionScreen()->rules(), (QList<DomainRule>{{"Shop.Example", true, true}}));
    EXPECT_FALSE(controller->domainSelectionScreen()->allowAllByDefault());
}

// "Disconnect Automatically" decides what a connected server failing its health checks brings about: on (also
// while never set) the tray says the program disconnected and the connection is ended; off it says the
// connection appears lost and leaves it. The tray tells of such failures at most once a minute; only the
// connected server's failure counts.
TEST_F(UIControllerSettingsTest, DisconnectAutomaticallyDecidesWhatAServerFailingItsHealthChecksBringsAbout) {
    const QString serverId = QStringLiteral("6f1c2a7e-0b3d-4c55-9a1e-2d4b6c8e0f11");
    Server home;
    home.id = QUuid(serverId);
    home.name = QStringLiteral("Home");
    // The server list gives the core the name "Home" for this id, which the notices below have to
    // contain.
    emit app->getContactHandler()->serversUpdated({home});
    ClientConnectionManager* manager = app->getClientConnectionManager();
    ASSERT_NE(manager, nullptr);
    // Announces the server as connected through the manager's signal, without a real link. Only a
    // failure of this server may count afterwards.
    emit manager->connectionPhaseChanged(serverId, ConnectionPhase::DirectIP, {});
    // The key must be missing here, so that the first failure below tests the default.
    ASSERT_FALSE(QSettings().contains("connection/autoDisconnectOnHealthFailure"));

    // No tray host runs in this test, so the notices are counted by the log line that carries
    // their title and message.
    const auto trayNotices = [&](const QString& message) {
        return environment.countInLog(
            QStringLiteral("showNotification - title: 'VPN Connection Lost', message: '%1'").arg(message));
    };
    const QString disconnected = "The connection to Home was lost. Quillmere disconnected automatically.";
    const QString appearsLost = "The connection to Home appears to be lost.";
    const auto disconnects = [&] {
        return environment.countInLog("ClientConnectionManager: Disconnecting from server " + serverId);
    };
    const auto fail = [&](const QString& id) { emit manager->serverHealthChanged(id, false); };

    fail(serverId);
    EXPECT_EQ(trayNotices(disconnected), 1);
    EXPECT_EQ(disconnects(), 1);

    // The setting is on by default, so the click turns it off. At 30 s the second failure is too
    // early for another notice although its text differs: the limit holds for both messages
    // together.
    clock->advance(30 * 1000);
    toggle("Disconnect Automatically")->click();
    ASSERT_FALSE(QSettings().value("connection/autoDisconnectOnHealthFailure").toBool());
    fail(serverId);
    EXPECT_EQ(trayNotices(appearsLost), 0) << "30 s after the last notice";
    EXPECT_EQ(disconnects(), 1);
    EXPECT_EQ(environment.countInLog("health failure detected but auto-disconnect is disabled"), 1);

    // Now 30 + 30 = 60 s have passed since the notice that was shown. The failure kept quiet at 30
    // s did not start the minute anew, or this one would be silent too.
    clock->advance(30 * 1000);
    fail(serverId);
    EXPECT_EQ(trayNotices(appearsLost), 1) << "a minute after the last notice";
    EXPECT_EQ(disconnects(), 1);

    // Another full minute passes, so a notice would be allowed again. If the next two signals
    // bring none, it is because of what they say and not because of the limit.
    clock->advance(60 * 1000);
    toggle("Disconnect Automatically")->click();
    emit manager->serverHealthChanged(serverId, true);
    fail(QStringLiteral("0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d"));
    EXPECT_EQ(trayNotices(disconnected), 1) << "an answering server or another one is no failure";
    EXPECT_EQ(disconnects(), 1);
    // The id comes in capitals and braces, so it matches only if it is compared as an id and not
    // as text.
    fail("{" + serverId.toUpper() + "}");
    EXPECT_EQ(trayNotices(disconnected), 2) << "the same server, however its id is written";
    EXPECT_EQ(disconnects(), 2);
}

// Every way in opens a dialog of its own each time, a window that goes when it is closed. L with Control or Shift
// alone is an ordinary key.
TEST_F(UIControllerSettingsTest, EachSupportEntryOpensItsDialogAsAWindowOfItsOwn) {
    // Counts only visible windows, so a dialog that was closed but not yet deleted is left out.
    // The list is a copy, which lets the loop below close dialogs while it runs through it.
    const auto opened = [](const char* className) {
        QList<QWidget*> found;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->inherits(className) && window->isVisible()) found << window;
        return found;
    };
    const auto pressReportAnIssue = [&] {
        for (auto* button : settings->findChildren<QPushButton*>())
            if (button->text() == "Report an Issue") button->click();
    };
    // The key filter as the running program installs it on the application object.
    GlobalEventFilter keys;
    qApp->installEventFilter(&keys);
    qApp->setProperty("mainAppInstance", QVariant::fromValue(static_cast<QObject*>(app.get())));
    // The application object outlives the core, which goes in TearDown. The property is cleared
    // when the test ends, early exits included, so it does not keep a pointer to a deleted object.
    // The filter is a local, and Qt drops it from the application when it is destroyed.
    const auto forgetTheCore = qScopeGuard([] { qApp->setProperty("mainAppInstance", QVariant()); });
    const auto press = [&](Qt::KeyboardModifiers modifiers) {
        // Returns the key press as a function to be run later, so it fits into the table beside
        // the other entries. The modifiers are captured by value because the outer call is over by
        // then.
        return [this, modifiers] {
            controller->mainWindow()->activateWindow();
            // The window has to be active before the key is sent: dialogs opened by earlier steps
            // may have taken the focus.
            ASSERT_TRUE(QTest::qWaitForWindowActive(controller->mainWindow()));
            QTest::keyClick(controller->mainWindow(), Qt::Key_L, modifiers);
        };
    };
    struct Entry {
        const char* name;
        std::function<void()> use;
        const char* dialog;
    };
    const Entry entries[] = {
        {"settings", pressReportAnIssue, "IssueReporterDialog"},
        {"connection page", [&] { emit controller->getServerDetailsScreen()->reportIssueRequested(); },
         "IssueReporterDialog"},
        {"connection card", [&] { emit controller->getServerDetailsPanel()->reportIssueRequested(); },
         "IssueReporterDialog"},
        {"Ctrl+Shift+L", press(Qt::ControlModifier | Qt::ShiftModifier), "IssueReporterDialog"},
        {"Ctrl+Shift+Alt+L", press(Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier), "IssueReporterDialog"},
        {"helper start-up", [&] { emit controller->helperInitializationScreen()->showLogsRequested(); },
         "LogCollectionDialog"},
    };
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.name);
        // The second use comes while the first dialog is still open. The count must go from 1 to
        // 2, so an entry that only raised the open dialog would fail.
        for (int time = 1; time <= 2; ++time) {
            entry.use();
            ASSERT_EQ(opened(entry.dialog).size(), time);
        }
        for (QWidget* dialog : opened(entry.dialog)) {
            // Without a parent the dialog is a window in its own right and does not hang on the
            // main window.
            EXPECT_EQ(dialog->parentWidget(), nullptr);
            // The guard turns null when the dialog is deleted. Deletion after closing may wait for
            // the event loop, which qWaitFor keeps running.
            const QPointer<QWidget> guarded(dialog);
            dialog->close();
            EXPECT_TRUE(QTest::qWaitFor([&] { return guarded.isNull(); }, kSettingsWaitMs)) << "deleted when closed";
        }
    }
    // The dialogs from the table are all gone by now, so any dialog found here would come from
    // this key press.
    for (const Qt::KeyboardModifier alone : {Qt::ControlModifier, Qt::ShiftModifier}) {
        press(alone)();
        EXPECT_TRUE(opened("IssueReporterDialog").isEmpty()) << alone;
    }
}

}  // namespace
