#pragma once

#include <QDateTime>
#include <QMetaMethod>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Connection/ConnectionStats.h"
#include "WireGuard/ConfigTypes.h"

class IHealthAnalytics;
class IRuntimeStatsSource;
class QTimer;

// The server's statistics engine: once per update interval it rebuilds the list of client devices from the
// account's peer list and the active tunnel's peer counters, computes each device's rates against the same
// connection's previous sample, keeps a five-minute history and applies the helper's health-check data; every
// 5000 ms it classifies connected devices as healthy, suspicious or failed. Lives on the GUI thread; the helper is
// asked off it (IRuntimeStatsSource::readTunnelAsync).
//
// A connection is a device id together with the public key it uses: when a device comes back with another
// key, its rates, history and health start afresh instead of being measured against the old tunnel peer.
class RuntimeStatsManager : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;

    static constexpr int kConnectionCheckIntervalMs = 5000;
    static constexpr int kMaxHistorySamples = 300;
    static constexpr qint64 kHistorySeconds = 300;
    static constexpr qint64 kHandshakeConnectedSeconds = 120;
    static constexpr int kUnreadReadingsKept = 3;
    static constexpr double kMaxPlausibleRate = 10737418240.0;

    // source may be null (nothing is measured then); clock defaults to the current local time.
    explicit RuntimeStatsManager(IRuntimeStatsSource* source, QObject* parent = nullptr, Clock clock = {});
    ~RuntimeStatsManager() override;

    static constexpr int kMaxFailedChecks = 3;

    void setHealthCheckTimeout(int seconds) { healthCheckTimeoutSeconds = seconds; }
    // Where health changes are reported; null (the default) reports nothing.
    void setHealthAnalytics(IHealthAnalytics* sink) { healthAnalytics = sink; }
    void setUpdateInterval(int ms);
    void startPeriodicUpdates();
    void stopPeriodicUpdates();
    bool isRunning() const;
    // Whether anything receives one of its signals: the window logs how its statistics are wired.
    bool isListenedTo(const QMetaMethod& signal) const { return isSignalConnected(signal); }

    ServerStats getServerStats() const { return currentStats; }
    ConnectionStats getClientStats(const QString& deviceId) const;
    std::vector<ConnectionStats::RateSample> getDeviceHistory(const QString& deviceId) const;

    static QString formatRate(double bytesPerSecond);
    static QString formatBytes(quint64 bytes);
    QString formatDuration(const QDateTime& since) const;
    static QString healthStateName(int state);
    static ConnectionStats::ConnectionType connectionTypeForEndpoint(const QString& endpoint);
    // opened: the path this server opened itself for the device (through the relay or by answering its NAT-traversal
    // rendezvous), if any; the device counts as reached so for as long as its peer stays at that path's endpoint.
    static ConnectionStats::ConnectionType connectionTypeOf(const QString& endpoint,
                                                            const std::optional<ConfigTypes::OpenedPath>& opened);
    static bool isPrivateAddress(const QString& host);

    void applyHealthCheckData(const std::string& json);

signals:
    void statsUpdated(ServerStats stats);
    void connectionStateChanged(QString deviceId, bool isConnected);
    void clientStatsUpdated(QString deviceId, ConnectionStats stats);

public slots:
    void onHealthCheckReceived(QString deviceId);
    // One update cycle and one classification; the timers call them, tests drive them on a fake clock.
    void updateStats();
    void checkConnectionStates();

private:
    void applyUpdate(const QDateTime& current, const std::optional<ConfigTypes::TunnelConfig>& runtime,
                     const std::string& healthCheckData);
    void rebuildDeviceStats(const std::optional<ConfigTypes::TunnelConfig>& runtime);
    void calculateRates();
    void appendHistorySamples();
    void pruneHistory();
    void setConnected(ConnectionStats& device, bool connected);
    void countConnectedDevices();
    void reportHealthChange(const ConnectionStats& device, ConnectionStats::HealthState old,
                            ConnectionStats::HealthState state, qint64 age);

    IRuntimeStatsSource* source;
    IHealthAnalytics* healthAnalytics = nullptr;
    Clock now;
    QTimer* updateTimer;
    QTimer* connectionCheckTimer;
    int healthCheckTimeoutSeconds = 30;
    int updateIntervalMs = 1000;
    ServerStats currentStats;
    ServerStats previousStats;
    QDateTime lastUpdateTime;
    QDateTime previousUpdateTime;
    // An update waits for the helper's answers; ticks meanwhile are skipped rather than queued.
    bool readingInFlight = false;
    int unreadInARow = 0;
};
