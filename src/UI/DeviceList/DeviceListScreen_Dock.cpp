// The connect dock of the device list: the connection UI state, the connect control and its guards, the
// connection card's place and the client scene of the globe.
#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <cmath>

#include "Connection/RuntimeStatsManager.h"
#include "UI/DeviceList/CityLocations.h"
#include "UI/DeviceList/DeviceListScreen.h"
#include "UI/DeviceList/IDeviceListHost.h"
#include "UI/DeviceList/ServerIdentity.h"
#include "UI/Globe/Globe3DWidget.h"
#include "UI/Globe/GlobeSceneBuilder.h"
#include "UI/Globe/GlobeStage.h"
#include "UI/Overlays/InApp.h"
#include "UI/ServerDetails/ServerDetailsScreen.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"
#include "UI/Widgets/ConnectControl.h"
#include "UI/Widgets/ConnectDockCap.h"
#include "UI/Widgets/SpokenValue.h"
#include "Utils/Logger.h"

namespace {

// Drives the connect dock, the connection card and the client globe from one value,
// connectionUIState. setConnectionUIState switches the sheet's page, fills the card, rebuilds the
// globe scene and then redraws the dock, while updateConnectDock can also run alone because it
// derives the look from stored fields. A press passes through guards to a change of look, and the
// request leaves as a signal a moment later. Card reports of status, rates and latency feed back
// into the dock. The disconnect timer made in setClock has to exist before the state changes.
constexpr int kEmitDelayMs = 16;
constexpr int kDisconnectTimeoutMs = 10000;
// The states of the connection card's statusChanged.
constexpr int kCardConnecting = 0;
constexpr int kCardConnected = 1;

void info(const QString& message) { Logger::info(message, QString(), 0); }
void warning(const QString& message) { Logger::warning(message, QString(), 0); }

}  // namespace

// An empty serverId keeps the present selection, which is how the moves to Idle in this class call
// it. Setting the same state again is allowed and refreshes card, globe and dock; previous tells
// such a repeat from a real change.
void DeviceListScreen::setConnectionUIState(int state, const QString& serverId) {
    const int previous = connectionUIState;
    connectionUIState = state;
    // Leaving Connected settles a pending disconnect, so the flag and the timer go together; a
    // timer left running could reach into a later session.
    if (state != Connected) {
        disconnectPending = false;
        disconnectTimeout->stop();
    }
    if (state != Connecting) connectingServerId.clear();
    if (!serverId.isEmpty()) selectedServerId = serverId;
    Logger::debug(QStringLiteral("DeviceListScreen: setConnectionUIState %1 for %2").arg(state).arg(selectedServerId),
                  QString(), 0);
    const Server server = findServerById(selectedServerId);
    // The card follows the list's own state changes at once, not only the window's reports of an attempt: a new
    // attempt never shows the last one's failure.
    if (card && (state == Connecting || state == Connected || state == Failed)) card->setServer(server);
    switch (state) {
        case Connecting: {
            sheetPages->setCurrentWidget(cardPage);
            const QString text = server.name.isEmpty() ? tr("Connecting...") : tr("Connecting to %1").arg(server.name);
            if (card) card->setStatus(ServerDetailsScreen::Connecting, text);
            showCard(text);
            showConnectionOnGlobe(false);
            break;
        }
        case Connected:
            sheetPages->setCurrentWidget(cardPage);
            showCard(server.name);
            // refreshServerList sets Connected again while the tunnel is up. Without this test
            // such a refresh would throw the reader back to the top of the card.
            if (previous != Connected) cardScroll->verticalScrollBar()->setValue(0);
            showConnectionOnGlobe(true);
            break;
        case Failed:
            sheetPages->setCurrentWidget(cardPage);
            if (card) card->setStatus(ServerDetailsScreen::Failed, tr("Connection failed"));
            showCard(tr("Connection failed"));
            // The attempt's places stay; only the route turns to the failed look.
            routeState = RouteFailed;
            applyGlobeScene(false);
            break;
        case Idle:
            sheetPages->setCurrentWidget(listPage);
            listPages->setCurrentWidget(list);
            // The state is already Idle here, so applyGlobeScene leaves globeFramed alone, and
            // clearing it afterwards lets the next connection be framed again. A repeated Idle
            // redraws the scene without moving the view.
            showOwnLocationOnGlobe(previous != Idle);
            globeFramed = false;
            break;
        default:
            break;
    }
    updateConnectDock();
    syncSheetHeight();
}

void DeviceListScreen::setClock(std::shared_ptr<LinkClock> newClock) {
    clock = std::move(newClock);
    disconnectTimeout = clock->createTimer(true);
    // If no state change has ended the wait, this makes the button pressable again while the state
    // stays Connected. The flag is tested because the wait may already be over.
    disconnectTimeout->setCallback([this] {
        if (!disconnectPending) return;
        disconnectPending = false;
        updateConnectDock();
    });
}

void DeviceListScreen::setConnectionCard(ServerDetailsScreen* connectionCard) {
    if (!connectionCard || connectionCard == card) return;
    card = connectionCard;
    card->setMinimumSize(300, 0);
    card->resize(400, 600);
    // QScrollArea deletes its widget when another is set, so the placeholder is taken out first
    // and released separately. Clearing the pointer keeps showCard from writing to a deleted
    // label.
    cardScroll->takeWidget();
    cardPlaceholder->deleteLater();
    cardPlaceholder = nullptr;
    cardScroll->setWidget(card);
    connect(card, &ServerDetailsScreen::fullPageRequested, this,
            [this] { emit showConnectionDetails(card->currentServer()); });
}

// The placeholder's text says what the card would, until the card is placed.
void DeviceListScreen::showCard(const QString& placeholderText) {
    if (cardPlaceholder) cardPlaceholder->setText(placeholderText);
    QWidget* shown = card ? static_cast<QWidget*>(card) : cardPlaceholder;
    if (!shown) return;
    shown->setVisible(true);
    if (card) card->applyTheme();
    shown->adjustSize();
    shown->updateGeometry();
}

void DeviceListScreen::onCardStatusChanged(int cardState, const QString& text) {
    cardStatusText = text;
    // Values other than the two named ones count as Failed. The result uses the terms of
    // connectionUIState so that updateConnectDock can compare the two.
    cardStatusState = cardState == kCardConnected ? Connected : cardState == kCardConnecting ? Connecting : Failed;
    updateConnectDock();
    syncSheetHeight();
}

void DeviceListScreen::onCardTransferRatesChanged(double rxRate, double txRate) {
    showValue(downloadValue, RuntimeStatsManager::formatRate(rxRate));
    showValue(uploadValue, RuntimeStatsManager::formatRate(txRate));
}

void DeviceListScreen::onCardLatencyChanged(int latencyMs) {
    // Equal readings are dropped to spare a restyle of the whole dock. The stored value returns to
    // 0 outside Connected, so a new session's first 35 ms passes even if the last one ended on 35.
    if (latencyMs == dockLatencyMs) return;
    dockLatencyMs = latencyMs;
    updateConnectDock();
}

QString DeviceListScreen::dockStatusText() const { return statusLabel->property("statusText").toString(); }

void DeviceListScreen::updateConnectDock() {
    if (!connectButton) return;
    ThemeManager* theme = ThemeManager::instance();
    // Card text counts only if it was reported for the state now shown: after a switch to
    // Connecting, the text of an earlier Connected report is ignored and the server's name is
    // used.
    const QString cardText = cardStatusState == connectionUIState ? cardStatusText : QString();
    QString text;
    int look = ConnectControl::Idle;
    bool enabled = true;
    switch (connectionUIState) {
        case Connecting: {
            const QString name = findServerById(selectedServerId).name;
            text = !cardText.isEmpty() ? cardText
                   : name.isEmpty()    ? tr("Connecting...")
                                       : tr("Connecting to %1").arg(name);
            look = ConnectControl::Connecting;
            enabled = false;
            break;
        }
        case Connected:
            if (disconnectPending) {
                text = QCoreApplication::translate("SystemTrayManager", "Disconnect") + QStringLiteral("\u2026");
                look = ConnectControl::Disconnecting;
                enabled = false;
            } else {
                text = tr("Connected");
                // A stored 0 is the reset value and is left out. With 42 the latency is appended
                // as "42 ms", and simplified() later reduces the double spaces around the dot to
                // single ones.
                if (dockLatencyMs >= 1)
                    text += QStringLiteral("  \u00B7  ") +
                            QCoreApplication::translate("ServerDetailsScreen", "%1 ms").arg(dockLatencyMs);
                look = ConnectControl::Connected;
            }
            break;
        case Failed:
            text = tr("Connection failed");
            look = ConnectControl::Failed;
            break;
        default:
            text = QCoreApplication::translate("SystemTrayManager", "Disconnected");
            break;
    }
    connectButton->setColors(theme->cardColor(), theme->isDarkMode());
    connectButton->setState(look);
    connectButton->setEnabled(enabled);
    connectButton->setAccessibleName(connectionUIState == Connected ? tr("Disconnect")
                                     : connectionUIState == Failed  ? tr("Clear the failure and show your servers")
                                                                    : tr("Connect"));
    dockCap->setColors(theme->cardColor(), theme->isDarkMode());
    dock->setStyleSheet(QStringLiteral("QWidget#connectDock { background-color: %1; border: none; }"
                                       "QWidget#connectRateTile { background: transparent; border: none; }"
                                       "QLabel#connectRateCaption { color: %2; background: transparent; border: none; }"
                                       "QLabel#connectRateValue { color: %3; background: transparent; border: none; }"
                                       "QWidget#connectDockHandle { background-color: %4; border-radius: 2px; }")
                            .arg(theme->cardColor().name(), theme->secondaryTextColor().name(),
                                 theme->textColor().name(),
                                 theme->isDarkMode() ? QStringLiteral("rgba(255,255,255,0.22)")
                                                     : QStringLiteral("rgba(0,52,74,0.25)")));
    const bool connected = connectionUIState == Connected;
    downloadTile->setVisible(connected);
    uploadTile->setVisible(connected);
    if (!connected) {
        dockLatencyMs = 0;
        showValue(downloadValue, QStringLiteral("-"));
        showValue(uploadValue, QStringLiteral("-"));
    }
    statusLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; border: none; }")
                                   .arg(theme->secondaryTextColor().name()));
    statusLabel->setToolTip(connected && !cardText.isEmpty() ? UiStyle::plainToolTip(cardText) : QString());
    // The text gets the dock's width less 60 pixels, but at least 120: a dock 360 wide gives 300,
    // one 150 wide gives 120.
    const int width = std::max(120, (dock ? dock->width() : 300) - 60);
    const QString elided = statusLabel->fontMetrics().elidedText(text.simplified(), Qt::ElideRight, width);
    statusLabel->setProperty("statusText", text.simplified());
    // The coloured dot needs rich text, so the wording is escaped to keep a server's name from
    // being read as markup. Eliding comes first, since cutting escaped text could split an entity.
    statusLabel->setText(QStringLiteral("<span style=\"color:%1;\">\u25CF</span>&nbsp;&nbsp;%2")
                             .arg(connectButton->stateColor().name(), elided.toHtmlEscaped()));
    statusLabel->setAccessibleName(text.simplified());
}

// The repaints draw the new look at once, and the short delay keeps work done by the signal's
// receivers from holding it up. The server is captured by value because the list may be replaced
// meanwhile. With this as the timer's context, nothing is emitted after the screen is destroyed.
void DeviceListScreen::emitLater(void (DeviceListScreen::*signal)(Server), const Server& server) {
    connectButton->repaint();
    dock->repaint();
    QTimer::singleShot(kEmitDelayMs, this, [this, signal, server] { emit(this->*signal)(server); });
}

void DeviceListScreen::onConnectButtonClicked() {
    if (connectionUIState == Connected) {
        if (disconnectPending) return;
        const Server server = findServerById(selectedServerId);
        // The flag goes up before the redraw so that the button shows as disconnecting and
        // disabled. The state stays Connected until setConnectionUIState is called; without that
        // call the timer gives the button back.
        disconnectPending = true;
        updateConnectDock();
        emitLater(&DeviceListScreen::disconnectFromServer, server);
        disconnectTimeout->start(kDisconnectTimeoutMs);
        return;
    }
    if (connectionUIState == Failed) {
        setConnectionUIState(Idle, QString());
        setListExpanded(true);
        return;
    }
    if (servers.empty() || selectedServerId.isEmpty()) {
        InApp::showNoticeBanner(this, tr("Please add a server or select an available server to connect."), true, false);
        return;
    }
    for (const Server& server : servers) {
        if (normalizedServerId(server) == selectedServerId) {
            // The call can refresh the list and so replace the servers vector, which ends the life
            // of this reference. Hence the Server parameter is passed by value and the loop is
            // left straight after.
            handleServerConnection(server);
            return;
        }
    }
}

// Tests the online, client and config conditions that let handleServerConnection start an attempt
// without a use request. Server mode and a tunnel already up are not considered here.
bool DeviceListScreen::chosenServerConnectable() const {
    if (!mainApp || selectedServerId.isEmpty()) return false;
    for (const Server& server : servers)
        if (normalizedServerId(server) == selectedServerId)
            return server.isOnline && server.isClientOf && mainApp->hasClientConfigForServer(selectedServerId);
    return false;
}

// The guards run in order: offline, server mode, already active. What passes them becomes an
// attempt if this device is a client with a stored config, and otherwise a use request.
void DeviceListScreen::handleServerConnection(Server server) {
    const QString id = normalizedServerId(server);
    info(QStringLiteral("DeviceListScreen: Connect button clicked for server %1").arg(id));
    if (!server.isOnline) {
        warning(QStringLiteral("DeviceListScreen: Cannot connect to offline server"));
        InApp::showNoticeBanner(
            this,
            tr("The selected server is currently offline. Please wait for it to come online or select another server."),
            false, false);
        return;
    }
    if (inServerMode()) {
        warning(QStringLiteral("DeviceListScreen: Cannot connect to server while in server mode"));
        InApp::showNoticeBanner(
            this, tr("Cannot connect to servers while in server mode. Please switch to client mode first."), false,
            false);
        return;
    }
    if (isActiveServer(server)) {
        // The dock says disconnected as soon as the person asks; the helper takes the tunnel down a moment later.
        if (mainApp->isTunnelBeingStopped()) {
            info(QStringLiteral("DeviceListScreen: Connecting to %1 once its tunnel is down").arg(id));
            // The id waits here until refreshServerList finds the tunnel inactive and calls this
            // method again.
            connectAfterStopServerId = id;
            return;
        }
        warning(QStringLiteral("DeviceListScreen: Already connected to server %1").arg(server.name));
        return;
    }
    const bool hasConfig = mainApp && mainApp->hasClientConfigForServer(id);
    if (server.isClientOf && hasConfig) {
        if (connectionUIState == Connecting && connectingServerId == id) return;
        setConnectionUIState(Connecting, id);
        connectingServerId = id;
        emitLater(&DeviceListScreen::connectToServer, server);
        return;
    }
    // One request per server until the service answers it; a press meanwhile says what it is waiting for.
    if (pendingUseRequests.contains(id)) {
        InApp::showNoticeBanner(this,
                                server.name.isEmpty()
                                    ? tr("Still waiting for the server to accept this device.")
                                    : tr("Still waiting for %1 to accept this device.").arg(server.name),
                                true, false);
        return;
    }
    // Stored before the refresh, because buildRowAction reads it to show the row as requesting,
    // and before the signal, so that an answer arriving during the emit finds an entry to remove.
    pendingUseRequests.insert(id);
    const bool wasExpanded = listExpanded;
    refreshServerList();
    emit useServer(server);
    setListExpanded(true);
    if (wasExpanded) {
        if (QListWidgetItem* item = itemForServer(id)) list->scrollToItem(item, QAbstractItemView::EnsureVisible);
    }
}

void DeviceListScreen::handleServerDisconnection(Server server) {
    info(QStringLiteral("DeviceListScreen: Disconnect button clicked for server %1").arg(normalizedServerId(server)));
    // Asking for a disconnect also cancels a connection still queued behind a stopping tunnel.
    connectAfterStopServerId.clear();
    if (!isActiveServer(server)) {
        warning(QStringLiteral("DeviceListScreen: Not connected to server %1").arg(server.name));
        return;
    }
    emit disconnectFromServer(server);
    // Unlike the dock's button, this path goes to Idle at once, without a pending phase.
    setConnectionUIState(Idle, QString());
}

MapLocation DeviceListScreen::ownEntry() const {
    MapLocation own;
    own.longitude = ownLongitude;
    own.latitude = ownLatitude;
    own.label = tr("You");
    own.color = QColor(52, 120, 246);
    return own;
}

std::optional<MapLocation> DeviceListScreen::serverEntry(const Server& server, bool connected) const {
    MapLocation place;
    // Coordinates of 0, 0 count as not given, so the city in location is looked up; its point
    // holds longitude in x and latitude in y. An unknown city means no marker.
    if (server.longitude == 0 && server.latitude == 0) {
        const std::optional<QPointF> city = cityCoordinatesFor(server.location);
        if (!city) return std::nullopt;
        place.longitude = city->x();
        place.latitude = city->y();
    } else {
        place.longitude = server.longitude;
        place.latitude = server.latitude;
    }
    place.label = server.name;
    place.color = connected ? QColor(34, 197, 94) : QColor(251, 146, 60);
    place.markerStyle = 1;
    place.isServer = true;
    return place;
}

// A route needs both ends: without this device's own place only the server is shown, without the server's only
// "You".
void DeviceListScreen::showConnectionOnGlobe(bool connected) {
    sceneLocations.clear();
    if (ownLocationKnown) sceneLocations.append(ownEntry());
    if (const auto server = serverEntry(findServerById(selectedServerId), connected)) sceneLocations.append(*server);
    routeState = connected ? RouteConnected : RouteConnecting;
    applyGlobeScene(!globeFramed);
}

void DeviceListScreen::showOwnLocationOnGlobe(bool reframe) {
    sceneLocations.clear();
    if (ownLocationKnown) sceneLocations.append(ownEntry());
    applyGlobeScene(ownLocationKnown && reframe);
}

void DeviceListScreen::applyGlobeScene(bool frame) {
    Globe3DWidget* globe = globeStage ? globeStage->globe() : nullptr;
    // Without a globe the scene stays in sceneLocations and globeFramed stays unset, so a later
    // call can still draw and frame it.
    if (!globe) return;
    globe->clearLocations();
    globe->setRouteState(routeState);
    for (const MapLocation& place : sceneLocations) globe->addLocation(place);
    if (!frame || sceneLocations.isEmpty()) return;
    globe->frameClientScene(true);
    // A connection is framed once, on a globe: one set up while the globe stood elsewhere is framed on arrival.
    if (connectionUIState != Idle) globeFramed = true;
}

void DeviceListScreen::onClientGeolocationUpdated(const QString&, double latitude, double longitude, const QString&) {
    // NaN and the pair 0, 0 leave the last known place untouched; a single 0, as on the equator,
    // is accepted.
    if (std::isnan(latitude) || std::isnan(longitude) || (latitude == 0 && longitude == 0)) return;
    // Compared before the old values are overwritten. A repeated position redraws the idle scene
    // without turning the view back.
    const bool changed = !ownLocationKnown || latitude != ownLatitude || longitude != ownLongitude;
    ownLatitude = latitude;
    ownLongitude = longitude;
    ownLocationKnown = true;
    refreshServerList();
    // In other states the idle scene would drop the server's marker. When connected with the
    // tunnel up, the refresh above has already redrawn both places.
    if (connectionUIState == Idle) showOwnLocationOnGlobe(changed);
}
