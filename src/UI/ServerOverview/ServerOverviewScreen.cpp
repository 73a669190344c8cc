/*
 * Builds and drives the server-mode page: a globe with a title and a throughput card laid over it,
 * a stack holding either the client list or one client's details, and a bottom bar. A statistics
 * tick is first traced, then stored in stats and shown; a connection change, a server start or the
 * page being shown re-reads the record without tracing it. Selection, peers, own location and
 * running state are kept in members and joined with the stored record when the globe scene is
 * sent. An empty client id means that nobody is selected.
 */
#include "UI/ServerOverview/ServerOverviewScreen.h"

#include <QDebug>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "Connection/RuntimeStatsManager.h"
#include "UI/Globe/Globe3DWidget.h"
#include "UI/ServerOverview/ClientDetailsScreen.h"
#include "UI/ServerOverview/IServerTunnelView.h"
#include "UI/ServerOverview/ServerClientRow.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/Theme/UiStyle.h"
#include "UI/Widgets/BottomBar.h"
#include "UI/Widgets/ThroughputSparkline.h"
#include "UI/Widgets/WebSocketStatusWidget.h"

namespace {

// Starts from the label's default font and changes size and weight alone, so the family stays the
// application's.
QLabel* overlayLabel(const QString& text, QWidget* parent, int pointSize, int weight) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSize(pointSize);
    font.setWeight(QFont::Weight(weight));
    label->setFont(font);
    return label;
}

// Wrapping lets a long translation take more lines instead of widening the page.
QLabel* centredLabel(const QString& text, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// QUILLMERE_DEBUG_CLIENT_LABELS (any value) traces each row's sheet and its labels' colours after a restyle.
void traceRowLabels(const QWidget* row) {
    // The row's own sheet comes first, then its descendant labels with their sheets and resolved
    // palettes, so a wrong colour can be followed to the place that set it.
    qDebug() << "[ClientItem] widget" << row << "styleSheet" << row->styleSheet();
    for (const QLabel* label : row->findChildren<QLabel*>())
        qDebug() << "  QLabel text:" << label->text() << "styleSheet:" << label->styleSheet()
                 << "palette fg:" << label->palette().color(QPalette::WindowText)
                 << "bg:" << label->palette().color(QPalette::Window) << "objectName:" << label->objectName();
}

QFont emojiFont(double pointSize) {
    QFont font{QString()};
    font.setPointSizeF(pointSize);
    return font;
}

}  // namespace

// setupUI comes before applyTheme, which dereferences the widgets created there. It also places
// the banner from width(), so resize has to come earlier still. The view is kept as a plain
// pointer and passed on to the details page, so it must stay valid while they use it.
ServerOverviewScreen::ServerOverviewScreen(IServerTunnelView* view, QWidget* parent, bool withGlobe)
    : QWidget(parent), tunnelView(view) {
    setWindowTitle(tr("Quillmere - Server Overview"));
    setMinimumSize(420, 520);
    resize(460, 560);
    setupUI(withGlobe);
    applyTheme();
    connect(ThemeManager::instance(), &ThemeManager::themeChanged, this, &ServerOverviewScreen::applyTheme);
}

// Builds a full-page message inside listPage, which must exist first. Equal stretches above and
// below keep the three labels in the middle, and the object names let applyTheme tell the title
// from the icon and the text.
QWidget* ServerOverviewScreen::makeNotice(const QString& glyph, double glyphSize, const QString& title,
                                          const QString& text, int spacing) {
    auto* notice = new QWidget(listPage);
    // An explicit hide keeps the notice out of sight when its parent is shown; otherwise it would
    // appear together with the page.
    notice->hide();
    auto* layout = new QVBoxLayout(notice);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(spacing);
    layout->addStretch();
    auto* icon = centredLabel(glyph, emojiFont(glyphSize), notice);
    icon->setObjectName("noticeIcon");
    auto* heading = centredLabel(title, UiStyle::dmSans(14, QFont::Medium), notice);
    heading->setObjectName("noticeTitle");
    auto* body = centredLabel(text, UiStyle::dmSans(13, QFont::Normal), notice);
    body->setObjectName("noticeText");
    layout->addWidget(icon);
    layout->addWidget(heading);
    layout->addWidget(body);
    layout->addStretch();
    return notice;
}

void ServerOverviewScreen::setupUI(bool withGlobe) {
    setObjectName("serverOverviewScreen");
    auto* mainLayout = new QVBoxLayout(this);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->setSpacing(0);

    auto* globePanel = new QWidget(this);
    globePanel->setMinimumHeight(220);
    auto* globeGrid = new QGridLayout(globePanel);
    globeGrid->setContentsMargins(0, 0, 0, 0);
    // The globe is tied in by signals alone: scenes go out, a clicked client comes back as an id,
    // and a click on the background selects the empty id. Nothing else here depends on it being
    // present.
    if (withGlobe) {
        auto* globe = new Globe3DWidget(globePanel);
        globeGrid->addWidget(globe, 0, 0);
        connect(this, &ServerOverviewScreen::serverSceneChanged, globe, &Globe3DWidget::setServerScene);
        connect(globe, &Globe3DWidget::clientClicked, this, &ServerOverviewScreen::setSelectedClient);
        connect(globe, &Globe3DWidget::backgroundClicked, this, [this] { setSelectedClient({}); });
    }
    globeOverlay = new QWidget(globePanel);
    globeOverlay->setObjectName("globeOverlay");
    // The overlay fills the same grid cell as the globe and lies above it, so without this
    // attribute it would take the mouse input meant for the globe.
    globeOverlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The selector names this one widget, so the rule does not cascade to the labels inside it.
    globeOverlay->setStyleSheet(QStringLiteral("QWidget#globeOverlay { background: transparent; }"));
    auto* overlayLayout = new QVBoxLayout(globeOverlay);
    overlayLayout->setContentsMargins(12, 12, 12, 12);
    overlayLayout->setSpacing(2);
    titleLabel = new QLabel(tr("Quillmere Server"), globeOverlay);
    titleLabel->setFont(UiStyle::dmSans(14, QFont::Medium));
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setWordWrap(true);
    titleLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    overlayLayout->addWidget(titleLabel, 0, Qt::AlignHCenter);
    auto* serverLine = new QHBoxLayout();
    serverLine->setSpacing(6);
    serverNameLabel = overlayLabel(QString(), globeOverlay, 9, QFont::Normal);
    serverNameLabel->setAccessibleName(tr("Server name"));
    serverAddressLabel = overlayLabel(QString(), globeOverlay, 9, QFont::Normal);
    serverAddressLabel->setAccessibleName(tr("Server address"));
    serverLine->addStretch();
    serverLine->addWidget(serverNameLabel);
    serverLine->addWidget(overlayLabel(QStringLiteral("·"), globeOverlay, 9, QFont::Normal));
    serverLine->addWidget(serverAddressLabel);
    serverLine->addStretch();
    overlayLayout->addLayout(serverLine);
    overlayLayout->addStretch(1);
    globeGrid->addWidget(globeOverlay, 0, 0);

    auto* cardHolder = new QWidget(globePanel);
    cardHolder->setObjectName("throughputCardHolder");
    cardHolder->setStyleSheet(QStringLiteral("QWidget#throughputCardHolder { background: transparent; }"));
    auto* holderLayout = new QVBoxLayout(cardHolder);
    holderLayout->setContentsMargins(12, 0, 12, 12);
    throughputCard = new QWidget(cardHolder);
    throughputCard->setObjectName("throughputCard");
    throughputCard->setAttribute(Qt::WA_StyledBackground);
    auto* cardLayout = new QVBoxLayout(throughputCard);
    cardLayout->setContentsMargins(12, 8, 12, 6);
    cardLayout->setSpacing(2);
    auto* cardHeader = new QHBoxLayout();
    cardHeader->setSpacing(6);
    cardTitleLabel = overlayLabel(tr("Connected devices"), throughputCard, 10, QFont::DemiBold);
    connectedCountLabel = overlayLabel(QStringLiteral("-"), throughputCard, 10, QFont::Normal);
    connectedCountLabel->setAccessibleName(tr("Connected device count"));
    ratesLabel = overlayLabel(QStringLiteral("-"), throughputCard, 10, QFont::Normal);
    ratesLabel->setAccessibleName(tr("Total rates"));
    cardHeader->addWidget(cardTitleLabel);
    cardHeader->addWidget(connectedCountLabel);
    cardHeader->addStretch(1);
    cardHeader->addWidget(ratesLabel);
    cardLayout->addLayout(cardHeader);
    throughputSparkline = new ThroughputSparkline(throughputCard);
    throughputSparkline->setObjectName("throughputSparkline");
    cardLayout->addWidget(throughputSparkline);
    holderLayout->addWidget(throughputCard);
    // Bottom alignment keeps the holder at its preferred height along the lower edge while it
    // still spans the full width. Without it the holder would cover the whole cell, globe
    // included.
    globeGrid->addWidget(cardHolder, 0, 0, Qt::AlignBottom);
    // The globe panel and the content share the height 3 to 2, as far as their minimum sizes
    // allow: of 500 pixels left by the bottom bar, 300 go to the globe and 200 to the content.
    mainLayout->addWidget(globePanel, 3);

    mainContainer = new QWidget(this);
    mainContainer->setObjectName("mainContainer");
    contentLayout = new QVBoxLayout(mainContainer);
    contentLayout->setContentsMargins(16, 10, 16, 0);
    contentLayout->setSpacing(12);
    contentStack = new QStackedWidget(mainContainer);
    listPage = new QWidget(contentStack);
    auto* listLayout = new QVBoxLayout(listPage);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(contentLayout->spacing());
    clientList = new QListWidget(listPage);
    clientList->setObjectName("clientList");
    clientList->setAccessibleName(tr("Connected devices"));
    // Qt's own selection is off because setSelectedClient marks the row widgets itself;
    // itemClicked is still emitted in this mode.
    clientList->setSelectionMode(QAbstractItemView::NoSelection);
    clientList->setFrameShape(QFrame::NoFrame);
    clientList->setSpacing(4);
    clientList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    clientList->verticalScrollBar()->setSingleStep(16);
    clientList->setContentsMargins(0, 0, 0, 0);
    // The device id under Qt::UserRole ties an item to its client, and setSelectedClient compares
    // the same role.
    connect(clientList, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { setSelectedClient(item->data(Qt::UserRole).toString()); });
    emptyState = makeNotice(QStringLiteral("📱"), 48, tr("No Connected Devices"),
                            tr("Install Quillmere on your other devices and sign in with the same account to see "
                               "them here."),
                            20);
    emptyState->setObjectName("emptyState");
    pausedState = makeNotice(QStringLiteral("⏸"), 40, tr("Server Paused"),
                             tr("The server is not running. Start it to accept connections from your devices."), 16);
    pausedState->setObjectName("pausedState");
    // The list and the two notices share one layout, and hidden widgets take no room, so the one
    // left visible fills the page. Code that shows one of them must hide the others.
    listLayout->addWidget(clientList, 1);
    listLayout->addWidget(emptyState, 1);
    listLayout->addWidget(pausedState, 1);
    detailsScrollArea = new QScrollArea(contentStack);
    detailsScrollArea->setFrameShape(QFrame::NoFrame);
    // The details page follows the viewport's width. This matters because the horizontal bar is
    // off, so wider content would offer no bar to reach it.
    detailsScrollArea->setWidgetResizable(true);
    detailsScrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    clientDetails = new ClientDetailsScreen(this);
    clientDetails->setEmbedded(true);
    clientDetails->setTunnelView(tunnelView);
    // setWidget reparents the details page, so the scroll area owns it from here on.
    detailsScrollArea->setWidget(clientDetails);
    connect(clientDetails, &ClientDetailsScreen::backRequested, this, [this] { setSelectedClient({}); });
    // The first page added becomes the current one, so the screen opens on the list.
    contentStack->addWidget(listPage);
    contentStack->addWidget(detailsScrollArea);
    contentLayout->addWidget(contentStack, 1);
    mainLayout->addWidget(mainContainer, 2);

    bottomBar = new BottomBar(true, this);
    connect(bottomBar, &BottomBar::settingsClicked, this, &ServerOverviewScreen::settingsRequested);
    mainLayout->addWidget(bottomBar);

    // A first banner without a manager means linkStatusBanner() is not null once construction is
    // done. It is made last, so raising it puts it above the panels already there.
    setWebSocketManager(nullptr);
}

void ServerOverviewScreen::setWebSocketManager(WebSocketManager* manager) {
    if (webSocketStatusWidget) {
        // Only this screen's own connections, as on the device list: the accessible object must go with the widget.
        disconnect(webSocketStatusWidget, nullptr, this, nullptr);
        // Deferred deletion lets a call still running inside the old banner return first, while
        // the member moves on to the new banner at once.
        webSocketStatusWidget->deleteLater();
    }
    webSocketStatusWidget = new WebSocketStatusWidget(manager, this);
    connect(webSocketStatusWidget, &WebSocketStatusWidget::logoutRequested, this,
            &ServerOverviewScreen::logoutRequested);
    positionWebSocketStatusWidget();
    webSocketStatusWidget->applyTheme();
}

// The banner floats outside the layouts, so it has to be placed by hand after a resize. A screen
// 460 wide gives max(320, 440) = 440 and x = (460 - 440) / 2 = 10. The null check covers a call
// made before the first banner exists.
void ServerOverviewScreen::positionWebSocketStatusWidget() {
    if (!webSocketStatusWidget) return;
    webSocketStatusWidget->setFixedWidth(std::max(320, width() - 20));
    webSocketStatusWidget->move((width() - webSocketStatusWidget->width()) / 2, 8);
    webSocketStatusWidget->raise();
}

void ServerOverviewScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    positionWebSocketStatusWidget();
    update();
}

// Null detaches the screen: the old connections go, the trace is emptied and nothing new is
// connected, while the last record stays in stats. A manager being replaced must still exist,
// since disconnect is called on it.
void ServerOverviewScreen::setRuntimeStatsManager(RuntimeStatsManager* manager) {
    if (statsManager) disconnect(statsManager, nullptr, this, nullptr);
    statsManager = manager;
    // Another source's ticks do not continue the trace of this one.
    totalsTraceValid = false;
    throughputTrace.clear();
    clientDetails->setRuntimeStatsManager(manager);
    if (!statsManager) return;
    connect(statsManager, &RuntimeStatsManager::statsUpdated, this, &ServerOverviewScreen::onStatsUpdated);
    // A state change is not a tick, so it goes to showStats and not to onStatsUpdated. The lambda
    // reads the member at call time, which is sound because a replaced manager is disconnected
    // before the member changes.
    connect(statsManager, &RuntimeStatsManager::connectionStateChanged, this,
            [this] { showStats(statsManager->getServerStats()); });
}

// With a manager the rows stay, and peerFor finds the new data at its next lookup. Without one no
// tick would come to rewrite them, so the list is emptied.
void ServerOverviewScreen::setPeers(const std::vector<PeerInfo>& newPeers) {
    peers = newPeers;
    if (statsManager) return;
    clientList->clear();
    // The signatures describe the rows just removed and have to go with them, or old entries could
    // pass for current rows.
    rowSignatures.clear();
}

// A new screen starts stopped; being told so still shows the paused page at once.
void ServerOverviewScreen::setServerRunning(bool running) {
    // Taken before the member is overwritten, so that a repeated call with the same value resends
    // no scene and reads no statistics.
    const bool changed = running != serverRunning;
    serverRunning = running;
    // The running state is part of the scene: updateGlobe combines it with each device's own
    // connection flag.
    if (changed) updateGlobe(stats);
    if (!running) {
        clientList->hide();
        emptyState->hide();
        pausedState->show();
        return;
    }
    pausedState->hide();
    // The current record is read at once, so a restarted server does not wait for the next tick to
    // be shown.
    if (changed && statsManager) showStats(statsManager->getServerStats());
}

void ServerOverviewScreen::onStatsUpdated(ServerStats record) {
    // Tracing has to come first, because the next call moves the record away.
    traceTick(record);
    showStats(std::move(record));
}

void ServerOverviewScreen::showStats(ServerStats record) {
    // Stored before the refresh, so that a later change of selection or location can redraw from
    // stats without asking the manager.
    stats = std::move(record);
    refreshClientList(stats);
}

void ServerOverviewScreen::onOwnGeolocationUpdated(QString deviceId, double latitude, double longitude) {
    if (deviceId == ownDeviceId) setOwnLocation(latitude, longitude);
}

void ServerOverviewScreen::setOwnLocation(double latitude, double longitude) {
    // Both values must be zero for a rejection: (0, 0) leaves the earlier place standing, while
    // (0, 10) on the equator is accepted.
    if (latitude == 0.0 && longitude == 0.0) return;
    ownLocation = {latitude, longitude, true};
    updateGlobe(stats);
}

// A linear search in which the first of several equal ids wins; an unknown id gives null. The
// pointer reaches into peers, so it must not be kept across a setPeers call.
const PeerInfo* ServerOverviewScreen::peerFor(const QString& deviceId) const {
    for (const PeerInfo& peer : peers)
        if (peer.deviceId == deviceId) return &peer;
    return nullptr;
}

// Joins two sources by device id: the record supplies connection and rates, the peer list supplies
// coordinates. A device with no peer entry, with a coordinate unset or placed at (0, 0) is left
// off the globe but stays in the record.
void ServerOverviewScreen::updateGlobe(const ServerStats& record) {
    QList<GlobeClient> clients;
    for (const ConnectionStats& device : record.devices) {
        const PeerInfo* peer = peerFor(device.deviceId);
        if (!peer || !peer->latitude || !peer->longitude) continue;
        if (*peer->latitude == 0.0 && *peer->longitude == 0.0) continue;
        // A stopped server overrides the record: a device still marked as connected is then sent
        // as offline.
        clients.append({device.deviceId, *peer->latitude, *peer->longitude, serverRunning && device.isConnected,
                        device.rxRate, device.txRate});
    }
    // The selected id is sent as it is, so it may be empty or name a client skipped above.
    emit serverSceneChanged(ownLocation, clients, selectedClientId);
}

// Choosing the current client again returns at once, so a second click on the same row emits no
// signal and refreshes nothing.
void ServerOverviewScreen::setSelectedClient(const QString& deviceId) {
    if (deviceId == selectedClientId) return;
    // Set before the signal goes out, so a listener that asks selectedClient() gets the new id.
    selectedClientId = deviceId;
    for (int i = 0; i < clientList->count(); ++i) {
        QListWidgetItem* item = clientList->item(i);
        // The empty check keeps an item without a stored id from matching a cleared selection.
        const bool match = !deviceId.isEmpty() && item->data(Qt::UserRole).toString() == deviceId;
        // The cast is unchecked and the result is used directly, so an item in this list must
        // carry a ServerClientRow as its widget.
        static_cast<ServerClientRow*>(clientList->itemWidget(item))->setSelected(match);
        if (match) clientList->scrollToItem(item, QAbstractItemView::EnsureVisible);
    }
    if (!deviceId.isEmpty()) emit showClientDetails(deviceId);
    // Runs for a cleared selection too, when no signal is emitted, and uses the stored record so
    // the change shows without a new tick.
    refreshClientList(stats);
}

void ServerOverviewScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    update();
    // Applies pending layout changes first, so the refresh below works with current sizes.
    contentLayout->activate();
    if (statsManager) showStats(statsManager->getServerStats());
}

void ServerOverviewScreen::restyleRows() {
    const QString sheet = rowStyleSheet();
    const bool traceLabels = qEnvironmentVariableIsSet("QUILLMERE_DEBUG_CLIENT_LABELS");
    // The search covers the whole subtree, as it must: item widgets are children of the list's
    // viewport, not of the list itself.
    for (ServerClientRow* row : clientList->findChildren<ServerClientRow*>()) {
        // Clearing the sheet first restyles a row from nothing even when the new text equals the
        // old.
        row->setStyleSheet(QString());
        row->setStyleSheet(sheet);
        row->applyTheme();
        row->update();
        if (traceLabels) traceRowLabels(row);
    }
}

// Styles the existing widgets in place, so it can run again on each theme change. A sheet set on a
// parent cascades to its children, which is why rules below either name one widget by id or are
// answered by a sheet on the child.
void ServerOverviewScreen::applyTheme() {
    ThemeManager* theme = ThemeManager::instance();
    const bool dark = theme->isDarkMode();
    QPalette background = palette();
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
        background.setColor(role, theme->backgroundColor());
    // The cast gives the braced list a single element type; with the derived type of this,
    // deduction would fail. Auto fill is what gets the palette colour painted.
    for (QWidget* widget : {static_cast<QWidget*>(this), mainContainer, emptyState, pausedState}) {
        widget->setPalette(background);
        widget->setAutoFillBackground(true);
    }
    titleLabel->setStyleSheet(UiStyle::labelStyleSheet(theme->textColor()));
    for (QWidget* notice : {emptyState, pausedState}) {
        // This rule has no selector and so reaches the labels as well; their own sheets answer it
        // with a transparent background.
        notice->setStyleSheet(QStringLiteral("background-color: %1;").arg(theme->backgroundColor().name()));
        for (QLabel* label : notice->findChildren<QLabel*>()) {
            const bool heading = label->objectName() == QLatin1String("noticeTitle");
            label->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                                     .arg((heading ? theme->textColor() : theme->secondaryTextColor()).name()));
        }
    }
    // arg works on the list's text before the scroll bar rules are joined on, so a percent sign in
    // those rules is not taken for a marker.
    clientList->setStyleSheet(
        QStringLiteral("QListWidget {    background-color: %1;    border: none;    padding: 0px;    margin: 0px;}"
                       "QListWidget::item {    border: none;    background: transparent;    margin: 0px;    padding: "
                       "0px;}QListWidget::item:selected {    background: transparent;}")
            .arg(ThemeManager::toRgbaString(theme->backgroundColor())) +
        UiStyle::verticalScrollBarStyleSheet(
            ThemeManager::toRgbaString(dark ? QColor(255, 255, 255, 60) : QColor(0, 52, 74, 60))));
    // The rows stand on the card colour; the sheet names the viewport alone so that it does not reach the rows.
    QWidget* listViewport = clientList->viewport();
    QPalette viewport = listViewport->palette();
    viewport.setColor(QPalette::Window, theme->cardColor());
    viewport.setColor(QPalette::Base, theme->cardColor());
    listViewport->setPalette(viewport);
    listViewport->setAutoFillBackground(true);
    listViewport->setAttribute(Qt::WA_StyledBackground);
    // The name is read from the viewport itself, so the selector fits whatever name Qt gave it.
    listViewport->setStyleSheet(
        QStringLiteral("QWidget#%1 { background: %2; }").arg(listViewport->objectName(), theme->cardColor().name()));
    // Rows follow the list and its viewport, so their sheets are set on top of the finished parent
    // styling.
    restyleRows();
    clientDetails->applyTheme();
    detailsScrollArea->setStyleSheet(
        QStringLiteral("QScrollArea { background: transparent; border: none; }") +
        UiStyle::verticalScrollBarStyleSheet(dark ? QStringLiteral("rgba(255,255,255,0.28)")
                                                  : QStringLiteral("rgba(0,0,0,0.28)")));
    // An unfilled viewport lets the themed background behind it show through around the details.
    detailsScrollArea->viewport()->setAutoFillBackground(false);
    const QString overlayText = UiStyle::labelStyleSheet(theme->textColor());
    // Labels are found by search, so one added later to either area gets the text colour without a
    // line of its own here.
    for (QWidget* area : {globeOverlay, throughputCard})
        for (QLabel* label : area->findChildren<QLabel*>()) label->setStyleSheet(overlayText);
    const QColor card = theme->cardColor();
    // The markers are filled in order: red, green, blue, alpha, border. A dark theme with card
    // colour 20, 30, 40 gives rgba(20, 30, 40, 0.62), which lets a little more of the globe
    // through than the light theme's 0.7.
    throughputCard->setStyleSheet(
        QStringLiteral("QWidget#throughputCard { background-color: rgba(%1, %2, %3, %4); border: 1px solid %5; "
                       "border-radius: 12px; }")
            .arg(card.red())
            .arg(card.green())
            .arg(card.blue())
            .arg(dark ? 0.62 : 0.7)
            .arg(dark ? "rgba(255,255,255,0.08)" : "rgba(255,255,255,0.55)"));
    if (webSocketStatusWidget) webSocketStatusWidget->applyTheme();
    bottomBar->applyTheme();
}
