#include "DeviceListScreenshots.h"

#include <QSettings>

#include "Signalling/Server.h"
#include "UI/DeviceList/DeviceListScreen.h"
#include "UI/DeviceList/IDeviceListHost.h"
#include "UI/DeviceList/ServerIdentity.h"
#include "UI/DeviceList/SetupGuideSheet.h"
#include "UI/Overlays/InApp.h"
#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/Widgets/ConnectControl.h"
#include "UI/Widgets/WebSocketStatusWidget.h"

namespace {

// A client with a stored configuration for every server, one of whose tunnels may be up.
struct PictureHost : IDeviceListHost {
    QString operationMode() const override { return QStringLiteral("client"); }
    bool isTunnelActive() const override { return !active.isEmpty(); }
    bool isTunnelBeingStopped() const override { return false; }
    QString activeServerId() const override { return active; }
    bool hasClientConfigForServer(const QString&) const override { return true; }
    QString active;
};

Server server(const char* id, const QString& name, const QString& location, bool online, bool client) {
    Server listed;
    listed.id = QUuid(QString::fromLatin1(id));
    listed.name = name;
    listed.location = location;
    listed.isOnline = online;
    listed.isClientOf = client;
    return listed;
}

std::vector<Server> servers() {
    return {server("6f1c2d4e-0000-4000-8000-000000000001", "Home-PC", "Frankfurt, Germany", true, true),
            server("6f1c2d4e-0000-4000-8000-000000000002", "Office", "Madrid, Spain", true, false),
            server("6f1c2d4e-0000-4000-8000-000000000003", "Cabin", "Stockholm, Sweden", false, true)};
}

// The connection card as the window drives it for the screen's state.
void showOnCard(ServerDetailsScreen* card, const Server& server, int state) {
    card->setServer(server);
    if (state == DeviceListScreen::Connecting)
        card->setStatus(ServerDetailsScreen::Connecting, QString::fromUtf8("Trying direct connection…"));
    if (state == DeviceListScreen::Connected) card->setStatus(ServerDetailsScreen::Connected, "Direct");
    if (state == DeviceListScreen::Failed) card->setStatus(ServerDetailsScreen::Failed, "Connection failed");
}

// The screen owns its host, so the picture program's deletion of the screen takes both. At the screen's default
// size, as the window first shows it.
DeviceListScreen* screen(const std::vector<Server>& list, int state, bool activeTunnel = false) {
    QSettings().setValue("deviceMode", "client");
    auto* shown = new DeviceListScreen();
    auto* host = new PictureHost();
    QObject::connect(shown, &QObject::destroyed, [host] { delete host; });
    if (activeTunnel) host->active = normalizedServerId(list.front());
    shown->setMainApp(host);
    auto* card = new ServerDetailsScreen();
    card->setEmbedded(true);
    shown->setConnectionCard(card);
    shown->resize(460, 560);
    shown->onClientGeolocationUpdated(QString(), 38.7223, -9.1393, QString());
    shown->updateServerList(list);
    if (state != DeviceListScreen::Idle) {
        showOnCard(card, list.front(), state);
        shown->setConnectionUIState(state, normalizedServerId(list.front()));
    }
    return shown;
}

QWidget* connected() {
    DeviceListScreen* shown = screen(servers(), DeviceListScreen::Connected, true);
    shown->connectionCard()->setLatency(23);
    shown->onCardLatencyChanged(23);
    shown->onCardTransferRatesChanged(2.4e6, 310e3);
    return shown;
}

// A failed attempt, then the control pressed twice (back to the list, then connect): the card shows the new
// attempt before any report of it, and the dock follows the card as the window wires it.
QWidget* connectingAfterFailure() {
    DeviceListScreen* shown = screen(servers(), DeviceListScreen::Failed);
    ServerDetailsScreen* card = shown->connectionCard();
    QObject::connect(card, &ServerDetailsScreen::statusChanged, shown, &DeviceListScreen::onCardStatusChanged);
    card->setStatus(ServerDetailsScreen::Failed, "Failed: the server did not answer within 30 seconds");
    shown->connectControl()->click();
    shown->connectControl()->click();
    return shown;
}

// A failed attempt at the window's least size, as the window leaves it: the list open under the card and the
// failure's notice over the home.
QWidget* failedWithNotice() {
    DeviceListScreen* shown = screen(servers(), DeviceListScreen::Failed);
    shown->resize(520, 520);
    shown->showServerList();
    InApp::showNoticeBanner(shown,
                            "Connection failed: the server did not answer within 30 seconds\n\nPlease ensure the "
                            "server is online and try again.",
                            false, false);
    return shown;
}

QWidget* sheetOpen() {
    DeviceListScreen* shown = screen(servers(), DeviceListScreen::Idle);
    shown->setListExpanded(true);
    return shown;
}

QWidget* linkDown() {
    DeviceListScreen* shown = screen(servers(), DeviceListScreen::Idle);
    shown->simulateReconnectToast(true);
    return shown;
}

QWidget* setupGuide(int page, bool found) {
    auto* guide = new SetupGuideSheet();
    guide->setAttribute(Qt::WA_DeleteOnClose, false);
    guide->setPage(page);
    guide->setServerFound(found);
    guide->resize(420, 300);
    return guide;
}

}  // namespace

ScreenshotCases deviceListScreenshots() {
    constexpr int kGlobeSettleMs = 1500;
    return {
        {"device-list", "empty", [] { return screen({}, DeviceListScreen::Idle); }, kGlobeSettleMs},
        {"device-list", "servers", [] { return screen(servers(), DeviceListScreen::Idle); }, kGlobeSettleMs},
        {"device-list", "sheet-open", sheetOpen, kGlobeSettleMs},
        {"device-list", "connecting", [] { return screen(servers(), DeviceListScreen::Connecting); }, kGlobeSettleMs},
        {"device-list", "connected", connected, kGlobeSettleMs},
        {"device-list", "failed", [] { return screen(servers(), DeviceListScreen::Failed); }, kGlobeSettleMs},
        {"device-list", "connecting-after-failure", connectingAfterFailure, kGlobeSettleMs},
        {"device-list", "failed-notice-least-size", failedWithNotice, kGlobeSettleMs},
        {"device-list", "link-down", linkDown, kGlobeSettleMs},
        {"setup-guide", "choose", [] { return setupGuide(0, false); }},
        {"setup-guide", "waiting", [] { return setupGuide(2, false); }},
        {"setup-guide", "found", [] { return setupGuide(2, true); }},
    };
}
