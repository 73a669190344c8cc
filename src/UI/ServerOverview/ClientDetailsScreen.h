#pragma once

#include <QList>
#include <QWidget>
#include <optional>

#include "Connection/ConnectionStats.h"
#include "Signalling/PeerInfo.h"
#include "WireGuard/ConfigTypes.h"

class BandwidthGraphWidget;
class CopyButton;
class IServerTunnelView;
class QCheckBox;
class QFormLayout;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;
class ElidedLabel;
class RuntimeStatsManager;

// One client of this server: its addresses and last activity, traffic totals and rates, whether to announce it
// when it comes up, two live rate graphs and the [Peer] block the server runs for it. Removal is only requested.
class ClientDetailsScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr int kRefreshMs = 1000;
    static constexpr const char* kNotificationKey = "device_notifications/%1";

    explicit ClientDetailsScreen(QWidget* parent = nullptr);
    ~ClientDetailsScreen() override;

    void setTunnelView(IServerTunnelView* view) { tunnelView = view; }
    void setRuntimeStatsManager(RuntimeStatsManager* manager);
    // Embedded in the overview: no graphs, no margins.
    void setEmbedded(bool embedded);
    // address is shown when the running configuration knows no endpoint for the peer.
    void setClientInfo(const PeerInfo& peer, const QString& address);
    void applyTheme();

    QString deviceId() const { return currentDeviceId; }
    // The running peer as a [Peer] block; empty when the tunnel runs no peer with this key. Never a private key.
    QString peerConfigText() const;

signals:
    void backRequested();
    void removePeerRequested(QString deviceId, QString deviceName);

public slots:
    void onClientStatsUpdated(QString deviceId, ConnectionStats stats);
    void onRemovePeerClicked();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setupUI();
    QFrame* addSection(QVBoxLayout* parent, const QString& sectionName, const QString& titleName, const QString& title);
    QFormLayout* addForm(QVBoxLayout* section);
    QHBoxLayout* makeValueRow(QLabel* value, bool withCopy);
    void addStatTile(QHBoxLayout* row, const QString& caption, QLabel*& captionLabel, QLabel*& value, QLabel*& rate);
    // Asked of the helper off the GUI thread: the answer is shown only while the page shows the same client, and a
    // failed read keeps what is shown.
    void readRunningPeer();
    void showRunningPeer();
    void updatePeerConfigDisplay();
    void copyPeerConfig();
    void saveNotificationSetting(bool enabled);
    void refreshGraphs();
    void refreshCopyButtons();

    QString currentDeviceId;
    PeerInfo peer;
    QString givenAddress;
    std::optional<ConfigTypes::PeerConfig> running;
    IServerTunnelView* tunnelView = nullptr;
    RuntimeStatsManager* statsManager = nullptr;
    bool embedded = false;
    QTimer* refreshTimer = nullptr;
    QList<CopyButton*> copyButtons;

    QVBoxLayout* outerLayout = nullptr;
    QWidget* container = nullptr;
    QPushButton* backButton = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* statusDot = nullptr;
    QPushButton* removeButton = nullptr;
    QLabel* downloadedCaption = nullptr;
    QLabel* downloadedValue = nullptr;
    QLabel* downloadRateLabel = nullptr;
    QLabel* uploadedCaption = nullptr;
    QLabel* uploadedValue = nullptr;
    QLabel* uploadRateLabel = nullptr;
    QWidget* statTiles = nullptr;
    QLabel* addressValue = nullptr;
    QLabel* tunnelIpValue = nullptr;
    QLabel* lastActiveCaption = nullptr;
    QLabel* lastActiveValue = nullptr;
    QCheckBox* notificationCheckBox = nullptr;
    QFrame* connectionSection = nullptr;
    QFrame* notificationSection = nullptr;
    QFrame* graphSection = nullptr;
    BandwidthGraphWidget* downloadGraph = nullptr;
    BandwidthGraphWidget* uploadGraph = nullptr;
    QFrame* peerConfigSection = nullptr;
    QPushButton* copyConfigButton = nullptr;
    ElidedLabel* publicKeyValue = nullptr;
    QLabel* allowedIpsValue = nullptr;
    QLabel* endpointValue = nullptr;
    QLabel* keepaliveValue = nullptr;
};
