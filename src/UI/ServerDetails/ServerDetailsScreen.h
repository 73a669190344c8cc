#pragma once

#include <QList>
#include <QString>
#include <QWidget>
#include <vector>

#include "Connection/ConnectionStats.h"
#include "Signalling/Server.h"

class CopyButton;
class ElidedLabel;
class LatencySparkline;
class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;
class ThroughputSparkline;

// The client's view of its connection to one of the user's servers: which server, whether the connection is
// being made, stands or has failed, by which method, and how it performs. Stand-alone it is a page with a back
// arrow and action buttons; embedded it is the device list's card. It never acts on the connection: the host
// tells it everything through setters, and clicks become request signals.
class ServerDetailsScreen : public QWidget {
    Q_OBJECT

public:
    enum ConnectionState { Connecting = 0, Connected = 1, Failed = 2 };
    Q_ENUM(ConnectionState)

    struct DetailRow {
        QLabel* caption = nullptr;
        QLabel* value = nullptr;
        QWidget* row = nullptr;
        CopyButton* copyButton = nullptr;
    };

    explicit ServerDetailsScreen(QWidget* parent = nullptr);
    ~ServerDetailsScreen() override;

    void setStatus(ServerDetailsScreen::ConnectionState state, const QString& text);
    // phase is a ClientConnectionManager::ConnectionPhase; it marks the connection as made.
    void setConnectionMethod(int phase);
    void setIssueReportSent(bool sent);
    void setServer(const Server& server);
    void setEmbedded(bool embedded);
    int embeddedHeight() const;
    QSize sizeHint() const override;
    void applyTheme();
    void setKillSwitchEnabled(bool enabled);

    void setConnectionDuration(const QString& text);
    void setLatency(int ms);
    void setLastActive(const QString& text);
    void setTransferTotals(quint64 rxBytes, quint64 txBytes);
    void setTransferRates(double rxBytesPerSecond, double txBytesPerSecond);
    void setStatsHistory(const std::vector<ConnectionStats::RateSample>& history);
    void setConnectionAddress(const QString& address);
    void setTunnelAddresses(const QString& tunnelIp, const QString& serverIp);

    ConnectionState connectionState() const { return state; }
    bool isEmbedded() const { return embedded; }
    const Server& currentServer() const { return server; }
    QString connectionMethodText() const { return connectionMethod; }

    // The page opened from the card takes up what only shown views are told: the state, its texts, the
    // method, the report's outcome, the latency and the duration. The rest reaches every view already.
    void takeUpConnectionOf(const ServerDetailsScreen& view);

    static QString formatBytes(quint64 bytes);
    static QString formatRate(double bytesPerSecond);

signals:
    void statusChanged(ServerDetailsScreen::ConnectionState state, QString text);
    void transferRatesChanged(double rxRate, double txRate);
    void latencyChanged(int latencyMs);
    void disconnectRequested();
    void retryConnectionRequested();
    void dismissConnectionRequested();
    void editDomainsRequested();
    void killSwitchToggled(bool enabled);
    void backRequested();
    void cancelConnectionRequested();
    void reportIssueRequested();
    // The card asks for the full page of its connection.
    void fullPageRequested();

private slots:
    void onDisconnectClicked();
    void onRetryClicked();
    void onDismissClicked();
    void onEditDomainsClicked();
    void onKillSwitchToggled(bool checked);
    void onBackClicked();
    void onCancelClicked();
    void onReportIssueClicked();

private:
    void setupUI();
    QWidget* buildHeader();
    QWidget* buildRateRow();
    QFrame* buildConnectionSection();
    QWidget* buildStatTiles();
    QWidget* buildActionButtons();
    QLabel* addStatTile(class QGridLayout* grid, int row, int column, const QString& caption, const QString& value);
    void updateHeader();
    void updateStatusColors();
    void updateReportControls();
    void updateDetailVisibility();
    static QString colorToCss(const QColor& color);
    void styleTitleLabel(QWidget* label, const QColor& color);
    void styleSectionCard(const QString& objectName);
    void styleLabels();

    void resetMetrics();
    QLabel* addDetailRow(const QString& caption);
    void buildDebugBanner();
    static QString debugBannerStyleSheet();
    void updateDebugLabel();

    QList<DetailRow> detailRows;
    QVBoxLayout* mainLayout = nullptr;
    QPushButton* backButton = nullptr;
    QPushButton* fullPageButton = nullptr;
    ElidedLabel* nameLabel = nullptr;
    QLabel* subtitleLabel = nullptr;
    QWidget* headerWidget = nullptr;
    QWidget* rateRow = nullptr;
    QLabel* downloadCaption = nullptr;
    QLabel* downloadValue = nullptr;
    QLabel* uploadCaption = nullptr;
    QLabel* uploadValue = nullptr;
    QFrame* connectionSection = nullptr;
    QLabel* statusLabel = nullptr;
    QPushButton* reportButton = nullptr;
    QLabel* reportSentLabel = nullptr;
    QWidget* statTiles = nullptr;
    QLabel* durationValue = nullptr;
    QLabel* latencyValue = nullptr;
    QLabel* receivedValue = nullptr;
    QLabel* sentValue = nullptr;
    ThroughputSparkline* throughputSparkline = nullptr;
    LatencySparkline* latencySparkline = nullptr;
    class QFormLayout* formLayout = nullptr;
    QLabel* lastActiveCaption = nullptr;
    QLabel* lastActiveValue = nullptr;
    QLabel* connectionAddressValue = nullptr;
    QLabel* tunnelIpValue = nullptr;
    QLabel* serverIpValue = nullptr;
    QPushButton* disconnectButton = nullptr;
    QPushButton* retryButton = nullptr;
    QPushButton* dismissButton = nullptr;
    QPushButton* cancelButton = nullptr;
    QWidget* debugBanner = nullptr;

    bool embedded = false;
    Server server;
    QString durationText = QStringLiteral("00:00:00");
    int latencyMs = 0;
    QString lastActiveText;
    quint64 rxTotal = 0;
    quint64 txTotal = 0;
    bool killSwitchEnabled = false;
    ConnectionState state = Connecting;
    bool issueReportSent = false;
    bool relayConnection = false;
    QString connectionMethod;
};
