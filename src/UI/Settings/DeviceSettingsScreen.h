/*
 * Mirrors the host's settings in cached fields and draws them as switches, labels and rows. Values
 * arrive through the setters, or updateFromMainApp pulls them from settingsSource; many of these
 * paths end in updateToggleStates, which moves switches with their signals blocked. Input runs the
 * other way: a slot updates the cache where needed and emits a signal for the host to act on. The
 * name editor keeps extra state so that a refresh cannot overwrite typing. Setters use the widgets
 * directly, so the interface has to be built before they are called.
 */
#pragma once

#include <QFont>
#include <QWidget>
#include <optional>

class BottomBar;
class IDeviceSettingsSource;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;
class SettingsGroup;
class SpinnerWidget;
class ToggleSwitch;

// The settings page of a device: its name, server mode and identity, sleep prevention, the NAT mode, start
// at login, automatic disconnect, appearance, analytics, updates, the account and a hidden developer
// section. It applies nothing itself: every change is a signal for the host, except the few preference
// keys it writes directly (automatic update checks and the developer switches).
class DeviceSettingsScreen : public QWidget {
    Q_OBJECT

public:
    // The application object's properties that carry the kernel NAT's readiness.
    static constexpr const char* kNatStatusProperty = "WinNatStatus";
    // A property that was never set reads as false, so the re-check button stays enabled until an
    // installation is announced here.
    static constexpr const char* kNatInstallProperty = "WinNatInstallInProgress";

    explicit DeviceSettingsScreen(QWidget* parent = nullptr);

    // Where updateFromMainApp reads; without one the screen keeps its defaults.
    void setSettingsSource(IDeviceSettingsSource* source);

    void applyTheme();
    // Pulls mode, name, location and account from the source. Sleep prevention, start at login,
    // analytics and automatic disconnect are not read here; they arrive through their setters.
    void updateFromMainApp();
    void updateDomainRulesSummary(bool allowAll, int ruleCount);

    // Moves the switch without its signals, so reporting a mode does not send settingsSaved back
    // to the host.
    void setServerModeEnabled(bool enabled);
    void setPreventSleepEnabled(bool enabled);
    // The switch stays as the person set it; this says that the system did not take the lock.
    void setPreventSleepRefused(bool refused);
    void setAutoStartEnabled(bool enabled);
    void setAnalyticsEnabled(bool enabled);
    void setAutoDisconnectEnabled(bool enabled);
    // toServer only picks the wording of the waiting text; switching is what locks the switch,
    // shows the spinner and hides both identity rows.
    void setModeSwitchState(bool switching, bool toServer);
    // Without a configuration the identity reset is not offered in client mode.
    void setHasServerConfiguration(bool hasConfiguration);
    void setDeviceName(const QString& name);
    void setDeviceLocation(const QString& location);
    void setUpdateAvailable(bool available, const QString& version);
    // What keeps the helper service older than this version; empty hides it.
    void setHelperNotUpdated(const QString& why);

    QString deviceName() const { return currentDeviceName; }
    bool isServerModeEnabled() const { return serverModeEnabled; }
    bool isDebugSectionVisible() const { return debugSectionVisible; }
    static QString defaultDeviceName();

signals:
    // Sends mode, name and location together, so a change to one repeats the current values of the
    // others. onServerToggled may pass true for regenerateServer; onSaveClicked and
    // onDeviceNameEditingFinished pass false.
    void settingsSaved(bool serverEnabled, QString deviceName, QString deviceLocation, bool regenerateServer);
    void preventSleepToggled(bool enabled);
    void autoStartToggled(bool enabled);
    void analyticsToggled(bool enabled);
    void autoCheckUpdatesToggled(bool enabled);
    void autoDisconnectToggled(bool enabled);
    void editDomainsRequested();
    void trustedDevicesRequested();
    void backRequested();
    // The mode comes from the switch, which can be ahead of the last mode the host reported.
    void backRequestedWithMode(bool isServerMode);
    void logoutRequested();
    void quitRequested();
    void checkForUpdatesRequested();
    void regenerateServerRequested();
    void reportIssueRequested();
    void winNatRecheckRequested();
    void debugResetOnboardingRequested();
    void debugForceEmptyServerListToggled(bool enabled);
    void debugReconnectToastToggled(bool enabled);
    void debugShowBlockingUpdateOverlayRequested();
    void debugTestUpdateNotificationRequested();
    void debugTestSnoozeDialogRequested();
    void debugForceConnectionFailureRequested();

public slots:
    void onServerToggled(bool checked);
    void onPreventSleepToggled(bool checked);
    void onAutoStartToggled(bool checked);
    void onAnalyticsToggled(bool checked);
    void onAutoCheckUpdatesToggled(bool checked);
    void onAutoDisconnectToggled(bool checked);
    void onEditDomainsClicked();
    void onBackClicked();
    void onSaveClicked();
    void onLogoutClicked();
    void onCheckForUpdatesClicked();
    void onThemeSwitchToggled(bool isDark);
    void onThemeButtonClicked(int id);
    void onDeviceNameChanged();
    void onDeviceNameEditingFinished();
    void onManageAccountClicked();
    void onNetworkSharingRecheckClicked();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Layout (DeviceSettingsScreen.cpp).
    void setupUI();
    QWidget* buildHeader();
    void buildDeviceNameSection();
    void buildServerModeSection();
    void buildGeneralSection();
    void buildSoftwareUpdateSection();
    void buildAccountSection();
    QWidget* buildDebugContainer();
    QWidget* buildModeControl();
    QWidget* buildThemeSegments();
    QWidget* buildVersionRow();
    SettingsGroup* addSectionCaption(QVBoxLayout* column, const QString& text);
    QWidget* makeRow(const QString& title, const QString& detail, QWidget* trailing, QLabel** detailOut = nullptr);
    static QVBoxLayout* rowText(QWidget* row);
    QWidget* makeRowWithControlBelow(const QString& title, const QString& detail, QWidget* control,
                                     QLabel** detailOut = nullptr);
    ToggleSwitch* makeSwitchRow(SettingsGroup* group, const QString& title, bool checked,
                                const QString& detail = QString());
    QWidget* makeValueRow(const QString& title, QLabel** valueOut);
    QWidget* makeLinkRow(QPushButton* button, bool destructive);
    QPushButton* makePill(const QString& text, bool destructive);
    ToggleSwitch* addDebugSwitch(SettingsGroup* group, const QString& title, const char* key, const char* logText);
    // The member pointer takes no arguments, so a signal such as debugResetOnboardingRequested
    // fits and one that carries a bool does not.
    void addDebugLink(SettingsGroup* group, const QString& text, void (DeviceSettingsScreen::*signal)());
    void connectControls();
    void logStyleDiagnostics() const;

    // State and refresh (DeviceSettingsScreen_State.cpp).
    void updateToggleStates();
    void updateNetworkSharingRow();
    void applyDebugSectionVisibility();
    // Only asks and, on agreement, moves the switch; it emits nothing itself.
    void confirmModeChange(bool toServer);
    void onResetServerIdentityClicked();
    bool regenerateRequested() const;
    QString nameFromEditor() const;
    void applyDeviceNameFromEditor(bool writeBack);
    bool deviceNameBeingEdited() const;
    void showDeviceName(const QString& name);

    // A raw pointer that is used on refreshes and for account management, so it must stay valid
    // until it is replaced or the screen is gone.
    IDeviceSettingsSource* settingsSource = nullptr;

    // The name settingsSaved sends. While someone types it follows the editor, trimmed, or holds
    // the default name when the editor is blank.
    QString currentDeviceName;
    // What the name editor last showed from a refresh or a save; an editor holding something else is being edited.
    QString shownDeviceName;
    // A name a refresh brought while the editor was being edited.
    std::optional<QString> heldDeviceName;
    QString currentDeviceLocation = QStringLiteral("Unknown Location");
    // The last mode reported by the host. onServerToggled leaves it alone, so it can differ from
    // the switch until the host answers; a refresh in between puts the switch back to this value.
    bool serverModeEnabled = false;
    // Also written when the switch is used, so that the next refresh does not turn the switch
    // back. The start at login and analytics flags work the same way.
    bool preventSleepEnabled = false;
    bool autoStartEnabled = false;
    bool analyticsEnabled = true;
    bool updateAvailable = false;
    QString availableVersion;
    bool modeSwitching = false;
    bool switchingToServer = false;
    bool hasServerConfiguration = false;
    // Stays between 0 and 4 once a press has been handled, because the fifth press resets it.
    int debugClickCount = 0;
    bool debugSectionVisible = false;

    QFont baseFont;
    QFont emphasisFont;
    QFont titleFont;
    QFont captionFont;
    QFont smallFont;

    QVBoxLayout* contentColumn = nullptr;
    QScrollArea* scrollArea = nullptr;
    QLabel* titleLabel = nullptr;
    QPushButton* backButton = nullptr;
    QLineEdit* nameInput = nullptr;
    QLabel* serverModeDetail = nullptr;
    ToggleSwitch* serverModeSwitch = nullptr;
    SpinnerWidget* modeSpinner = nullptr;
    // Holds the switch and the spinner in one place, one visible at a time.
    QStackedLayout* modeStack = nullptr;
    QWidget* modeControlHost = nullptr;
    QWidget* spinnerContainer = nullptr;
    ToggleSwitch* preventSleepSwitch = nullptr;
    ToggleSwitch* autoStartSwitch = nullptr;
    ToggleSwitch* analyticsSwitch = nullptr;
    ToggleSwitch* autoCheckUpdatesSwitch = nullptr;
    // Has no cached flag beside it: the switch itself holds the state, and updateToggleStates does
    // not touch it.
    ToggleSwitch* autoDisconnectSwitch = nullptr;
    QPushButton* reportIssueLink = nullptr;
    QPushButton* signOutLink = nullptr;
    ToggleSwitch* skipLocalNetworkSwitch = nullptr;
    ToggleSwitch* skipPublicIpSwitch = nullptr;
    ToggleSwitch* skipNatTraversalSwitch = nullptr;
    ToggleSwitch* skipProxyFallbackSwitch = nullptr;
    BottomBar* bottomBar = nullptr;
    QButtonGroup* themeGroup = nullptr;
    QLabel* updateAvailableLabel = nullptr;
    QLabel* helperNotUpdatedLabel = nullptr;
    QLabel* preventSleepRefusedLabel = nullptr;
    QPushButton* checkNowPill = nullptr;
    // May be null, in which case the NAT refresh does nothing.
    QWidget* natModeRow = nullptr;
    QLabel* natStatusLabel = nullptr;
    QPushButton* natRecheckPill = nullptr;
    ToggleSwitch* resetIdentitySwitch = nullptr;
    QWidget* resetIdentityOptionRow = nullptr;
    QWidget* resetIdentityActionRow = nullptr;
    QPushButton* resetIdentityPill = nullptr;
    QWidget* debugContainer = nullptr;
    QLabel* versionLabel = nullptr;
    QLabel* usernameValue = nullptr;
    QPushButton* manageAccountLink = nullptr;
    ToggleSwitch* forceEmptyServerListSwitch = nullptr;
    ToggleSwitch* reconnectToastSwitch = nullptr;
    QPushButton* resetOnboardingLink = nullptr;
    QLabel* domainRulesSummaryLabel = nullptr;
};
