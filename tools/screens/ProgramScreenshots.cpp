#include "ProgramScreenshots.h"

#include <QAbstractButton>
#include <QTimer>

#include "MainApp.h"
#include "Signalling/ServiceEndpoints.h"
#include "UI/HelperInstallNotice.h"
#include "UI/Overlays/InApp.h"
#include "UI/Settings/DeviceSettingsScreen.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/UIController.h"
#include "Utils/DeploymentSettings.h"
#include "support/FakeHelperWorld.h"

namespace {

// An application core over an in-memory helper that asks nothing of the machine and opens no browser.
MainApp* signedOutCore() {
    MainAppEnvironment world = QuillmereTest::fakeHelperWorld(false);
    world.serviceEndpoints = [] {
        return ServiceEndpoints::forBackend("production", DeploymentSettings::builtInDefaults());
    };
    return new MainApp(std::move(world));
}

// The program's own window, its controller's stack of every screen, on the page a start selects. The window
// goes when the picture is taken; its controller and core go with it.
UIController* programWindow() {
    MainApp* core = signedOutCore();
    auto* controller = new UIController(core);
    // Once the window is wholly gone: the controller would otherwise delete it a second time.
    QObject::connect(controller->mainWindow(), &QObject::destroyed, [controller, core] {
        QTimer::singleShot(0, [controller, core] {
            delete controller;
            delete core;
        });
    });
    return controller;
}

QWidget* mainWindow(bool onboarded) {
    UIController* controller = programWindow();
    if (onboarded)
        controller->showLoginScreen(false);
    else
        controller->showWelcomeScreen();
    return controller->mainWindow();
}

// The start's notice of a helper that was not updated, over the screens as the start shows it.
QWidget* helperNotice(const QString& page) {
    UIController* controller = programWindow();
    if (page == "client-home") controller->showDeviceList();
    if (page == "settings") controller->showDeviceSettings();
    if (page == "server-overview") controller->showServerOverviewScreen();
    InApp::showNoticeBanner(controller->screenStack(),
                            HelperInstallNotice::forFirstScreen(MainApp::HelperInstallOutcome::CouldNotAsk, "2.4.0"),
                            false, true);
    controller->mainWindow()->resize(460, 720);
    return controller->mainWindow();
}

// Opened in the other theme, then the theme changes while it is open.
QWidget* trustedDevicesAfterThemeChange() {
    ThemeManager* theme = ThemeManager::instance();
    const int wanted = theme->currentMode();
    theme->setThemeMode(wanted == ThemeManager::Dark ? ThemeManager::Light : ThemeManager::Dark);
    UIController* controller = programWindow();
    controller->onEditTrustedDevicesRequested();
    theme->setThemeMode(wanted);
    controller->mainWindow()->resize(460, 600);
    return controller->mainWindow();
}

// Made in the other theme; the switch made on the settings' theme choice, the window hidden, then a page: every
// page restyles as it shows.
QWidget* pageAfterThemeChange(const QString& page) {
    ThemeManager* theme = ThemeManager::instance();
    const bool dark = theme->isDarkMode();
    theme->setThemeMode(dark ? ThemeManager::Light : ThemeManager::Dark);
    UIController* controller = programWindow();
    controller->showDeviceSettings();
    const QString choice = dark ? QStringLiteral("Appearance: Dark") : QStringLiteral("Appearance: Light");
    for (QAbstractButton* segment : controller->deviceSettingsScreen()->findChildren<QAbstractButton*>())
        if (segment->accessibleName() == choice) segment->click();
    if (page == "client-home") controller->showDeviceList();
    if (page == "server-overview") controller->showServerOverviewScreen();
    controller->mainWindow()->resize(460, 720);
    return controller->mainWindow();
}

}  // namespace

ScreenshotCases programScreenshots() {
    return {
        {"main-window", "first-start", [] { return mainWindow(false); }, kGlobeSettleMs},
        {"main-window", "signed-out", [] { return mainWindow(true); }, kGlobeSettleMs},
        {"main-window", "helper-notice-client-home", [] { return helperNotice("client-home"); }, kGlobeSettleMs},
        {"main-window", "helper-notice-settings", [] { return helperNotice("settings"); }, kGlobeSettleMs},
        {"main-window", "helper-notice-server-overview", [] { return helperNotice("server-overview"); },
         kGlobeSettleMs},
        {"main-window", "trusted-devices-after-theme-change", trustedDevicesAfterThemeChange},
        {"main-window", "client-home-after-theme-change", [] { return pageAfterThemeChange("client-home"); },
         kGlobeSettleMs},
        {"main-window", "server-overview-after-theme-change", [] { return pageAfterThemeChange("server-overview"); },
         kGlobeSettleMs},
        {"main-window", "settings-after-theme-change", [] { return pageAfterThemeChange("settings"); }},
    };
}
