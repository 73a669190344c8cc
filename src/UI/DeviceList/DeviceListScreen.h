#pragma once

#include <QList>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "Signalling/LinkClock.h"
#include "Signalling/Server.h"
#include "UI/DeviceList/SetupGuideSheet.h"
#include "UI/Globe/GlobeRecords.h"

class BottomBar;
class ConnectControl;
class ConnectDockCap;
class GlobeStage;
class IDeviceListHost;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;
class ServerDetailsScreen;

class WebSocketManager;
class WebSocketStatusWidget;

// The client's home: the user's servers on the globe and in a sheet under the connect dock, the big
// connect control, and during a connection the connection card in the sheet. It checks a request, shows at
// once that something happens and emits it; the UI shell runs the connection and reports back through
// setConnectionUIState and the card.
class DeviceListScreen : public QWidget {
    Q_OBJECT

public:
    enum UiState { Idle = 0, Connecting = 1, Connected = 2, Failed = 3 };

    // Without the globe the screen runs where there is no GL (offscreen tests); the scene is kept all the same.
    explicit DeviceListScreen(QWidget* parent = nullptr, bool withGlobe = true);
    // The clock of the disconnect time-out; the system's until one is set.
    void setClock(std::shared_ptr<LinkClock> clock);

    void setMainApp(IDeviceListHost* host);
    void setWebSocketManager(WebSocketManager* manager);
    void setForceEmptyServerList(bool on);
    void setCurrentDeviceName(const QString& name);
    void setDeviceMode(const QString& mode);
    void updateServerList(std::vector<Server> list);
    void refreshServerList();
    void markUseRequestPending(const QString& serverId);
    void markUseRequestCompleted(const QString& serverId, bool accepted);
    void clearPendingUseRequests();
    void setConnectionUIState(int state, const QString& serverId);
    int connectionState() const { return connectionUIState; }

    // The connection card of the sheet, built elsewhere: the screen places it, sizes the collapsed sheet to
    // it and mirrors its status, rates and latency in the dock (onCardStatusChanged and the two below); the card's
    // request for its full page becomes showConnectionDetails.
    void setConnectionCard(ServerDetailsScreen* card);
    ServerDetailsScreen* connectionCard() const { return card; }

    void setListExpanded(bool expanded);
    void showServerList();
    void showSetupGuide();
    void simulateReconnectToast(bool on);
    void applyTheme();

    // What the tests and the globe read.
    QString selectedServer() const { return selectedServerId; }
    bool isListExpanded() const { return listExpanded; }
    bool isSheetOpen() const { return sheetOpen; }
    bool hasPendingUseRequest(const QString& serverId) const;
    QList<MapLocation> globeLocations() const { return sceneLocations; }
    int globeRouteState() const { return routeState; }
    QString dockStatusText() const;
    ConnectControl* connectControl() const { return connectButton; }
    QListWidget* serverList() const { return list; }
    WebSocketStatusWidget* statusBadge() const { return badge; }
    SetupGuideSheet* setupGuide() const { return setupGuideSheet; }
    QWidget* setupBannerWidget() const { return setupBanner; }
    QWidget* sheetWidget() const { return sheet; }
    QWidget* dockWidget() const { return dock; }
    QPushButton* rowButton(const QString& serverId) const;
    // The collapsed sheet holds one row and the list's spacing (76 px with no rows); a first row whose height
    // reads below 1 px counts as a 60 px row.
    static int collapsedSheetHeightFor(int rows, int spacing, int firstRowHeight);

signals:
    void connectToServer(Server server);
    void useServer(Server server);
    void disconnectFromServer(Server server);
    void deviceSettingsRequested();
    void backRequested();
    void showConnectionDetails(Server server);
    void showSetupGuideRequested();
    void logoutRequested();

public slots:
    void onServerItemClicked(QListWidgetItem* item);
    void onSettingsClicked();
    void handleServerConnection(Server server);
    void handleServerDisconnection(Server server);
    bool eventFilter(QObject* watched, QEvent* event) override;
    void positionWebSocketStatusWidget();
    void onCardStatusChanged(int cardState, const QString& text);
    void onCardTransferRatesChanged(double rxRate, double txRate);
    void onCardLatencyChanged(int latencyMs);
    void onClientGeolocationUpdated(const QString& deviceId, double latitude, double longitude,
                                    const QString& location);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Construction and theme (DeviceListScreen.cpp).
    void setupUI();
    QWidget* buildSetupBanner();
    QWidget* buildDock();
    QWidget* buildSheet();
    QWidget* buildEmptyPage();
    QWidget* buildAddServerCard();
    void updateSetupBanner();
    void updateEmptyState();
    void applyListTheme();
    void applyLabelColours();

    // The list (DeviceListScreen_Rows.cpp).
    QWidget* buildServerRow(const Server& server);
    QWidget* buildAddServerRow();
    static void describeRow(QListWidgetItem* item, const QWidget* row);
    QWidget* buildRowAction(const Server& server);
    void selectServerRow(QListWidgetItem* item);
    void onCurrentItemChanged(QListWidgetItem* current, QListWidgetItem* previous);
    void expandFromRow();
    void installFilterOnTree(QWidget* root);
    Server findServerById(const QString& id) const;
    bool isActiveServer(const Server& server) const;
    bool inServerMode() const;
    QListWidgetItem* itemForServer(const QString& id) const;

    // The dock, the connection state and the globe (DeviceListScreen_Dock.cpp).
    void onConnectButtonClicked();
    // The chosen server is online, this device is its client and holds its configuration.
    bool chosenServerConnectable() const;
    void updateConnectDock();
    void showCard(const QString& placeholderText);
    void showConnectionOnGlobe(bool connected);
    void showOwnLocationOnGlobe(bool reframe);
    void applyGlobeScene(bool frame);
    MapLocation ownEntry() const;
    // None for a server whose place is unknown: it gets no marker rather than one at 0°, 0°.
    std::optional<MapLocation> serverEntry(const Server& server, bool connected) const;
    void emitLater(void (DeviceListScreen::*signal)(Server), const Server& server);

    // The sheet and the floating widgets (DeviceListScreen_Sheet.cpp).
    int sheetTargetHeight() const;
    int availableSheetHeight() const;
    void setSheetHeight(int height);
    void animateSheetHeight(int target);
    void syncSheetHeight();
    // The sheet gives the room a notice takes in the column and takes it back once the notice goes.
    void fitSheetAroundNotice();
    void layoutGlobeArea();
    void positionConnectControl();
    void positionAddServerRow();
    void ensureCurrentItemVisible();
    void updateExpandHints();
    bool filterDockDrag(QEvent* event);
    bool filterCollapsedList(QObject* watched, QEvent* event);
    bool filterExpandedList(QObject* watched, QEvent* event);
    bool isInsideList(QObject* watched) const;
    QWidget* rowWidgetOf(QObject* watched) const;

    const bool withGlobe;
    QPointer<SetupGuideSheet> setupGuideSheet;
    QString cardStatusText;
    int cardStatusState = 0;
    int dockLatencyMs = 0;
    bool disconnectPending = false;
    std::shared_ptr<LinkClock> clock;
    // Gives the control back when the UI shell never answers a disconnect.
    std::unique_ptr<LinkTimer> disconnectTimeout;
    QString connectingServerId;
    // Connect was pressed while the server's tunnel was still going down: connected once it is down.
    QString connectAfterStopServerId;
    int dragStartY = 0;
    int dragStartHeight = 0;
    bool dragging = false;
    bool dragMoved = false;
    bool swallowNextRelease = false;
    int connectionUIState = Idle;
    bool sheetOpen = false;
    int collapsedSheetHeight = 100;
    int openSheetHeight = 800;
    int minGlobeHeight = 140;
    int globeAreaHeight = 263;
    bool listExpanded = false;
    QString selectedServerId;
    bool globeFramed = false;
    std::vector<Server> servers;
    QMap<QListWidgetItem*, Server> serverForItem;
    bool rowsBuiltDark = false;
    QString currentDeviceName;
    IDeviceListHost* mainApp = nullptr;
    QSet<QString> pendingUseRequests;
    bool ownLocationKnown = false;
    double ownLatitude = 0;
    double ownLongitude = 0;
    bool forceEmptyServerList = false;
    bool hasServers = false;
    bool setupBannerDismissed = false;
    QList<MapLocation> sceneLocations;
    int routeState = 0;

    QVBoxLayout* mainLayout = nullptr;
    QWidget* mainContainer = nullptr;
    QWidget* noticePlace = nullptr;
    // The sheet's room while a notice shows; 0 without one.
    int noticeRoom = 0;
    QWidget* setupBanner = nullptr;
    QScrollArea* globeArea = nullptr;
    QWidget* globeContainer = nullptr;
    GlobeStage* globeStage = nullptr;
    QWidget* dock = nullptr;
    QWidget* downloadTile = nullptr;
    QWidget* uploadTile = nullptr;
    QLabel* downloadValue = nullptr;
    QLabel* uploadValue = nullptr;
    QLabel* statusLabel = nullptr;
    QWidget* dockHandle = nullptr;
    ConnectControl* connectButton = nullptr;
    ConnectDockCap* dockCap = nullptr;
    QWidget* dragArea = nullptr;
    QWidget* sheet = nullptr;
    QStackedLayout* sheetPages = nullptr;
    QWidget* listPage = nullptr;
    QStackedLayout* listPages = nullptr;
    QListWidget* list = nullptr;
    QWidget* emptyPage = nullptr;
    QWidget* emptyContent = nullptr;
    QLabel* emptyTitle = nullptr;
    QPushButton* openGuideButton = nullptr;
    QWidget* addServerCard = nullptr;
    QLabel* addServerTitle = nullptr;
    QLabel* addServerSubtitle = nullptr;
    QList<QLabel*> bannerLabels;
    QPushButton* bannerGuideButton = nullptr;
    QPushButton* bannerCloseButton = nullptr;
    QLabel* bannerBadge = nullptr;
    QWidget* cardPage = nullptr;
    QScrollArea* cardScroll = nullptr;
    ServerDetailsScreen* card = nullptr;
    QLabel* cardPlaceholder = nullptr;
    BottomBar* bottomBar = nullptr;
    WebSocketStatusWidget* badge = nullptr;
};
