#pragma once

#include <QList>
#include <QStringList>
#include <QWidget>
#include <vector>

#include "Connection/ConnectionStats.h"
#include "Signalling/PeerInfo.h"
#include "UI/Globe/GlobeRecords.h"

class BottomBar;
class ClientDetailsScreen;
class IServerTunnelView;
class QLabel;
class QListWidget;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class RateSparkline;
class RuntimeStatsManager;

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
    void setPeers(const std::vector<PeerInfo>& peers);
    void setServerRunning(bool running);
    // Geolocation messages about other devices leave the server's own place alone.
    void setOwnDeviceId(const QString& deviceId) { ownDeviceId = deviceId; }
    ClientDetailsScreen* clientDetailsScreen() const { return clientDetails; }
    BottomBar* bottomBarWidget() const { return bottomBar; }
    QString selectedClient() const { return selectedClientId; }
    void applyTheme();

signals:
    void showClientDetails(QString deviceId);
    void settingsRequested();
    void serverSceneChanged(GlobeOwnLocation own, QList<GlobeClient> clients, QString selectedId);

public slots:
    void onStatsUpdated(ServerStats stats);
    void onOwnGeolocationUpdated(QString deviceId, double latitude, double longitude);
    void setSelectedClient(const QString& deviceId);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void setupUI(bool withGlobe);
    QWidget* makeNotice(const QString& glyph, double glyphSize, const QString& title, const QString& text, int spacing);
    void updateGlobe(const ServerStats& stats);
    void refreshClientList(const ServerStats& stats);
    void updateCard(const ConnectionStats* selected, const ServerStats& stats);
    void updateServerLabels();
    void syncRows(const std::vector<const ConnectionStats*>& ordered, QStringList signatures,
                  const QStringList& details);
    void updateThroughputTrace(const ConnectionStats* selected, const std::vector<const ConnectionStats*>& devices,
                               const ServerStats& record);
    QString clientDetailText(const ConnectionStats& device) const;
    static QString rowAccessibleText(const ConnectionStats& device, const QString& detail);
    static QString rowSignature(const ConnectionStats& device, const QString& detail);
    static QString rowStyleSheet();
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
    RateSparkline* throughputSparkline = nullptr;
    QWidget* mainContainer = nullptr;
    QStackedWidget* contentStack = nullptr;
    QWidget* listPage = nullptr;
    QListWidget* clientList = nullptr;
    QWidget* emptyState = nullptr;
    QWidget* pausedState = nullptr;
    QScrollArea* detailsScrollArea = nullptr;
    ClientDetailsScreen* clientDetails = nullptr;
    BottomBar* bottomBar = nullptr;
};
