#pragma once

#include <QList>
#include <QStringList>
#include <QWidget>
#include <vector>

#include "Connection/ConnectionStats.h"
#include "Signalling/PeerInfo.h"
#include "UI/Globe/GlobeRecords.h"
#include "UI/ServerOverview/RateSeries.h"

class BottomBar;
class ClientDetailsScreen;
class IServerTunnelView;
class QLabel;
class QListWidget;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class RuntimeStatsManager;
class ThroughputSparkline;
class WebSocketManager;
class WebSocketStatusWidget;

// The home of a device in server mode: the globe with its clients and their traffic, the throughput card, the
// clients (online first) with live rates, or one client's details, and the bottom bar. Refreshed once a second
// from the statistics; rows are kept and rewritten in place, and only their rates when nothing else changed.
class ServerOverviewScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr qint64 kThroughputWindowMs = 120000;

    // Without a globe (offscreen tests) the scene still goes out through serverSceneChanged.
    explicit ServerOverviewScreen(IServerTunnelView* tunnelView, QWidget* parent = nullptr, bool withGlobe = true);

    void setRuntimeStatsManager(RuntimeStatsManager* manager);
    // The banner over the page that says the link to the web service is down; a new manager replaces it.
    void setWebSocketManager(WebSocketManager* manager);
    WebSocketStatusWidget* linkStatusBanner() const { return webSocketStatusWidget; }
    void setPeers(const std::vector<PeerInfo>& peers);
    void setServerRunning(bool running);
    // Geolocation messages about other devices leave the server's own place alone.
    void setOwnDeviceId(const QString& deviceId) { ownDeviceId = deviceId; }
    // The house on the globe; (0, 0) is no place. Without a place the globe shows no house.
    void setOwnLocation(double latitude, double longitude);
    ClientDetailsScreen* clientDetailsScreen() const { return clientDetails; }
    BottomBar* bottomBarWidget() const { return bottomBar; }
    QString selectedClient() const { return selectedClientId; }
    void applyTheme();

signals:
    void showClientDetails(QString deviceId);
    void settingsRequested();
    void logoutRequested();
    void serverSceneChanged(GlobeOwnLocation own, QList<GlobeClient> clients, QString selectedId);

public slots:
    void onStatsUpdated(ServerStats stats);
    void onOwnGeolocationUpdated(QString deviceId, double latitude, double longitude);
    void setSelectedClient(const QString& deviceId);
    void positionWebSocketStatusWidget();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void setupUI(bool withGlobe);
    QWidget* makeNotice(const QString& glyph, double glyphSize, const QString& title, const QString& text, int spacing);
    void updateGlobe(const ServerStats& stats);
    // Shows the record again without taking it as a new sample: the card's trace gains no point.
    void showStats(ServerStats record);
    void refreshClientList(const ServerStats& stats);
    void updateCard(const ConnectionStats* selected, const ServerStats& stats);
    void updateServerLabels();
    void syncRows(const std::vector<const ConnectionStats*>& ordered, QStringList signatures,
                  const QStringList& details, const QStringList& methods);
    void updateThroughputTrace(const ConnectionStats* selected, const std::vector<const ConnectionStats*>& devices);
    void traceTick(const ServerStats& record);
    QString clientDetailText(const ConnectionStats& device) const;
    QString connectionMethodText(const QString& deviceId) const;
    static QString rowAccessibleText(const ConnectionStats& device, const QString& detail);
    static QString rowSignature(const ConnectionStats& device, const QString& detail, const QString& method);
    static QString rowStyleSheet();
    void restyleRows();
    const PeerInfo* peerFor(const QString& deviceId) const;

    IServerTunnelView* tunnelView;
    RuntimeStatsManager* statsManager = nullptr;
    ServerStats stats;
    std::vector<PeerInfo> peers;
    bool serverRunning = false;
    QString selectedClientId;
    QString ownDeviceId;
    GlobeOwnLocation ownLocation;
    QStringList rowSignatures;
    // The card's rates, oldest first; the totals' trace grows by one point a tick once built, hidden or not.
    std::vector<RatePoint> throughputTrace;
    bool totalsTraceValid = false;

    QVBoxLayout* contentLayout = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* serverNameLabel = nullptr;
    QLabel* serverAddressLabel = nullptr;
    QWidget* globeOverlay = nullptr;
    QWidget* throughputCard = nullptr;
    QLabel* cardTitleLabel = nullptr;
    QLabel* connectedCountLabel = nullptr;
    QLabel* ratesLabel = nullptr;
    ThroughputSparkline* throughputSparkline = nullptr;
    QWidget* mainContainer = nullptr;
    QStackedWidget* contentStack = nullptr;
    QWidget* listPage = nullptr;
    QListWidget* clientList = nullptr;
    QWidget* emptyState = nullptr;
    QWidget* pausedState = nullptr;
    QScrollArea* detailsScrollArea = nullptr;
    ClientDetailsScreen* clientDetails = nullptr;
    BottomBar* bottomBar = nullptr;
    WebSocketStatusWidget* webSocketStatusWidget = nullptr;
};
