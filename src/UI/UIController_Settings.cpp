// The device settings and the website rules: filling the screens, the preference switches, the device's
// mode and name, the rules' storage and sending, and the developer switches.
#include <QSettings>

#include "Analytics/QuillmereAnalyticsManager.h"
#include "ISession.h"
#include "MainApp.h"
#include "Platform/AutoStartManager.h"
#include "Signalling/ContactHandler.h"
#include "Signalling/DomainRulesStore.h"
#include "UI/DeviceList/DeviceListScreen.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/HelperInstallNotice.h"
#include "UI/MainAppSettingsSource.h"
#include "UI/Settings/DeviceSettingsScreen.h"
#include "UI/Settings/DomainSelectionScreen.h"
#include "UI/Tray/SystemTrayManager.h"
#include "UI/UIController.h"
#include "UI/UIControllerLog.h"
#include "Utils/Logger.h"
#include "Utils/SleepPreventionManager.h"

namespace {

constexpr const char* kAnalyticsConsentKey = "analytics/user_consent";

using UIControllerLog::infoWithoutSource;

QString onOff(bool enabled) { return enabled ? QStringLiteral("enabled") : QStringLiteral("disabled"); }

Quillmere::Analytics::QuillmereAnalyticsManager& analyticsManager() {
    return Quillmere::Analytics::QuillmereAnalyticsManager::instance();
}

}  // namespace

void UIController::setupSettingsScreens() {
    deviceSettings = new DeviceSettingsScreen();
    if (mainApp) {
        settingsSource = std::make_unique<MainAppSettingsSource>(*mainApp);
        deviceSettings->setSettingsSource(settingsSource.get());
        deviceSettings->updateFromMainApp();
    }
    mainStack->addWidget(deviceSettings);
    domainSelection = new DomainSelectionScreen();
    allowAllDomains = true;
    loadDomainRules();
}

void UIController::wireDeviceSettings() {
    connect(deviceSettings, &DeviceSettingsScreen::settingsSaved, this, &UIController::onSettingsSaved);
    connect(deviceSettings, &DeviceSettingsScreen::regenerateServerRequested, this,
            &UIController::onRegenerateServerRequested);
    connect(deviceSettings, &DeviceSettingsScreen::preventSleepToggled, this, &UIController::onPreventSleepToggled);
    connect(deviceSettings, &DeviceSettingsScreen::autoStartToggled, this, &UIController::onAutoStartToggled);
    connect(deviceSettings, &DeviceSettingsScreen::analyticsToggled, this, &UIController::onAnalyticsToggled);
    connect(deviceSettings, &DeviceSettingsScreen::autoCheckUpdatesToggled, this,
            &UIController::onAutoCheckUpdatesToggled);
    connect(deviceSettings, &DeviceSettingsScreen::autoDisconnectToggled, this, &UIController::onAutoDisconnectToggled);
    connect(deviceSettings, &DeviceSettingsScreen::editDomainsRequested, this, &UIController::onEditDomainsRequested);
    connect(deviceSettings, &DeviceSettingsScreen::trustedDevicesRequested, this,
            &UIController::onEditTrustedDevicesRequested);
    connect(deviceSettings, &DeviceSettingsScreen::backRequested, this, &UIController::showDeviceList);
    connect(deviceSettings, &DeviceSettingsScreen::backRequestedWithMode, this,
            &UIController::onDeviceSettingsBackRequested);
    connect(deviceSettings, &DeviceSettingsScreen::logoutRequested, this, &UIController::onLogoutRequested);
    connect(deviceSettings, &DeviceSettingsScreen::quitRequested, this, &UIController::onQuitRequested);
    connect(deviceSettings, &DeviceSettingsScreen::reportIssueRequested, this, &UIController::onReportIssueRequested);
    connect(deviceSettings, &DeviceSettingsScreen::checkForUpdatesRequested, this,
            &UIController::onCheckForUpdatesRequested);
    connect(deviceSettings, &DeviceSettingsScreen::debugResetOnboardingRequested, this,
            &UIController::onDebugResetOnboardingRequested);
    connect(deviceSettings, &DeviceSettingsScreen::debugForceEmptyServerListToggled, this,
            &UIController::onDebugForceEmptyServerListToggled);
    connect(deviceSettings, &DeviceSettingsScreen::debugReconnectToastToggled, this,
            &UIController::onDebugReconnectToastToggled);
    connect(deviceSettings, &DeviceSettingsScreen::debugForceConnectionFailureRequested, this,
            &UIController::onDebugForceConnectionFailureRequested);
    connect(domainSelection, &DomainSelectionScreen::saveRequested, this, &UIController::onDomainRulesSaved);
    connect(domainSelection, &DomainSelectionScreen::cancelRequested, this, &UIController::onDomainSelectionCancelled);
    connect(SleepPreventionManager::instance(), &SleepPreventionManager::preventSleepStateChanged, this,
            &UIController::showPreventSleepState);
    connect(systemTrayManager, &SystemTrayManager::settingsRequested, this, &UIController::onTraySettingsRequested);
    if (!mainApp) return;
    connect(deviceSettings, &DeviceSettingsScreen::winNatRecheckRequested, mainApp,
            &MainApp::requestWinNatInstallFromSettings);
    // A helper replaced meanwhile: the settings stop calling it older, and the start's notice of it goes.
    connect(mainApp, &MainApp::helperInstallOutcomeChanged, this, [this] {
        showHelperInstallState();
        if (helperInstallBanner) helperInstallBanner->deleteLater();
    });
    connect(mainApp, &MainApp::winNatStatusChanged, deviceSettings, &DeviceSettingsScreen::updateFromMainApp);
    connect(mainApp, &MainApp::winNatInstallStateChanged, deviceSettings, &DeviceSettingsScreen::updateFromMainApp);
    followModeChangeInSettings();
}

// The switch shows a spinner while the application core changes mode and the new mode once it is done.
void UIController::followModeChangeInSettings() {
    connect(mainApp, &MainApp::operationModeChangeStarted, deviceSettings,
            [this](const QString& mode) { deviceSettings->setModeSwitchState(true, mode == QLatin1String("server")); });
    connect(mainApp, &MainApp::operationModeChanged, deviceSettings, [this](const QString& mode) {
        const bool server = mode == QLatin1String("server");
        deviceSettings->setServerModeEnabled(server);
        deviceSettings->setModeSwitchState(false, server);
        deviceSettings->setHasServerConfiguration(mainApp->hasServerConfig());
        showPreventSleepState();
    });
}

void UIController::showDeviceSettings() {
    trackScreenNavigation(QStringLiteral("DeviceSettingsScreen"));
    deviceSettings->updateFromMainApp();
    if (mainApp) {
        deviceName = mainApp->getDeviceName();
        deviceLocation = mainApp->getDeviceLocation();
    }
    deviceSettings->updateDomainRulesSummary(allowAllDomains, static_cast<int>(domainRules.size()));
    showPreventSleepState();
    // What the desktop will really do at the next sign-in, not what was last asked for.
    deviceSettings->setAutoStartEnabled(AutoStartManager::isEnabled());
    const bool consent = QSettings().value(kAnalyticsConsentKey, true).toBool();
    analyticsManager().setUserConsent(consent);
    deviceSettings->setAnalyticsEnabled(analyticsManager().analyticsEnabled() && analyticsManager().userConsentGiven());
    deviceSettings->setAutoDisconnectEnabled(QSettings().value(kAutoDisconnectKey, true).toBool());
    const bool server = mainApp && mainApp->getOperationMode() == QLatin1String("server");
    deviceSettings->setModeSwitchState(modeChangeInProgress, modeChangeInProgress ? modeChangeToServer : server);
    deviceSettings->setHasServerConfiguration(mainApp && mainApp->hasServerConfig());
    // Said here for as long as it holds, not only in the notice at the start, which the person may have closed.
    if (mainApp) mainApp->recheckHelperInstall();
    showHelperInstallState();
    selectPage(deviceSettings);
    refreshContainerLayout();
    positionMainContainer();
}

// The tray menu is the way in to a program that started in the tray. Before the person has a home (signed out, no
// mode chosen yet, the helper still starting) the settings are out of reach, and the window shows where it is.
void UIController::onTraySettingsRequested() {
    const bool home = onboardingComplete && signedIn() && QSettings().contains(MainApp::kDeviceModeKey) && mainStack &&
                      mainStack->currentWidget() != initializationScreen;
    if (home) showDeviceSettings();
    systemTrayManager->showWindow();
}

void UIController::onSettingsSaved(bool serverEnabled, const QString& newDeviceName, const QString& newDeviceLocation,
                                   bool regenerateServer) {
    deviceName = newDeviceName;
    deviceLocation = newDeviceLocation;
    const QString mode = serverEnabled ? QStringLiteral("server") : QStringLiteral("client");
    if (mainApp) {
        if (freshStartUnderWay()) {
            // The old server identity is still being removed: the latest choice goes once it is gone.
            modeAfterFreshStart->mode = mode;
        } else if (regenerateServer && serverEnabled) {
            // The server gets a new identity before it starts.
            modeAfterFreshStart = FreshStart{mode, mainApp->currentSession()};
            mainApp->clearExistingServerConfigs([ui = QPointer<UIController>(this), app = mainApp, mode] {
                const QString wanted = ui && ui->modeAfterFreshStart ? ui->modeAfterFreshStart->mode : mode;
                if (ui) ui->modeAfterFreshStart.reset();
                app->setOperationMode(wanted);
            });
        } else if (mode != mainApp->requestedOperationMode()) {
            // A save that leaves the mode as it is (the device name, for one) starts no switch.
            mainApp->setOperationMode(mode);
        }
        mainApp->setDeviceName(newDeviceName);
        mainApp->setDeviceLocation(newDeviceLocation);
    }
    // The user stays on the settings while they are open.
    if (deviceSettings->isVisible()) return;
    if (serverEnabled)
        showServerOverviewScreen();
    else
        showDeviceList();
}

// A session that moved on (a mode chosen on the mode selection, a sign-out) drops the removal's switch: a choice kept
// for it would go nowhere.
bool UIController::freshStartUnderWay() const {
    return modeAfterFreshStart && mainApp && modeAfterFreshStart->session == mainApp->currentSession();
}

void UIController::onDeviceSettingsBackRequested(bool isServerMode) {
    if (isServerMode)
        showServerOverviewScreen();
    else
        showDeviceList();
}

void UIController::showHelperInstallState() {
    deviceSettings->setHelperNotUpdated(mainApp ? HelperInstallNotice::forSettings(mainApp->helperInstallOutcome())
                                                : QString());
}

// On as the person asked, and said so when the system would not take the lock (no logind, a refusal).
void UIController::showPreventSleepState() {
    const SleepPreventionManager* sleep = SleepPreventionManager::instance();
    deviceSettings->setPreventSleepEnabled(sleep->isEnabled());
    deviceSettings->setPreventSleepRefused(sleep->isEnabled() && !sleep->isPreventing());
}

void UIController::onPreventSleepToggled(bool enabled) {
    SleepPreventionManager::instance()->setEnabled(enabled);
    infoWithoutSource(QStringLiteral("Sleep prevention %1 via UI").arg(onOff(enabled)));
}

void UIController::onAutoStartToggled(bool enabled) {
    if (!AutoStartManager::setEnabled(enabled)) {
        Logger::error(QStringLiteral("Failed to change auto-start setting"), QString(), 0);
        deviceSettings->setAutoStartEnabled(AutoStartManager::isEnabled());
        return;
    }
    QSettings().setValue("autoStartOnLogin", enabled);
    infoWithoutSource(QStringLiteral("Auto-start on login %1 via UI").arg(onOff(enabled)));
}

void UIController::onAnalyticsToggled(bool enabled) {
    analyticsManager().setUserConsent(enabled);
    QSettings().setValue(kAnalyticsConsentKey, enabled);
    infoWithoutSource(QStringLiteral("Analytics %1 via UI").arg(onOff(enabled)));
    // Only after consent is granted, or the event itself would be held back.
    if (enabled) analyticsManager().trackPreferenceChange(QStringLiteral("analytics_consent"), false, true);
}

void UIController::onAutoCheckUpdatesToggled(bool enabled) { setAutoCheckUpdates(enabled); }

void UIController::onAutoDisconnectToggled(bool enabled) {
    QSettings settings;
    const bool previous = settings.value(kAutoDisconnectKey, true).toBool();
    settings.setValue(kAutoDisconnectKey, enabled);
    analyticsManager().trackPreferenceChange(QStringLiteral("autoDisconnectOnHealthFailure"), previous, enabled);
    infoWithoutSource(QStringLiteral("UIController: autoDisconnectOnHealthFailure -> %1").arg(enabled ? 1 : 0));
}

void UIController::loadDomainRules() {
    QSettings settings;
    const DomainRuleSet stored = DomainRulesStore::load(settings);
    domainRules = stored.rules;
    allowAllDomains = stored.allowAllByDefault;
}

void UIController::saveDomainRules() {
    QSettings settings;
    DomainRulesStore::save(settings, {domainRules, allowAllDomains});
}

void UIController::onDomainRulesSaved(const QList<DomainRule>& rules, bool allowAll) {
    domainRules = rules;
    allowAllDomains = allowAll;
    saveDomainRules();
    // Signed out or offline, the stored rules go out when the link next comes up.
    ContactHandler* contacts = mainApp ? mainApp->getContactHandler() : nullptr;
    if (contacts && mainApp->getSession() && mainApp->getSession()->isLoggedIn())
        contacts->sendDomainRules({domainRules, allowAllDomains});
    if (domainSelection->isVisible()) returnTo(pageBeforeDomainSelection);
}

void UIController::onDomainSelectionCancelled() {
    if (domainSelection->isVisible()) returnTo(pageBeforeDomainSelection);
}

void UIController::showDomainSelection() {
    trackScreenNavigation(QStringLiteral("DomainSelectionScreen"));
    if (mainStack && mainStack->currentWidget() != domainSelection)
        pageBeforeDomainSelection = mainStack->currentWidget();
    domainSelection->setRules(domainRules);
    domainSelection->setAllowAllByDefault(allowAllDomains);
    selectPage(domainSelection);
    positionMainContainer();
}

void UIController::onEditDomainsRequested() { showDomainSelection(); }

void UIController::onDebugResetOnboardingRequested() {
    QSettings settings;
    settings.setValue("appFirstRun", true);
    settings.remove(MainApp::kDeviceModeKey);
    infoWithoutSource(QStringLiteral("Debug: onboarding flag reset; welcome flow will show on next launch."));
}

void UIController::onDebugForceEmptyServerListToggled(bool enabled) {
    QSettings().setValue("debug_force_empty_server_list", enabled);
    if (deviceListScreen) deviceListScreen->setForceEmptyServerList(enabled);
    infoWithoutSource(QStringLiteral("Debug: force empty server list %1").arg(onOff(enabled)));
}

void UIController::onDebugReconnectToastToggled(bool enabled) {
    if (deviceListScreen) deviceListScreen->simulateReconnectToast(enabled);
    infoWithoutSource(
        QStringLiteral("Debug: reconnect toast %1").arg(enabled ? QStringLiteral("shown") : QStringLiteral("hidden")));
}

void UIController::onDebugForceConnectionFailureRequested() {
    QSettings().setValue("debug_force_connection_failure", true);
    infoWithoutSource(QStringLiteral("UIController: Debug flag set — next connection attempt will be forced to fail"));
}
