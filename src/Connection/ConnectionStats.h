#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <deque>
#include <vector>

// One client device of the server as the statistics engine last measured it.
struct ConnectionStats {
    enum HealthState { Healthy = 0, Suspicious = 1, Failed = 2 };
    // NatTraversal: the server answered the client's rendezvous and its peer still stands at the endpoint it
    // was pointed at then.
    enum ConnectionType { Unknown = 0, LocalNetwork = 1, Internet = 2, Relay = 3, NatTraversal = 4 };

    // The cumulative byte counters at one time; consumers derive rates from consecutive samples.
    struct RateSample {
        QDateTime time;
        quint64 rxBytes = 0;
        quint64 txBytes = 0;
    };

    QString deviceId;
    QString name;
    QString publicKey;
    quint64 rxBytes = 0;
    quint64 txBytes = 0;
    QDateTime lastHandshake;
    QString peerEndpoint;
    QString endpoint;
    // The client's address inside the tunnel (its /32 in the running configuration); health checks come from it.
    QString tunnelAddress;
    ConnectionType connectionType = Unknown;
    bool isConnected = false;
    QDateTime lastHealthCheck;
    HealthState healthState = Healthy;
    HealthState previousHealthState = Healthy;
    int consecutiveFailedChecks = 0;
    QDateTime lastStateChange;
    QString connectionId;
    double rxRate = 0.0;
    double txRate = 0.0;
    std::deque<RateSample> history;
};

// The server's aggregate over its client devices, in peer-list order.
struct ServerStats {
    int connectedDevices = 0;
    quint64 totalRxBytes = 0;
    quint64 totalTxBytes = 0;
    double rxRate = 0.0;
    double txRate = 0.0;
    std::vector<ConnectionStats> devices;
};

Q_DECLARE_METATYPE(ConnectionStats)
Q_DECLARE_METATYPE(ServerStats)
