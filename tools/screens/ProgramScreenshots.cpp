#include "ProgramScreenshots.h"

#include "Signalling/PeerInfo.h"
#include "Signalling/Server.h"
#include "UI/ServerListPanel.h"

namespace {

Server server(const QString& name, const QString& location, bool online) {
    Server listed;
    listed.name = name;
    listed.location = location;
    listed.isOnline = online;
    return listed;
}

QWidget* clientServerList() {
    auto* panel = new ServerListPanel();
    panel->setMode("client");
    panel->setServers({server("Home-PC", "Lisbon, PT", true), server("Office", "Porto, PT", false)});
    panel->resize(420, 300);
    return panel;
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
        {"status-page", "client-servers", clientServerList},
        {"status-page", "server-clients", serverClientList},
    };
}
