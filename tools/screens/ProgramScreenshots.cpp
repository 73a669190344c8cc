#include "ProgramScreenshots.h"

#include <QTimer>

#include "FakeHelperWrapper.h"
#include "ISession.h"
#include "MainApp.h"
#include "Signalling/ServiceEndpoints.h"
#include "UI/UIController.h"
#include "Utils/DeploymentSettings.h"

namespace {

class SignedOutSession : public ISession {
public:
    bool isLoggedIn() const override { return false; }
    QString getUserId() const override { return {}; }
    void clearTokens() override {}
    void setTokens(const QString&, const QString&) override {}
};

// An application core over an in-memory helper that asks nothing of the machine and opens no browser.
MainApp* signedOutCore() {
    MainAppEnvironment world;
    world.makeWrapper = [](auto store, auto addresses) {
        return std::make_unique<QuillmereTest::FakeHelperWrapper>(store, addresses);
    };
    world.makeSession = [](QObject*) -> ISession* { return new SignedOutSession(); };
    world.sleep = [](std::chrono::milliseconds) {};
    world.needsServiceUpdate = [](const std::string&) { return false; };
    world.runElevated = [](const std::vector<std::string>&, int*, long long) { return false; };
    world.openBrowser = [](const QUrl&) { return false; };
    world.withUserInterface = false;
    world.serviceEndpoints = [] {
        return ServiceEndpoints::forBackend("production", DeploymentSettings::builtInDefaults());
    };
    return new MainApp(std::move(world));
}

// The program's own window, its controller's stack of every screen, on the page a start selects. The window
// goes when the picture is taken; its controller and core go with it.
QWidget* mainWindow(bool onboarded) {
    MainApp* core = signedOutCore();
    auto* controller = new UIController(core);
    QWidget* window = controller->mainWindow();
    // Once the window is wholly gone: the controller would otherwise delete it a second time.
    QObject::connect(window, &QObject::destroyed, [controller, core] {
        QTimer::singleShot(0, [controller, core] {
            delete controller;
            delete core;
        });
    });
    if (onboarded)
        controller->showLoginScreen(false);
    else
        controller->showWelcomeScreen();
    return window;
}

}  // namespace

ScreenshotCases programScreenshots() {
    return {
        {"main-window", "first-start", [] { return mainWindow(false); }, kGlobeSettleMs},
        {"main-window", "signed-out", [] { return mainWindow(true); }, kGlobeSettleMs},
    };
}
