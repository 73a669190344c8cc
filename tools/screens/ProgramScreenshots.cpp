#include "ProgramScreenshots.h"

#include "Signalling/PeerInfo.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/ServerListPanel.h"

namespace {

QWidget* helperInitialization(bool failed) {
    auto* screen = new HelperInitializationScreen();
    screen->updateStatus("Initializing Quillmere helper", "Checking if update is needed...");
    if (failed) screen->showError("The helper did not answer on its socket.");
    screen->resize(420, 480);
    return screen;
}

QWidget* serverClientList() {
    auto* panel = new ServerListPanel();
    panel->setMode("server");
    PeerInfo laptop;
    laptop.deviceId = "laptop-id";
    laptop.name = "Laptop";
    laptop.isServer = false;
    panel->setPeers({laptop});
    panel->resize(420, 300);
    return panel;
}

}  // namespace

ScreenshotCases programScreenshots() {
    return {
        {"helper-initialization", "checking", [] { return helperInitialization(false); }},
        {"helper-initialization", "error", [] { return helperInitialization(true); }},
        {"status-page", "server-clients", serverClientList},
    };
}
