// The device settings screen offscreen, with a fake application core: the name editor, the confirmed mode
// switch and the identity reset, what setters show without echoing, the NAT line, the account rows, the
// developer gesture and the keys its switches write.
#include <gmock/gmock.h>

#include <QAccessible>
#include <QApplication>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "UI/Settings/DeviceSettingsScreen.h"
#include "UI/Settings/IDeviceSettingsSource.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Widgets/ToggleSwitch.h"
#include "support/QStringPrinting.h"

namespace {

// Stands in for the application core: the getters return plain public fields, so a test changes a
// field and then calls updateFromMainApp() to play a refresh that brings new values.
class FakeSettingsSource : public IDeviceSettingsSource {
public:
    QString operationMode() const override { return mode; }
    QString deviceName() const override { return name; }
    QString deviceLocation() const override { return location; }
    std::optional<QString> userDisplayName() const override { return displayName; }
    bool isLoggedIn() const override { return loggedIn; }
    // Answers before returning and calls done exactly once. An empty accountError reports success;
    // any other text reports failure and is passed on as the message.
    void openAccountManagement(std::function<void(bool opened, const QString& failure)> done) override {
        ++accountPageRequests;
        done(accountError.isEmpty(), accountError);
    }

    QString mode = "client";
    QString name = "desk";
    QString location = "Lisbon";
    // Unset and set-but-empty are different states. The account test sets an empty string and
    // expects the row to read "Unknown".
    std::optional<QString> displayName;
    bool loggedIn = false;
    QString accountError;
    // Counts requests whether they succeed or fail, so a test can tell that a click reached the
    // source.
    int accountPageRequests = 0;
};

// Each test gets a shown screen with no settings source. The helpers look widgets up again on each
// call, by accessible name, object name or visible text, so they stay valid when a test replaces
// the screen or a prompt comes and goes.
class DeviceSettingsScreenTest : public ::testing::Test {
protected:
    // Also called from inside a test to start a case afresh. The stored settings and the NAT
    // properties are reset before the screen is built, so nothing an earlier case left there can
    // reach its constructor.
    void SetUp() override {
        QSettings().clear();
        // These properties sit on the application object and outlive the screen; an invalid
        // QVariant removes them again.
        qApp->setProperty(DeviceSettingsScreen::kNatStatusProperty, QVariant());
        qApp->setProperty(DeviceSettingsScreen::kNatInstallProperty, QVariant());
        screen = std::make_unique<DeviceSettingsScreen>();
        screen->show();
    }
    void TearDown() override { screen.reset(); }

    // Matches the accessible name, so renaming a switch for screen readers breaks these tests too.
    // ADD_FAILURE records the miss but does not stop the test, and the caller then gets null.
    ToggleSwitch* toggle(const QString& name) {
        for (auto* each : screen->findChildren<ToggleSwitch*>())
            if (each->accessibleName() == name) return each;
        ADD_FAILURE() << "no switch " << name.toStdString();
        return nullptr;
    }
    // Searches the whole screen by accessible name, while answerPrompt() goes by the visible text
    // inside the prompt. That keeps a page button apart from a prompt button with the same words,
    // as with "Reset Server Identity".
    QPushButton* button(const QString& name) {
        for (auto* each : screen->findChildren<QPushButton*>())
            if (each->accessibleName() == name) return each;
        ADD_FAILURE() << "no button " << name.toStdString();
        return nullptr;
    }
    QLineEdit* nameInput() { return screen->findChild<QLineEdit*>("settingsNameInput"); }
    // Unlike toggle() and button(), a miss is not recorded as a failure; the caller only gets
    // null.
    QLabel* label(const QString& accessibleName) {
        for (auto* each : screen->findChildren<QLabel*>())
            if (each->accessibleName() == accessibleName) return each;
        return nullptr;
    }
    // Null means no prompt is open, which tests use both to check that none appeared and to wait
    // until one has gone.
    QWidget* prompt() { return screen->findChild<QWidget*>("inAppPromptOverlay"); }
    // Joins the prompt's labels with '|' so that a test can look for a part of the wording without
    // knowing which label holds it. With no prompt open the result is empty.
    QString promptText() {
        QStringList texts;
        if (QWidget* open = prompt())
            for (auto* each : open->findChildren<QLabel*>()) texts << each->text();
        return texts.join('|');
    }
    // Needs an open prompt, since the overlay is dereferenced unchecked. It returns with the first
    // match, so the loop does not go on over the prompt's buttons after a click that may close it.
    void answerPrompt(const QString& choice) {
        for (auto* each : prompt()->findChildren<QPushButton*>())
            if (each->text() == choice) return each->click();
        ADD_FAILURE() << "no prompt button " << choice.toStdString();
    }
    // Empty when there is no banner, so comparing with the expected text also fails cleanly if
    // none was shown.
    QString notice() {
        auto* text = screen->findChild<QLabel*>("inAppNoticeBannerText");
        return text ? text->text() : QString();
    }
    // Sends presses without releases: the gesture is counted on the press itself.
    void pressVersion(int times) {
        QLabel* version = screen->findChild<QLabel*>("deviceSettingsVersionLabel");
        for (int i = 0; i < times; ++i) QTest::mousePress(version, Qt::LeftButton);
    }
    // Asks whether the widget would show if the screen did, so the answer depends on hidden rows
    // and sections and not on the window's own state. Null counts as not visible.
    bool visibleInScreen(QWidget* widget) { return widget && widget->isVisibleTo(screen.get()); }

    std::unique_ptr<DeviceSettingsScreen> screen;
};

TEST_F(DeviceSettingsScreenTest, AnEmptiedNameTakesTheHostNameBackWhenTheEditorIsLeft) {
    const QString host = QHostInfo::localHostName();
    QSignalSpy saved(screen.get(), &DeviceSettingsScreen::settingsSaved);
    // Blanks alone must behave like an empty name, hence the second value.
    for (const char* typed : {"", "   "}) {
        SCOPED_TRACE(typed);
        saved.clear();
        nameInput()->setText(typed);
        // The getter already falls back to the host name while the editor still shows the blank
        // text, so a caller never reads an empty name in the middle of an edit.
        EXPECT_EQ(screen->deviceName(), host);
        EXPECT_EQ(nameInput()->text(), typed) << "typing alone leaves the editor as typed";
        EXPECT_EQ(saved.count(), 0) << "typing alone saves nothing";
        // Emitting the signal directly plays leaving the editor without needing an active window
        // or keyboard focus.
        emit nameInput()->editingFinished();
        EXPECT_EQ(nameInput()->text(), host);
        ASSERT_EQ(saved.count(), 1);
        // In settingsSaved, argument 0 is the server mode, 1 the device name and 3 the wish for a
        // new server identity. The tests read them by position, so reordering the signal's
        // parameters breaks them.
        EXPECT_EQ(saved.first().at(1).toString(), host);
        EXPECT_FALSE(saved.first().at(3).toBool());
    }
    // Surrounding blanks are dropped on saving but the inner one stays: "  Studio PC " is saved as
    // "Studio PC".
    nameInput()->setText("  Studio PC ");
    emit nameInput()->editingFinished();
    EXPECT_EQ(saved.last().at(1).toString(), "Studio PC");
}

// Refreshes while the person types in the name editor: what they typed stays and is what leaving the editor saves;
// the name a refresh brought shows once editing ends with the name as it was shown. Nothing typed: a refresh shows.
TEST_F(DeviceSettingsScreenTest, ARefreshLeavesTheNameBeingTypedAlone) {
    const QString host = QHostInfo::localHostName();
    struct Case {
        const char* what;
        // Edits made before the new name arrives. When empty, the person typed nothing, and the
        // number of saves is not checked.
        std::function<void(QLineEdit*)> typeBeforeRefresh;
        const char* whileEditing;
        std::function<void(QLineEdit*)> typeAfterRefresh;
        // The name expected once the editor is left; an empty string stands for the host name.
        const char* saved;
    };
    // Builds a typing step from a text. Real key events are used because QLineEdit treats them as
    // user edits, whereas setText() clears its modified flag and does not emit textEdited.
    const auto replaceWith = [](const char* text) {
        return [text](QLineEdit* editor) {
            editor->selectAll();
            // Typing replaces the selection, but an empty text sends no keys, so Backspace has to
            // delete the selected name.
            if (*text == 0) QTest::keyClick(editor, Qt::Key_Backspace);
            QTest::keyClicks(editor, text);
        };
    };
    // An empty std::function tests false, and the loop checks for that before calling, since
    // calling one throws.
    const std::function<void(QLineEdit*)> nothing;
    // The undone change runs like this: "desk" becomes "deskx", the refresh brings "office" while
    // "deskx" stays, Backspace restores "desk", and leaving the editor then shows and saves
    // "office", because the text is back to what was shown when typing began.
    const Case cases[] = {
        {"a new name", replaceWith("Studio"), "Studio", nothing, "Studio"},
        {"a trailing blank", replaceWith("Studio "), "Studio ", nothing, "Studio"},
        {"an emptied name", replaceWith(""), "", nothing, ""},
        {"a change undone",
         [](QLineEdit* editor) {
             editor->end(false);
             QTest::keyClicks(editor, "x");
         },
         "deskx", [](QLineEdit* editor) { QTest::keyClick(editor, Qt::Key_Backspace); }, "office"},
        {"no change", nothing, "office", nothing, "office"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSettingsSource source;
        screen = std::make_unique<DeviceSettingsScreen>();
        screen->setSettingsSource(&source);
        screen->updateFromMainApp();
        screen->show();
        screen->activateWindow();
        // A widget gets keyboard focus only in the active window, so the focus steps below depend
        // on this wait.
        ASSERT_TRUE(QTest::qWaitForWindowActive(screen.get()));
        QLineEdit* editor = nameInput();
        editor->setFocus();
        ASSERT_TRUE(editor->hasFocus());
        ASSERT_EQ(editor->text(), "desk");
        QSignalSpy saved(screen.get(), &DeviceSettingsScreen::settingsSaved);

        if (c.typeBeforeRefresh) c.typeBeforeRefresh(editor);
        source.name = "office";
        // The refresh carries the new name; the two setters after it change other parts of the
        // screen. None of the three may overwrite what is being typed.
        screen->updateFromMainApp();
        screen->setModeSwitchState(false, false);
        screen->setPreventSleepEnabled(true);
        EXPECT_EQ(editor->text(), QString(c.whileEditing));
        if (c.typeAfterRefresh) c.typeAfterRefresh(editor);
        // One more setter after the last keystroke, so an update just before the editor is left is
        // covered too.
        screen->setAnalyticsEnabled(false);

        // Moving the focus away makes QLineEdit emit editingFinished, the same way a person leaves
        // the field.
        button("Back")->setFocus();
        ASSERT_FALSE(editor->hasFocus());
        const QString wanted = *c.saved ? QString(c.saved) : host;
        // Trimmed because this check is about the name, not about whether a typed trailing blank
        // still shows in the editor.
        EXPECT_EQ(editor->text().trimmed(), wanted);
        EXPECT_EQ(screen->deviceName(), wanted);
        if (c.typeBeforeRefresh) {
            ASSERT_EQ(saved.count(), 1);
            EXPECT_EQ(saved.last().at(1).toString(), wanted);
        }
        // With the edit over, the protection must end as well; otherwise the editor would keep an
        // old name for good.
        source.name = "lab";
        screen->updateFromMainApp();
        EXPECT_EQ(editor->text(), "lab") << "the editor follows refreshes again";
    }
}

TEST_F(DeviceSettingsScreenTest, TheModeSwitchMovesOnlyAfterTheUserConfirms) {
    ToggleSwitch* serverMode = toggle("Server Mode");
    QSignalSpy saved(screen.get(), &DeviceSettingsScreen::settingsSaved);
    QTest::mouseClick(serverMode, Qt::LeftButton);
    ASSERT_NE(prompt(), nullptr);
    EXPECT_THAT(promptText().toStdString(), ::testing::HasSubstr("Switch to Server Mode?"));
    // The click only opens the question. The switch has to stay where it was until the answer, or
    // Cancel would leave it showing a mode that was not chosen.
    EXPECT_FALSE(serverMode->isChecked());
    answerPrompt("Cancel");
    EXPECT_FALSE(serverMode->isChecked());
    EXPECT_FALSE(screen->isServerModeEnabled());
    EXPECT_EQ(saved.count(), 0);

    // Lets the event loop run until the first overlay is gone, so that prompt() finds the second
    // question and not the one just answered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompt() == nullptr; }));
    QTest::mouseClick(serverMode, Qt::LeftButton);
    answerPrompt("Switch");
    EXPECT_TRUE(serverMode->isChecked());
    EXPECT_TRUE(screen->isServerModeEnabled());
    // One confirmation gives one save, carrying the new mode in argument 0 and no request for a
    // new identity in argument 3.
    ASSERT_EQ(saved.count(), 1);
    EXPECT_TRUE(saved.first().at(0).toBool());
    EXPECT_FALSE(saved.first().at(3).toBool());
}

TEST_F(DeviceSettingsScreenTest, StartingFreshIsOfferedOnlyWithAStoredServerAndReportedOnlyWhenChosen) {
    struct Case {
        const char* name;
        bool hasConfiguration;
        bool chooseReset;
        bool regenerate;
    } const cases[] = {
        {"no stored server", false, false, false},
        {"stored server, kept", true, false, false},
        {"stored server, start fresh", true, true, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Replaces the screen and clears the settings, so a reset choice made in one case cannot
        // carry over into the next.
        SetUp();
        screen->setHasServerConfiguration(each.hasConfiguration);
        ToggleSwitch* reset = toggle("Reset server identity");
        EXPECT_EQ(visibleInScreen(reset), each.hasConfiguration);
        // The choice has to be made before the mode switch is clicked: the prompt's wording and
        // the saved flag both depend on it.
        if (each.chooseReset) reset->click();
        QSignalSpy saved(screen.get(), &DeviceSettingsScreen::settingsSaved);
        QTest::mouseClick(toggle("Server Mode"), Qt::LeftButton);
        // Checks both directions: the warning about a new identity appears when starting fresh was
        // chosen and is absent otherwise.
        EXPECT_EQ(promptText().contains("Creates a new identity"), each.regenerate);
        answerPrompt("Switch");
        ASSERT_EQ(saved.count(), 1);
        EXPECT_EQ(saved.first().at(3).toBool(), each.regenerate);
    }
}

// Each mode shows the same rows; only the identity rows follow the mode: starting fresh is offered to a client
// with a stored server, the reset to a server, and neither during a change.
TEST_F(DeviceSettingsScreenTest, EachModeShowsItsRows) {
    // Collects the titles of the rows that are showing. The server's reset is found as a button,
    // so it is added by hand, in brackets to keep it apart from the client's row "Reset server
    // identity".
    const auto shownTitles = [&] {
        QStringList titles;
        for (auto* each : screen->findChildren<QLabel*>("settingsRowTitle"))
            if (visibleInScreen(each)) titles << each->text();
        if (visibleInScreen(button("Reset Server Identity"))) titles << "(Reset Server Identity)";
        return titles;
    };
    const QStringList common{"Server Mode",
                             "Prevent Sleep",
                             "NAT Mode",
                             "Open at Login",
                             "Disconnect Automatically",
                             "Website Rules",
                             "Appearance",
                             "Analytics",
                             "Automatically check for updates",
                             "Username"};
    // Both sides are sorted before comparing, so the test fixes which rows show and not their
    // order on the page.
    const auto with = [&](const QStringList& extra) {
        QStringList titles = common + extra;
        titles.sort();
        return titles;
    };
    const auto sorted = [](QStringList titles) {
        titles.sort();
        return titles;
    };
    screen->setHasServerConfiguration(true);
    screen->setServerModeEnabled(false);
    // The first argument says whether a change is under way. The second is true for server mode:
    // the mode being switched to during a change, the current one otherwise.
    screen->setModeSwitchState(false, false);
    EXPECT_EQ(sorted(shownTitles()), with({"Reset server identity"})) << "client";
    screen->setServerModeEnabled(true);
    screen->setModeSwitchState(false, true);
    EXPECT_EQ(sorted(shownTitles()), with({"(Reset Server Identity)"})) << "server";
    screen->setModeSwitchState(true, false);
    EXPECT_EQ(sorted(shownTitles()), with({})) << "switching";
}

TEST_F(DeviceSettingsScreenTest, AHiddenResetChoiceIsForgottenAndRowsFollowTheModeChange) {
    screen->setHasServerConfiguration(true);
    toggle("Reset server identity")->click();
    // Starts a change to server mode while the reset choice is still on. The row is hidden and its
    // switch turned off, so the choice cannot silently apply to a later switch.
    screen->setModeSwitchState(true, true);
    EXPECT_FALSE(visibleInScreen(toggle("Reset server identity")));
    EXPECT_FALSE(toggle("Reset server identity")->isChecked());
    EXPECT_FALSE(toggle("Server Mode")->isEnabled());
    // Stays null if no widget has this name; visibleInScreen() then returns false and the check
    // below fails without a crash.
    QWidget* spinner = nullptr;
    for (auto* each : screen->findChildren<QWidget*>())
        if (each->accessibleName() == "Switching to Server Mode...") spinner = each;
    EXPECT_TRUE(visibleInScreen(spinner));
    // The switch is disabled at this point, so the click must lead nowhere.
    QTest::mouseClick(toggle("Server Mode"), Qt::LeftButton);
    EXPECT_EQ(prompt(), nullptr) << "no prompt while a change is under way";

    // The end of a change comes in two calls: one moves the switch, the other ends the progress
    // state and swaps the identity rows.
    screen->setServerModeEnabled(true);
    screen->setModeSwitchState(false, true);
    EXPECT_TRUE(toggle("Server Mode")->isChecked());
    EXPECT_TRUE(visibleInScreen(button("Reset Server Identity")));
    EXPECT_FALSE(visibleInScreen(toggle("Reset server identity")));

    QSignalSpy regenerate(screen.get(), &DeviceSettingsScreen::regenerateServerRequested);
    // The page's button only asks; the signal comes once the prompt's button with the same words
    // is pressed.
    button("Reset Server Identity")->click();
    answerPrompt("Reset Server Identity");
    EXPECT_EQ(regenerate.count(), 1);
}

// A setter passes in state that the host already knows, so reporting it back as a user's change
// could start a loop. Automatic disconnect differs: its setter does emit, and the test holds it to
// exactly one signal.
TEST_F(DeviceSettingsScreenTest, SettersShowStateWithoutEchoingItExceptAutomaticDisconnect) {
    QSignalSpy sleep(screen.get(), &DeviceSettingsScreen::preventSleepToggled);
    QSignalSpy autoStart(screen.get(), &DeviceSettingsScreen::autoStartToggled);
    QSignalSpy analytics(screen.get(), &DeviceSettingsScreen::analyticsToggled);
    QSignalSpy saved(screen.get(), &DeviceSettingsScreen::settingsSaved);
    QSignalSpy disconnect(screen.get(), &DeviceSettingsScreen::autoDisconnectToggled);
    screen->setPreventSleepEnabled(true);
    screen->setAutoStartEnabled(true);
    screen->setAnalyticsEnabled(false);
    screen->setServerModeEnabled(true);
    EXPECT_TRUE(toggle("Prevent Sleep")->isChecked());
    EXPECT_TRUE(toggle("Open at Login")->isChecked());
    EXPECT_FALSE(toggle("Analytics")->isChecked());
    EXPECT_TRUE(toggle("Server Mode")->isChecked());
    EXPECT_EQ(sleep.count() + autoStart.count() + analytics.count() + saved.count(), 0);

    screen->setAutoDisconnectEnabled(false);
    EXPECT_FALSE(toggle("Disconnect Automatically")->isChecked());
    EXPECT_EQ(disconnect.count(), 1);

    // The clicks start from the values set above, so sleep prevention reports false (on to off)
    // and analytics true (off to on).
    toggle("Prevent Sleep")->click();
    toggle("Open at Login")->click();
    toggle("Analytics")->click();
    EXPECT_EQ(sleep.count(), 1);
    EXPECT_FALSE(sleep.first().first().toBool());
    EXPECT_EQ(autoStart.count(), 1);
    EXPECT_EQ(analytics.count(), 1);
    EXPECT_TRUE(analytics.first().first().toBool());
}

TEST_F(DeviceSettingsScreenTest, TheNatLineFollowsTheReadinessProperties) {
    // The status selects the sentence and the installing flag selects the pill's label and whether
    // it can be pressed. An unset status reads as not available.
    struct Case {
        QVariant status;
        bool installing;
        const char* text;
        const char* pill;
    } const cases[] = {
        {QVariant(), false, "Using the user-space NAT; the kernel's NAT is not available here.",
         "Re-check Compatibility"},
        {0, false, "Using the user-space NAT; the kernel's NAT takes over when it cannot start.",
         "Re-check Compatibility"},
        {6, false, "Using the user-space NAT; the kernel's NAT is ready after a restart.", "Re-check Compatibility"},
        {4, true, "Using the user-space NAT; the kernel's NAT is not available here.", "Installation in progress..."},
    };
    QSignalSpy recheck(screen.get(), &DeviceSettingsScreen::winNatRecheckRequested);
    for (const auto& each : cases) {
        SCOPED_TRACE(each.text);
        qApp->setProperty(DeviceSettingsScreen::kNatStatusProperty, each.status);
        qApp->setProperty(DeviceSettingsScreen::kNatInstallProperty, each.installing);
        // The properties are set first because the line is compared after this refresh, which has
        // to pick them up.
        screen->updateFromMainApp();
        EXPECT_EQ(label("NAT Mode")->text(), each.text);
        QPushButton* pill = button(each.pill);
        ASSERT_NE(pill, nullptr);
        EXPECT_EQ(pill->isEnabled(), !each.installing);
    }
    // The last case left an installation in progress, during which the pill has another name and
    // is disabled. Ending it brings back the button that can be clicked.
    qApp->setProperty(DeviceSettingsScreen::kNatInstallProperty, false);
    screen->updateFromMainApp();
    button("Re-check Compatibility")->click();
    EXPECT_EQ(recheck.count(), 1);
}

TEST_F(DeviceSettingsScreenTest, TheApplicationCoreFillsModeNameAndAccount) {
    QPushButton* manage = button("Manage Account");
    EXPECT_FALSE(manage->isEnabled()) << "nothing to manage without the application core";
    // Enabled by force to reach the click handler, which must cope without a source and answer
    // with a notice.
    manage->setEnabled(true);
    manage->click();
    EXPECT_EQ(notice(), "Please sign in to manage your account.");

    FakeSettingsSource source;
    source.mode = "server";
    source.displayName = "";
    source.loggedIn = true;
    screen->setSettingsSource(&source);
    screen->updateFromMainApp();
    EXPECT_TRUE(toggle("Server Mode")->isChecked());
    EXPECT_EQ(nameInput()->text(), "desk");
    EXPECT_EQ(label("Username")->text(), "Unknown");
    ASSERT_TRUE(manage->isEnabled());

    source.displayName = "ana@example.com";
    source.accountError = "Please sign in to manage your account.";
    screen->updateFromMainApp();
    EXPECT_EQ(label("Username")->text(), "ana@example.com");
    manage->click();
    // Exactly one: the forced click above came before a source was set and is not counted.
    EXPECT_EQ(source.accountPageRequests, 1);
    EXPECT_EQ(notice(), "Please sign in to manage your account.");
    source.accountError.clear();
    source.loggedIn = false;
    screen->updateFromMainApp();
    EXPECT_FALSE(manage->isEnabled());
}

TEST_F(DeviceSettingsScreenTest, FivePressesOnTheVersionToggleTheDeveloperSection) {
    // Takes the section's widget through one of its switches, so both the screen's own flag and
    // what is really visible can be checked.
    QWidget* debug = toggle("Skip NAT Traversal")->parentWidget();
    pressVersion(4);
    EXPECT_FALSE(screen->isDebugSectionVisible());
    EXPECT_FALSE(debug->isVisible());
    // The fifth press completes the gesture begun by the four above, so the count carries on
    // between separate calls. Five more presses close the section again.
    pressVersion(1);
    EXPECT_TRUE(screen->isDebugSectionVisible());
    EXPECT_TRUE(debug->isVisible());
    pressVersion(5);
    EXPECT_FALSE(screen->isDebugSectionVisible());
}

TEST_F(DeviceSettingsScreenTest, EachDeveloperSwitchWritesItsOwnKey) {
    struct Case {
        const char* control;
        const char* key;
    } const cases[] = {
        {"Skip Local Network Discovery", "debug_skip_local_network_discovery"},
        {"Skip Public IP Attempts", "debug_skip_public_ip"},
        {"Skip NAT Traversal", "debug_skip_nat_traversal"},
        {"Skip Proxy Fallback", "debug_skip_proxy_fallback"},
        {"Automatically check for updates", "autoCheckUpdates"},
    };
    pressVersion(5);
    for (const auto& each : cases) {
        SCOPED_TRACE(each.control);
        ToggleSwitch* control = toggle(each.control);
        // The expected value is derived from the state before the click, so the test does not
        // depend on a switch's default.
        const bool before = control->isChecked();
        control->click();
        QSettings settings;
        ASSERT_TRUE(settings.contains(each.key));
        EXPECT_EQ(settings.value(each.key).toBool(), !before);
        // Keys already stored must still agree with their own switches, which catches a switch
        // that writes to another's key. Comparing the key pointers is enough here, as both come
        // from the same table.
        for (const auto& other : cases) {
            if (other.key != each.key && settings.contains(other.key)) {
                EXPECT_EQ(settings.value(other.key).toBool(), toggle(other.control)->isChecked());
            }
        }
    }
    button("Simulate 3x token refresh error")->click();
    // This count is read from a store opened by explicit organization and application names,
    // unlike the switches' keys, which use the default QSettings. It is cleared by hand right
    // after the check.
    EXPECT_EQ(QSettings("Quillmere", "QuillmereApp").value("debug_simulate_refresh_other_error").toInt(), 3);
    QSettings("Quillmere", "QuillmereApp").clear();
}

TEST_F(DeviceSettingsScreenTest, DeveloperRequestsReachTheHostAsTheirOwnSignals) {
    pressVersion(5);
    struct Case {
        const char* control;
        void (DeviceSettingsScreen::*signal)();
    } const cases[] = {
        {"Force next connection to fail", &DeviceSettingsScreen::debugForceConnectionFailureRequested},
        {"Update banner (auto-hides 10s)", &DeviceSettingsScreen::debugShowBlockingUpdateOverlayRequested},
        {"Update notification (platform-native)", &DeviceSettingsScreen::debugTestUpdateNotificationRequested},
        {"Update snooze dialog", &DeviceSettingsScreen::debugTestSnoozeDialogRequested},
        {"Reset onboarding (show welcome next launch)", &DeviceSettingsScreen::debugResetOnboardingRequested},
        {"Report an Issue", &DeviceSettingsScreen::reportIssueRequested},
        {"Sign Out", &DeviceSettingsScreen::logoutRequested},
        {"Check Now", &DeviceSettingsScreen::checkForUpdatesRequested},
        {"Edit Website Rules", &DeviceSettingsScreen::editDomainsRequested},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.control);
        // A new spy for each row starts at zero, so the count belongs to this button's click
        // alone.
        QSignalSpy spy(screen.get(), each.signal);
        button(each.control)->click();
        EXPECT_EQ(spy.count(), 1);
    }
    QSignalSpy emptyList(screen.get(), &DeviceSettingsScreen::debugForceEmptyServerListToggled);
    toggle("Simulate empty server list")->click();
    ASSERT_EQ(emptyList.count(), 1);
    // The screen only reports this switch and writes no key, in contrast to the developer switches
    // that store their own.
    EXPECT_FALSE(QSettings().contains("debug_force_empty_server_list")) << "the host stores it";
}

TEST_F(DeviceSettingsScreenTest, SummariesAndTheUpdateLine) {
    struct Case {
        bool allowAll;
        int count;
        const char* text;
    } const cases[] = {{true, 0, "All Websites"},
                       {true, 2, "All Websites (2 exceptions)"},
                       {false, 0, "No Websites"},
                       {false, 3, "Selected Websites (3)"}};
    for (const auto& each : cases) {
        screen->updateDomainRulesSummary(each.allowAll, each.count);
        QStringList texts;
        // Several rows can share this object name, so the texts are gathered and the summary only
        // has to be among them.
        for (auto* each : screen->findChildren<QLabel*>("settingsRowDetail")) texts << each->text();
        EXPECT_TRUE(texts.contains(each.text)) << each.text;
    }
    QLabel* update = screen->findChild<QLabel*>("settingsUpdateAvailable");
    screen->setUpdateAvailable(true, "2.1.0");
    EXPECT_TRUE(update->isVisible());
    EXPECT_EQ(update->text(), "Update Available: Version 2.1.0");
    // Without a version the line drops the "Version" part instead of ending in a blank.
    screen->setUpdateAvailable(true, "");
    EXPECT_EQ(update->text(), "Update Available");
    screen->setUpdateAvailable(false, "");
    EXPECT_FALSE(update->isVisible());
}

TEST_F(DeviceSettingsScreenTest, AppearanceSegmentsSetTheThemeAndBackReportsTheSwitch) {
    for (const auto& [segment, mode] :
         {std::pair{"Appearance: Dark", ThemeManager::Dark}, std::pair{"Appearance: Light", ThemeManager::Light},
          std::pair{"Appearance: System", ThemeManager::FollowSystem}}) {
        button(segment)->click();
        EXPECT_EQ(ThemeManager::instance()->currentMode(), mode) << segment;
    }
    // Assistive technology toggles a segment instead of clicking it.
    for (const auto& [segment, mode] :
         {std::pair{"Appearance: Dark", ThemeManager::Dark}, std::pair{"Appearance: Light", ThemeManager::Light}}) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button(segment));
        ASSERT_NE(accessible, nullptr);
        ASSERT_NE(accessible->actionInterface(), nullptr);
        const QStringList actions = accessible->actionInterface()->actionNames();
        ASSERT_FALSE(actions.isEmpty());
        accessible->actionInterface()->doAction(actions.first());
        EXPECT_EQ(ThemeManager::instance()->currentMode(), mode) << segment << " " << actions.first().toStdString();
    }
    // The open screen follows at once: its page takes the new theme's background.
    QWidget* page = screen->findChild<QWidget*>("mainContainer");
    // The loop above ended on Light, so starting with Dark makes both clicks real changes and
    // gives the wait below a signal to see.
    for (const char* segment : {"Appearance: Dark", "Appearance: Light"}) {
        QSignalSpy themeChanged(ThemeManager::instance(), &ThemeManager::themeChanged);
        button(segment)->click();
        // The signal may arrive after the click has returned, so the event loop runs until it
        // does; only then is the new background read and looked for in the page's style sheet.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !themeChanged.isEmpty(); }));
        const QString background = ThemeManager::toRgbaString(ThemeManager::instance()->backgroundColor());
        EXPECT_TRUE(page->styleSheet().contains(background)) << segment;
    }
    QSignalSpy back(screen.get(), &DeviceSettingsScreen::backRequestedWithMode);
    // Leaving the screen hands the current mode to the host, so a mode set by the host and not by
    // a click must be reported as well.
    screen->setServerModeEnabled(true);
    button("Back")->click();
    ASSERT_EQ(back.count(), 1);
    EXPECT_TRUE(back.first().first().toBool());
}

}  // namespace
