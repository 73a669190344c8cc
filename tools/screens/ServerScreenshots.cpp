/*
 * Builds the server's screens around two scripted clients, so that no running tunnel is needed.
 * ScriptedServer plays 40 seconds of traffic through a RuntimeStatsManager while it is constructed
 * and then answers the screens as their tunnel view. The overview and the client page own their
 * scripted server through the parent chain, while the trusted devices list only copies its peers.
 * What has to happen after the screen is set up is posted with a zero timer and runs when the
 * event loop turns.
 */
#include "ServerScreenshots.h"

#include <QApplication>
#include <QTimer>

#include "Connection/RuntimeStatsManager.h"
#include "UI/ServerOverview/ClientDetailsScreen.h"
#include "UI/ServerOverview/IServerTunnelView.h"
#include "UI/ServerOverview/ServerOverviewScreen.h"
#include "UI/ServerOverview/TrustedDevicesScreen.h"
#include "UI/Widgets/WebSocketStatusWidget.h"
#include "support/ScriptedStatsSource.h"

namespace {

// The source's clock starts this many seconds in the past and the constructor advances it as many
// times, so the traffic ends at the present.
constexpr int kHistorySeconds = 40;

struct Place {
    const char* name;
    const char* location;
    double latitude, longitude;
};
// Indexed together with the source's clients, so it needs an entry for each of the two.
const Place kPlaces[] = {{"Laptop", "Lisbon, Portugal", 38.72, -9.14}, {"Phone", "Oslo, Norway", 59.91, 10.75}};

// Two clients of a server in Berlin with the last 40 seconds of traffic; the screen it is made for owns it.
struct ScriptedServer : QObject, IServerTunnelView {
    ScriptedStatsSource source{2, QDateTime::currentDateTime().addSecs(-kHistorySeconds)};
    // Created in the constructor once the clients are filled in, as a child of this object. The
    // screens get the bare pointer and do not outlive the server they own.
    RuntimeStatsManager* stats = nullptr;

    explicit ScriptedServer(QObject* owner) : QObject(owner) {
        for (int i = 0; i < 2; ++i) {
            source.clients[i].peer.name = kPlaces[i].name;
            source.clients[i].peer.location = kPlaces[i].location;
            source.clients[i].peer.latitude = kPlaces[i].latitude;
            source.clients[i].peer.longitude = kPlaces[i].longitude;
        }
        // Set before the history is played, so the phone has this rate for all 40 seconds.
        source.clients[1].rxRate = 2.4e6;
        // The phone came through NAT traversal, which this server answered.
        source.opened[source.clients[1].peer.publicKey.toStdString()] = {ConfigTypes::OpenedPath::Method::NatTraversal,
                                                                         *source.clients[1].tunnelPeer.endpoint};
        // The manager takes its time from the source instead of the system clock. The whole
        // history can thus be played in one go and still be spread over 40 seconds.
        stats = new RuntimeStatsManager(&source, this, [this] { return source.now(); });
        for (int second = 0; second < kHistorySeconds; ++second) {
            // Each advance is followed by an update, so the manager sees every step and not just
            // the final totals.
            source.advance(1);
            stats->updateStats();
        }
    }
    QString serverName() const override { return QStringLiteral("Home-PC"); }
    std::optional<QString> serverAddress() const override { return QStringLiteral("10.8.0.1/24"); }
    QString clientTunnelAddress(const QString& publicKey) const override {
        for (const auto& client : source.clients)
            if (client.peer.publicKey == publicKey)
                return QString::fromStdString(client.tunnelPeer.allowedIps.front()).section('/', 0, 0);
        return {};
    }
    ConnectionProgress connectionProgress(const QString&) const override { return {}; }
    // Calls done before returning, so the caller must be ready for the answer within its own call.
    void readRunningConfig(RunningConfigRead done) override { done(source.runningConfig()); }
};

ServerOverviewScreen* overview(bool running, bool withClients, const QString& selected = {}) {
    // The screen wants its tunnel view at construction, while the scripted server wants an owner
    // before that. This plain object owns the server first and is then put under the screen, which
    // deletes both.
    auto* holder = new QObject();
    auto* scripted = new ScriptedServer(holder);
    auto* screen = new ServerOverviewScreen(scripted);
    holder->setParent(screen);
    screen->setOwnDeviceId(QStringLiteral("own"));
    screen->onOwnGeolocationUpdated(QStringLiteral("own"), 52.52, 13.40);
    if (withClients) {
        screen->setPeers(scripted->source.accountPeers());
        screen->setRuntimeStatsManager(scripted->stats);
    }
    // Fills the details page with the peer of the given id; an unknown id leaves the page as it
    // was. It is connected ahead of setSelectedClient, so a request made during that call is
    // already answered.
    QObject::connect(screen, &ServerOverviewScreen::showClientDetails, screen, [screen, scripted](const QString& id) {
        for (const PeerInfo& peer : scripted->source.accountPeers())
            if (peer.deviceId == id) screen->clientDetailsScreen()->setClientInfo(peer, QString());
    });
    screen->setServerRunning(running);
    // A running server without clients: its first statistics, once it shows, hold no device.
    if (!withClients) QTimer::singleShot(0, screen, [screen] { screen->onStatsUpdated(ServerStats()); });
    // An empty id means that nothing is selected. Any other id should be that of a scripted peer,
    // as device-1 in the table.
    if (!selected.isEmpty()) screen->setSelectedClient(selected);
    return screen;
}

// The link to the service is down: the banner stands over the globe.
QWidget* overviewLinkDown() {
    ServerOverviewScreen* screen = overview(true, true);
    // The screen is the timer's context, so the call is dropped if the screen is deleted first.
    QTimer::singleShot(0, screen,
                       [screen] { screen->linkStatusBanner()->simulateStatus(QStringLiteral("Disconnected")); });
    return screen;
}

QWidget* clientPage() {
    auto* page = new ClientDetailsScreen();
    auto* scripted = new ScriptedServer(page);
    page->setTunnelView(scripted);
    page->setRuntimeStatsManager(scripted->stats);
    // Shows the second peer. The page gets it last, when the tunnel view and the statistics are
    // already in place.
    page->setClientInfo(scripted->source.accountPeers()[1], QString());
    page->resize(460, 980);
    return page;
}

QWidget* trustedDevices(bool empty) {
    auto* screen = new TrustedDevicesScreen();
    // The scripted server is a temporary that is destroyed at the end of this statement, which
    // also takes it out of the screen's children. The peers are a copy and stay valid.
    std::vector<PeerInfo> peers = ScriptedServer(screen).source.accountPeers();
    // A device with nothing but an id, to show how the list deals with a missing name. With the
    // two clients it makes the three of the case's name.
    PeerInfo unnamed;
    unnamed.deviceId = QStringLiteral("device-x");
    peers.push_back(unnamed);
    screen->setPeers(empty ? std::vector<PeerInfo>{} : peers);
    return screen;
}

}  // namespace

ScreenshotCases serverScreenshots() {
    return {
        {"server-overview", "paused", [] { return overview(false, false); }, kGlobeSettleMs},
        {"server-overview", "empty", [] { return overview(true, false); }, kGlobeSettleMs},
        {"server-overview", "two-clients", [] { return overview(true, true); }, kGlobeSettleMs},
        {"server-overview", "one-selected", [] { return overview(true, true, QStringLiteral("device-1")); },
         kGlobeSettleMs},
        {"server-overview", "link-down", overviewLinkDown, kGlobeSettleMs},
        {"client-details", "connected", [] { return clientPage(); }},
        {"trusted-devices", "three", [] { return trustedDevices(false); }},
        {"trusted-devices", "none", [] { return trustedDevices(true); }},
    };
}
