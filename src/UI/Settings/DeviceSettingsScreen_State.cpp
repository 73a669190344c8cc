// The settings screen's state: the setters the host pushes values through, the refresh that turns them into
// switch positions and visible rows, and what each control asks of the host.
#include <QApplication>
#include <QButtonGroup>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSignalBlocker>
#include <QStackedLayout>

#include "UI/Overlays/InApp.h"
#include "UI/Settings/DeviceSettingsScreen.h"
#include "UI/Settings/IDeviceSettingsSource.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Widgets/SpinnerWidget.h"
#include "UI/Widgets/ToggleSwitch.h"

namespace {

// Left presses on the version label needed to show or hide the developer section.
constexpr int kDebugGesturePresses = 5;
// Kernel NAT readiness as the checks report it; any other status means the user-space fallback.
constexpr int kNatReady = 0;
// Also stands in when no status has been published, which leads to the "not available" text.
constexpr int kNatFeaturesMissing = 3;
constexpr int kNatAutoInstallInitiated = 6;

// Sets a switch from code without its signals. Otherwise each refresh would look like a person's
// change and be sent to the host again.
void setQuietly(ToggleSwitch* toggle, bool checked) {
    const QSignalBlocker blocker(toggle);
    toggle->setChecked(checked);
}

}  // namespace

// Falls back to a translated placeholder when the system reports no host name, so the result is
// not blank.
QString DeviceSettingsScreen::defaultDeviceName() {
    const QString host = QHostInfo::localHostName();
    return host.isEmpty() ? tr("Unknown Device") : host;
}

// Only stores the pointer. The screen shows the source's values after the next updateFromMainApp.
void DeviceSettingsScreen::setSettingsSource(IDeviceSettingsSource* source) { settingsSource = source; }

void DeviceSettingsScreen::setServerModeEnabled(bool enabled) {
    serverModeEnabled = enabled;
    updateToggleStates();
}

void DeviceSettingsScreen::setPreventSleepEnabled(bool enabled) {
    preventSleepEnabled = enabled;
    updateToggleStates();
}

// Touches the notice only; neither the switch nor preventSleepEnabled changes.
void DeviceSettingsScreen::setPreventSleepRefused(bool refused) { preventSleepRefusedLabel->setVisible(refused); }

void DeviceSettingsScreen::setAutoStartEnabled(bool enabled) {
    autoStartEnabled = enabled;
    updateToggleStates();
}

void DeviceSettingsScreen::setAnalyticsEnabled(bool enabled) {
    analyticsEnabled = enabled;
    updateToggleStates();
}

void DeviceSettingsScreen::setAutoDisconnectEnabled(bool enabled) {
    // Not blocked: a real change reaches the host, which stores it.
    autoDisconnectSwitch->setChecked(enabled);
}

void DeviceSettingsScreen::setModeSwitchState(bool switching, bool toServer) {
    modeSwitching = switching;
    switchingToServer = toServer;
    updateToggleStates();
}

void DeviceSettingsScreen::setHasServerConfiguration(bool hasConfiguration) {
    hasServerConfiguration = hasConfiguration;
    updateToggleStates();
}

// While the editor is being edited, the refresh keeps this name in heldDeviceName instead of
// showing it.
void DeviceSettingsScreen::setDeviceName(const QString& name) {
    currentDeviceName = name;
    updateToggleStates();
}

void DeviceSettingsScreen::setDeviceLocation(const QString& location) {
    currentDeviceLocation = location;
    updateToggleStates();
}

// An empty version still counts as an update and gives the text without a number. With available
// false the label hides and keeps its old text.
void DeviceSettingsScreen::setUpdateAvailable(bool available, const QString& version) {
    updateAvailable = available;
    availableVersion = version;
    if (!available) {
        updateAvailableLabel->hide();
        return;
    }
    updateAvailableLabel->setText(version.isEmpty() ? tr("Update Available")
                                                    : tr("Update Available: Version %1").arg(version));
    updateAvailableLabel->show();
}

void DeviceSettingsScreen::setHelperNotUpdated(const QString& why) {
    helperNotUpdatedLabel->setText(why);
    helperNotUpdatedLabel->setVisible(!why.isEmpty());
}

// The count means exceptions when everything is allowed and chosen sites when it is not: 3 gives
// "All Websites (3 exceptions)" or "Selected Websites (3)". With a count of 0 the number is
// dropped.
void DeviceSettingsScreen::updateDomainRulesSummary(bool allowAll, int ruleCount) {
    if (!domainRulesSummaryLabel) return;
    if (allowAll)
        domainRulesSummaryLabel->setText(ruleCount != 0 ? tr("All Websites (%1 exceptions)").arg(ruleCount)
                                                        : tr("All Websites"));
    else
        domainRulesSummaryLabel->setText(ruleCount != 0 ? tr("Selected Websites (%1)").arg(ruleCount)
                                                        : tr("No Websites"));
}

// Brings the widgets in line with the cached fields. It can run any number of times, since
// switches move with blocked signals and the name editor is left alone while in use.
void DeviceSettingsScreen::updateToggleStates() {
    titleLabel->setStyleSheet(QStringLiteral("color: %1; border: none; background-color: transparent;")
                                  .arg(ThemeManager::instance()->textColor().name()));
    // A refresh never takes the name from under the person typing it; the name it brought shows once they are done.
    if (deviceNameBeingEdited()) {
        // While typing, currentDeviceName normally equals the editor's name, so a difference means
        // the host brought another one. It is put aside here because the next keystroke overwrites
        // currentDeviceName.
        if (currentDeviceName != nameFromEditor()) heldDeviceName = currentDeviceName;
    } else {
        // The held name has to be taken over before showDeviceName, which clears it.
        if (heldDeviceName) currentDeviceName = *heldDeviceName;
        showDeviceName(currentDeviceName);
    }

    setQuietly(serverModeSwitch, serverModeEnabled);
    // Locked during a change of mode, so a second change cannot be started from the switch before
    // the first one ends.
    serverModeSwitch->setEnabled(!modeSwitching);
    const QString switchingText =
        switchingToServer ? tr("Switching to Server Mode...") : tr("Switching to Client Mode...");
    modeSpinner->setToolTip(switchingText);
    spinnerContainer->setToolTip(switchingText);
    spinnerContainer->setAccessibleName(switchingText);
    if (modeSwitching) {
        modeStack->setCurrentWidget(spinnerContainer);
    } else {
        modeStack->setCurrentWidget(serverModeSwitch);
        serverModeSwitch->update();
        serverModeSwitch->updateGeometry();
        modeControlHost->update();
        modeControlHost->updateGeometry();
    }

    setQuietly(preventSleepSwitch, preventSleepEnabled);
    setQuietly(autoStartSwitch, autoStartEnabled);
    setQuietly(analyticsSwitch, analyticsEnabled);
    updateNetworkSharingRow();
    serverModeDetail->setText(tr("Lets your other devices browse the internet through this computer."));

    // Offered in client mode only, when a configuration exists and no change is running. In server
    // mode the action row below takes its place, and during a change both are hidden.
    const bool offerReset = !serverModeEnabled && hasServerConfiguration && !modeSwitching;
    resetIdentityOptionRow->setVisible(offerReset);
    // An old choice never carries over to a later switch to server mode.
    if (!offerReset) setQuietly(resetIdentitySwitch, false);
    resetIdentityActionRow->setVisible(serverModeEnabled && !modeSwitching);
    applyDebugSectionVisibility();
}

// Turns the two application properties into the status text and the state of the re-check button.
// They are read anew on each call, so a changed property shows only after another refresh.
void DeviceSettingsScreen::updateNetworkSharingRow() {
    if (!natModeRow) return;
    const QVariant statusProperty = qApp->property(kNatStatusProperty);
    const int status = statusProperty.isValid() ? statusProperty.toInt() : kNatFeaturesMissing;
    const bool inProgress = qApp->property(kNatInstallProperty).toBool();
    // The helper shares the network through its user-space NAT and falls back to the kernel's when that cannot start.
    if (status == kNatReady)
        natStatusLabel->setText(tr("Using the user-space NAT; the kernel's NAT takes over when it cannot start."));
    else if (status == kNatAutoInstallInitiated)
        natStatusLabel->setText(tr("Using the user-space NAT; the kernel's NAT is ready after a restart."));
    else
        natStatusLabel->setText(tr("Using the user-space NAT; the kernel's NAT is not available here."));
    natRecheckPill->setEnabled(!inProgress);
    natRecheckPill->setText(inProgress ? tr("Installation in progress...") : tr("Re-check Compatibility"));
    natRecheckPill->setAccessibleName(natRecheckPill->text());
}

// The content widget is told that its size needs working out again, because showing or hiding the
// section changes the height to scroll.
void DeviceSettingsScreen::applyDebugSectionVisibility() {
    debugContainer->setVisible(debugSectionVisible);
    scrollArea->widget()->updateGeometry();
}

// Each value is stored before the refresh that displays it. The name goes through the same check
// as in setDeviceName, so a pull during typing does not disturb the editor.
void DeviceSettingsScreen::updateFromMainApp() {
    // Without a source the account cannot be managed, but the NAT row still refreshes because it
    // reads application properties.
    if (!settingsSource) {
        manageAccountLink->setEnabled(false);
        updateNetworkSharingRow();
        return;
    }
    serverModeEnabled = settingsSource->operationMode() == QLatin1String("server");
    updateToggleStates();
    currentDeviceName = settingsSource->deviceName();
    updateToggleStates();
    currentDeviceLocation = settingsSource->deviceLocation();
    updateToggleStates();
    const std::optional<QString> displayName = settingsSource->userDisplayName();
    // No value leaves the label as it was, while an empty name shows "Unknown".
    if (displayName) usernameValue->setText(displayName->isEmpty() ? tr("Unknown") : *displayName);
    manageAccountLink->setEnabled(displayName.has_value() && settingsSource->isLoggedIn());
    updateNetworkSharingRow();
}

// isVisibleTo asks whether the row would show if this screen did, so the answer does not depend on
// the screen being on display. A hidden row counts as no request, whatever its switch says.
bool DeviceSettingsScreen::regenerateRequested() const {
    return resetIdentityOptionRow->isVisibleTo(this) && resetIdentitySwitch->isChecked();
}

void DeviceSettingsScreen::confirmModeChange(bool toServer) {
    // A change already under way must finish first, so no second question is asked.
    if (modeSwitching || !serverModeSwitch) return;
    QString message =
        toServer ? tr("This computer becomes a server: your other devices can browse the internet through it. It can "
                      "no longer connect to another server, and a connection it has now is ended.")
                 : tr("The server on this computer is stopped, and every device connected through it is "
                      "disconnected. Your other devices cannot use this computer until Server Mode is switched on "
                      "again.");
    // Read once before the prompt opens, so the message describes the choice at that moment. The
    // flag passed after the button text is false only for a switch to server mode without a reset.
    const bool withReset = toServer && regenerateRequested();
    if (withReset)
        message += QStringLiteral("\n\n") +
                   tr("Creates a new identity for this server. All connected devices will need to reconnect.");
    InApp::showPrompt(this, toServer ? tr("Switch to Server Mode?") : tr("Switch to Client Mode?"), message,
                      tr("Switch"), !toServer || withReset, [this, toServer] {
                          // The state is checked again because it may have changed while the
                          // prompt was open. The switch is moved without a signal blocker, unlike
                          // in a refresh, since this is a real change.
                          if (serverModeSwitch && !modeSwitching && serverModeSwitch->isChecked() != toServer)
                              serverModeSwitch->setChecked(toServer);
                      });
}

void DeviceSettingsScreen::onResetServerIdentityClicked() {
    InApp::showPrompt(
        this, tr("Reset Server Identity"),
        tr("This will reset your server's identity. All connected devices will need to reconnect.\n\nAre you sure?"),
        tr("Reset Server Identity"), true, [this] { emit regenerateServerRequested(); });
}

// The reset choice is read while the signal's arguments are built, before the host can react. A
// host that reports server mode from its slot triggers a refresh, which clears that choice.
void DeviceSettingsScreen::onServerToggled(bool checked) {
    emit settingsSaved(checked, currentDeviceName, currentDeviceLocation, checked && regenerateRequested());
}

void DeviceSettingsScreen::onPreventSleepToggled(bool checked) {
    preventSleepEnabled = checked;
    emit preventSleepToggled(checked);
}

void DeviceSettingsScreen::onAutoStartToggled(bool checked) {
    autoStartEnabled = checked;
    emit autoStartToggled(checked);
}

void DeviceSettingsScreen::onAnalyticsToggled(bool checked) {
    analyticsEnabled = checked;
    emit analyticsToggled(checked);
}

// The preference is written before the signal, so a receiver that reads the key already finds the
// new value.
void DeviceSettingsScreen::onAutoCheckUpdatesToggled(bool checked) {
    QSettings().setValue("autoCheckUpdates", checked);
    emit autoCheckUpdatesToggled(checked);
}

void DeviceSettingsScreen::onAutoDisconnectToggled(bool checked) { emit autoDisconnectToggled(checked); }

void DeviceSettingsScreen::onEditDomainsClicked() { emit editDomainsRequested(); }

void DeviceSettingsScreen::onBackClicked() {
    emit backRequestedWithMode(serverModeSwitch ? serverModeSwitch->isChecked() : serverModeEnabled);
}

void DeviceSettingsScreen::onSaveClicked() {
    emit settingsSaved(serverModeSwitch->isChecked(), currentDeviceName, currentDeviceLocation, false);
}

void DeviceSettingsScreen::onLogoutClicked() { emit logoutRequested(); }

void DeviceSettingsScreen::onCheckForUpdatesClicked() { emit checkForUpdatesRequested(); }

void DeviceSettingsScreen::onThemeSwitchToggled(bool isDark) {
    ThemeManager::instance()->setThemeMode(isDark ? ThemeManager::Dark : ThemeManager::Light);
}

void DeviceSettingsScreen::onThemeButtonClicked(int id) {
    // Button ids map to modes: 0 is light, 1 is dark and any other id follows the system.
    const int mode = id == 0 ? ThemeManager::Light : id == 1 ? ThemeManager::Dark : ThemeManager::FollowSystem;
    ThemeManager::instance()->setThemeMode(mode);
}

// The name the editor stands for: "  Desk  " gives "Desk", and blanks alone give the default name.
QString DeviceSettingsScreen::nameFromEditor() const {
    const QString typed = nameInput->text().trimmed();
    return typed.isEmpty() ? defaultDeviceName() : typed;
}

// writeBack is false during typing, so clearing the field to enter a new name does not fill it
// with the default at once. When editing ends, a blank field is replaced by the name actually
// used.
void DeviceSettingsScreen::applyDeviceNameFromEditor(bool writeBack) {
    currentDeviceName = nameFromEditor();
    if (writeBack && nameInput->text().trimmed().isEmpty()) {
        const QSignalBlocker blocker(nameInput);
        nameInput->setText(currentDeviceName);
    }
}

// Focus alone is not enough: an untouched editor may still be refreshed. The raw text is compared,
// so an added space already counts as an edit.
bool DeviceSettingsScreen::deviceNameBeingEdited() const {
    return nameInput->hasFocus() && nameInput->text() != shownDeviceName;
}

// The text is set only when it differs, which spares the cursor, and with signals blocked, so that
// it is not taken for typing. Recording the name marks the editor as unedited, and a held name is
// dropped as settled.
void DeviceSettingsScreen::showDeviceName(const QString& name) {
    if (nameInput->text() != name) {
        const QSignalBlocker blocker(nameInput);
        nameInput->setText(name);
    }
    shownDeviceName = name;
    heldDeviceName.reset();
}

void DeviceSettingsScreen::onDeviceNameChanged() { applyDeviceNameFromEditor(false); }

// Editing that ends with the name as it was shown changed nothing: a name refreshed meanwhile shows and stays.
void DeviceSettingsScreen::onDeviceNameEditingFinished() {
    // With "Desk" shown and "Office" held, leaving "Desk" untouched adopts "Office". Typing "Den"
    // takes the other branch, where the typed name wins and "Office" is dropped.
    if (heldDeviceName && nameInput->text() == shownDeviceName) {
        currentDeviceName = *heldDeviceName;
        showDeviceName(currentDeviceName);
    } else {
        applyDeviceNameFromEditor(true);
        // Stores the raw text, not the trimmed name, because deviceNameBeingEdited compares
        // against the raw text.
        shownDeviceName = nameInput->text();
        heldDeviceName.reset();
    }
    emit settingsSaved(serverModeSwitch->isChecked(), currentDeviceName, currentDeviceLocation, false);
}

void DeviceSettingsScreen::onManageAccountClicked() {
    if (!settingsSource) {
        InApp::showNoticeBanner(this, tr("Please sign in to manage your account."), false, false);
        return;
    }
    // The callback may run after the screen has been destroyed, so it holds a QPointer, which
    // turns null by then, instead of a plain this.
    settingsSource->openAccountManagement([screen = QPointer<DeviceSettingsScreen>(this)](bool opened,
                                                                                          const QString& failure) {
        if (opened || !screen) return;
        InApp::showNoticeBanner(screen,
                                failure.isEmpty() ? tr("Unable to open the account page. Please try again.") : failure,
                                false, false);
    });
}

void DeviceSettingsScreen::onNetworkSharingRecheckClicked() { emit winNatRecheckRequested(); }

// Sees the presses only if this screen is installed as an event filter on versionLabel. The press
// is counted, not consumed: the event goes on to the base class.
bool DeviceSettingsScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == versionLabel && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // Presses one to four only raise the count; the fifth makes it 5, flips the section and
        // starts again from 0. Another five presses hide it. No timer is involved, so slow presses
        // count too.
        if (++debugClickCount >= kDebugGesturePresses) {
            debugClickCount = 0;
            debugSectionVisible = !debugSectionVisible;
            applyDebugSectionVisibility();
        }
    }
    return QWidget::eventFilter(watched, event);
}
