/*
 * Holds the plain value records that describe connection attempts and connection quality. A
 * ConnectionMetrics stands for one attempt and contains a PhaseMetrics for each phase recorded and
 * one StunMetrics; a ConnectionQualityMetrics stands apart and is tied to a connection only by its
 * connectionId. The members have defaults, so a new record is valid but empty, and fromJson starts
 * from such a record. The structs own their data and check nothing, so keeping related fields
 * consistent is up to the code that fills them.
 */
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include "Analytics/AnalyticsTypes.h"

namespace Quillmere::Analytics {

// The outcome of one phase within an attempt; the phase itself isn't stored here but is the key in
// ConnectionMetrics::phaseMetrics.
struct PhaseMetrics {
    QDateTime phaseStartTime;
    QDateTime phaseEndTime;
    qint32 phaseDurationMs = 0;
    bool phaseSuccessful = false;
    QString phaseFailureReason;
    QString endpoint;
    qint32 rxBytesDetected = 0;

    QJsonObject toJson() const;
    static PhaseMetrics fromJson(const QJsonObject& json);
    bool operator==(const PhaseMetrics&) const = default;
};

// Details of the NAT traversal of one attempt. Zero in a port or a duration is also the default,
// so read it together with the success flags.
struct StunMetrics {
    bool stunRequestSuccessful = false;
    QString stunServer;
    qint32 stunResponseTimeMs = 0;
    QString detectedNATType;
    QString externalIP;
    qint32 externalPort = 0;
    qint32 localPort = 0;
    bool webSocketCoordinationSuccessful = false;
    qint32 coordinationTimeMs = 0;
    bool udpKeepAliveStarted = false;
    qint32 keepAliveDurationMs = 0;
    bool natTraversalSuccessful = false;
    bool endpointUpdateSuccessful = false;

    QJsonObject toJson() const;
    static StunMetrics fromJson(const QJsonObject& json);
    bool operator==(const StunMetrics&) const = default;
};

// One connection attempt, from its start until it ends.
struct ConnectionMetrics {
    QString connectionId;
    QString serverId;
    QString clientId;
    QDateTime startTime;
    QDateTime endTime;
    // Starts as LocalNetwork because the enum has no "none" value; check connectionSuccessful
    // before using it.
    ConnectionPhase successfulPhase = ConnectionPhase::LocalNetwork;
    bool connectionSuccessful = false;
    QString failureReason;
    // Ordered by the enum's numbers, so iteration runs from LocalNetwork to ProxyFallback whatever
    // the order of insertion.
    QMap<ConnectionPhase, PhaseMetrics> phaseMetrics;
    QString natType;
    QString clientExternalIP;
    qint32 clientExternalPort = 0;
    QString serverEndpoint;
    qint32 totalConnectionTimeMs = 0;
    qint32 rxBytesAtValidation = 0;
    qint32 latencyMs = 0;
    bool usedLocalNetwork = false;
    bool usedDirectIP = false;
    bool usedNATTraversal = false;
    bool usedProxyFallback = false;
    bool debugSkipLocalNetwork = false;
    bool debugSkipPublicIP = false;
    bool debugSkipNATTraversal = false;
    bool debugSkipProxyFallback = false;
    StunMetrics natTraversalData;

    QJsonObject toJson() const;
    static ConnectionMetrics fromJson(const QJsonObject& json);
    bool operator==(const ConnectionMetrics&) const = default;
};

// The local quality record of one connection; never sent as it stands.
struct ConnectionQualityMetrics {
    QString connectionId;
    QDateTime measurementTime;
    // 64 bits wide, since a byte count can pass the 2147483647 that a qint32 holds.
    qint64 rxBytes = 0;
    qint64 txBytes = 0;
    qint32 latencyMs = 0;
    QDateTime lastHandshake;
    qint32 disconnectionCount = 0;
    QList<QDateTime> disconnectionEvents;
    qint32 reconnectionCount = 0;
    QList<QDateTime> reconnectionEvents;
    qint64 totalBytesTransferred = 0;
    double averageThroughputMbps = 0.0;
    double peakThroughputMbps = 0.0;
    bool isServerMode = false;

    QJsonObject toJson() const;
    static ConnectionQualityMetrics fromJson(const QJsonObject& json);
    bool operator==(const ConnectionQualityMetrics&) const = default;
};

}  // namespace Quillmere::Analytics
