#include "ProgramScreenshots.h"

#include "Signalling/PeerInfo.h"
#include "UI/ServerListPanel.h"

namespace {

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
        {"status-page", "server-clients", serverClientList},
    };
}
