/*
 * Follows each connection from attempt to completion and keeps running quality figures beside it.
 * startConnectionAttempt creates the ID that completeConnectionAttempt needs to find the attempt's
 * record, report it and drop it. Quality records live in a separate map under a connection ID, are
 * created on first use and outlast the attempt until cleanupOldConnections removes them. The
 * completion event joins the attempt, any quality record and the cached STUN results, which are
 * kept in the settings with an expiry time.
 */
#include <QSettings>
#include <QUuid>
#include <algorithm>

#include "Analytics/QuillmereAnalyticsManager.h"
#include "Signalling/LinkClock.h"
#include "Utils/Logger.h"

namespace Quillmere::Analytics {

namespace {

const QString kCachedExternalIpKey = QStringLiteral("analytics/cachedExternalIp");
const QString kCachedNatTypeKey = QStringLiteral("analytics/cachedNatType");
// One time stamp covers both cached values above; without a valid one neither is returned.
const QString kLastStunUpdateKey = QStringLiteral("analytics/lastStunUpdate");

// An invalid time is older than any other.
bool olderThan(const QDateTime& first, const QDateTime& second) {
    // Two invalid times compare as equal, because this then returns false in either order. The
    // sort in cleanupOldConnections needs that consistency.
    if (!first.isValid()) return second.isValid();
    return second.isValid() && first < second;
}

}  // namespace

// Times in this file are read through the clock member, so durations, record ages and cache expiry
// all follow the same source.
QDateTime QuillmereAnalyticsManager::now() const { return QDateTime::fromMSecsSinceEpoch(clock.nowMs()); }

// Opens a record under a fresh random ID and returns that ID. The caller must keep it, as it is
// the only way to complete this attempt.
QString QuillmereAnalyticsManager::startConnectionAttempt(const QString& serverId, const QString& clientId) {
    ConnectionMetrics metrics;
    metrics.connectionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    metrics.serverId = serverId;
    metrics.clientId = clientId;
    metrics.startTime = now();
    metrics.debugSkipLocalNetwork = debugSkipLocalNetwork;
    metrics.debugSkipPublicIP = debugSkipPublicIP;
    metrics.debugSkipNATTraversal = debugSkipNATTraversal;
    metrics.debugSkipProxyFallback = debugSkipProxyFallback;
    // The map receives a copy, so later changes to the local variable would not reach the stored
    // record.
    connectionMetrics.insert(metrics.connectionId, metrics);
    Logger::info(QStringLiteral("QuillmereAnalyticsManager: Started connection attempt %1 (server: %2)")
                     .arg(metrics.connectionId, serverId),
                 QString(), 0);
    trackEvent(QStringLiteral("connection_attempt_started"),
               {{"connectionId", metrics.connectionId}, {"serverId", serverId}, {"clientId", clientId}});
    return metrics.connectionId;
}

// Closes an attempt once. The record is erased at the end, so a second call with the same ID takes
// the unknown-ID path, which logs a warning and sends no event.
void QuillmereAnalyticsManager::completeConnectionAttempt(const QString& connectionId, bool successful,
                                                          ConnectionPhase finalPhase, const QString& failureReason) {
    const auto found = connectionMetrics.find(connectionId);
    if (found == connectionMetrics.end()) {
        Logger::warning(
            QStringLiteral("QuillmereAnalyticsManager: Unknown connection ID for completion: %1").arg(connectionId),
            QString(), 0);
        return;
    }
    // A reference into the map, so the writes below change the stored record. It must not be used
    // after the erase at the end.
    ConnectionMetrics& metrics = found.value();
    metrics.endTime = now();
    metrics.connectionSuccessful = successful;
    // Set on failure too, where it holds the phase the attempt ended in, so read it together with
    // connectionSuccessful.
    metrics.successfulPhase = finalPhase;
    metrics.failureReason = failureReason;
    metrics.totalConnectionTimeMs = static_cast<qint32>(metrics.startTime.msecsTo(metrics.endTime));
    Logger::info(QStringLiteral("QuillmereAnalyticsManager: Connection %1 %2 after %3ms via %4")
                     .arg(connectionId, successful ? QStringLiteral("succeeded") : QStringLiteral("failed"))
                     .arg(metrics.totalConnectionTimeMs)
                     .arg(connectionPhaseToString(finalPhase)),
                 QString(), 0);
    // The address is the part of the endpoint before its first colon: "host:51820" gives "host".
    // An empty endpoint gives an empty string, and both keys are still sent.
    QJsonObject properties{{"connectionId", connectionId},
                           {"successful", successful},
                           {"finalPhase", connectionPhaseToString(finalPhase)},
                           {"totalTimeMs", metrics.totalConnectionTimeMs},
                           {"failureReason", failureReason},
                           {"client_device_id", metrics.clientId},
                           {"serverDeviceId", metrics.serverId},
                           {"debugSkipLocalNetwork", debugSkipLocalNetwork},
                           {"debugSkipPublicIP", debugSkipPublicIP},
                           {"debugSkipNATTraversal", debugSkipNATTraversal},
                           {"debugSkipProxyFallback", debugSkipProxyFallback},
                           {"serverExternalIp", metrics.serverEndpoint.section(QLatin1Char(':'), 0, 0)},
                           {"successfulEndpoint", metrics.serverEndpoint}};
    // Empty means never cached or expired. The key is then left out, so an outdated address is not
    // reported as current.
    const QString externalIp = cachedExternalIp();
    if (!externalIp.isEmpty()) properties.insert("clientExternalIp", externalIp);
    const QString natType = cachedNatType();
    if (!natType.isEmpty()) properties.insert("clientNatType", natType);
    // The check comes first because indexing a missing key would create an empty record, and the
    // event would then report zeros as if they had been measured.
    if (connectionQuality.contains(connectionId)) {
        const ConnectionQualityMetrics& quality = connectionQuality[connectionId];
        properties.insert("disconnectionCount", quality.disconnectionCount);
        properties.insert("reconnectionCount", quality.reconnectionCount);
        properties.insert("finalRxBytes", quality.rxBytes);
        properties.insert("finalTxBytes", quality.txBytes);
        properties.insert("finalLatencyMs", quality.latencyMs);
    }
    trackEvent(QStringLiteral("connection_completed"), properties);
    Logger::debug(QStringLiteral("QuillmereAnalyticsManager: Saving connection data for %1").arg(connectionId),
                  QString(), 0);
    // Comes last because the properties above are read from this record. The quality record is
    // left in place and goes later, by age or by number.
    connectionMetrics.erase(found);
}

// Indexing creates a default record for an unknown ID, so the callers need no separate setup step.
// The result refers to the stored record, so use it before the map is changed again.
ConnectionQualityMetrics& QuillmereAnalyticsManager::qualityRecord(const QString& connectionId) {
    return connectionQuality[connectionId];
}

// Throughput compares a connection's totals only with its own previous sample.
void QuillmereAnalyticsManager::updateConnectionQuality(const QString& connectionId, qint64 rxBytes, qint64 txBytes,
                                                        qint32 latencyMs, const QDateTime& lastHandshake) {
    ConnectionQualityMetrics& quality = qualityRecord(connectionId);
    // The previous sample is copied out first, since the assignments below overwrite it in the
    // same record.
    const QDateTime previousTime = quality.measurementTime;
    const qint64 previousTotal = quality.totalBytesTransferred;
    quality.connectionId = connectionId;
    quality.measurementTime = now();
    quality.rxBytes = rxBytes;
    quality.txBytes = txBytes;
    quality.latencyMs = latencyMs;
    quality.lastHandshake = lastHandshake;
    quality.totalBytesTransferred = rxBytes + txBytes;
    // The first sample only sets a baseline. This also covers a record created by
    // recordDisconnection or recordReconnection, which has no measurement time yet.
    if (!previousTime.isValid()) return;
    const qint64 elapsedMs = previousTime.msecsTo(quality.measurementTime);
    const qint64 delta = quality.totalBytesTransferred - previousTotal;
    // With no time elapsed there is nothing to divide by, and a total that fell, as after a
    // counter restart, would give a negative rate. The earlier throughput is kept in these cases
    // and also when no bytes moved.
    if (elapsedMs <= 0 || delta <= 0) return;
    // Bytes times 8 gives bits, and bits per millisecond divided by 1000 gives megabits per
    // second. For 1,250,000 bytes in 1000 ms that is 10,000,000 / 1,000,000 = 10. The figure
    // covers only the latest interval, not the whole connection.
    quality.averageThroughputMbps = delta * 8.0 / (elapsedMs * 1000.0);
    quality.peakThroughputMbps = std::max(quality.peakThroughputMbps, quality.averageThroughputMbps);
}

// Writes a debug line when analytics is enabled and the user has consented. It sends no event and
// changes no quality record.
void QuillmereAnalyticsManager::recordConnectionQuality(const QString& tunnelId, const ConnectionQualityMetrics&) {
    if (!enabled || !userConsent) return;
    Logger::debug(QStringLiteral("QuillmereAnalyticsManager: Recorded connection quality for tunnel %1 (local only)")
                      .arg(tunnelId),
                  QString(), 0);
}

// Works before any quality sample has arrived. A record created here has no measurement time until
// updateConnectionQuality runs, and cleanupOldConnections counts such a record as stale.
void QuillmereAnalyticsManager::recordDisconnection(const QString& connectionId) {
    ConnectionQualityMetrics& quality = qualityRecord(connectionId);
    ++quality.disconnectionCount;
    quality.disconnectionEvents.append(now());
    Logger::info(QStringLiteral("QuillmereAnalyticsManager: Recorded disconnection for %1 (count: %2)")
                     .arg(connectionId)
                     .arg(quality.disconnectionCount),
                 QString(), 0);
}

// Counts separately from disconnections, and neither method checks that the two alternate. The
// completion event reports both counts.
void QuillmereAnalyticsManager::recordReconnection(const QString& connectionId) {
    ConnectionQualityMetrics& quality = qualityRecord(connectionId);
    ++quality.reconnectionCount;
    quality.reconnectionEvents.append(now());
    Logger::info(QStringLiteral("QuillmereAnalyticsManager: Recorded reconnection for %1 (count: %2)")
                     .arg(connectionId)
                     .arg(quality.reconnectionCount),
                 QString(), 0);
}

// Replaces all four flags together, so the caller must pass the full set and not just the one that
// changed. Attempts started afterwards copy the new values into their records.
void QuillmereAnalyticsManager::trackDebugSettingsUpdated(bool skipLocalNetwork, bool skipPublicIP,
                                                          bool skipNATTraversal, bool skipProxyFallback) {
    debugSkipLocalNetwork = skipLocalNetwork;
    debugSkipPublicIP = skipPublicIP;
    debugSkipNATTraversal = skipNATTraversal;
    debugSkipProxyFallback = skipProxyFallback;
    Logger::info(QStringLiteral("QuillmereAnalyticsManager: Debug settings updated (skip: local=%1, publicIP=%2, "
                                "NAT=%3, proxy=%4)")
                     .arg(int(skipLocalNetwork))
                     .arg(int(skipPublicIP))
                     .arg(int(skipNATTraversal))
                     .arg(int(skipProxyFallback)),
                 QString(), 0);
    trackEvent(QStringLiteral("debug_settings_updated"), {{"skipLocalNetwork", skipLocalNetwork},
                                                          {"skipPublicIP", skipPublicIP},
                                                          {"skipNATTraversal", skipNATTraversal},
                                                          {"skipProxyFallback", skipProxyFallback}});
}

// Stale records go first; past the size limit the oldest go, however many that takes.
void QuillmereAnalyticsManager::cleanupOldConnections() {
    // Only records strictly older than this go; one measured exactly at the cutoff stays.
    const QDateTime cutoff = now().addSecs(-kQualityMaxAgeSeconds);
    // The loop header has no step because erase already returns the next entry; advancing again
    // would skip one.
    for (auto it = connectionQuality.begin(); it != connectionQuality.end();) {
        if (olderThan(it->measurementTime, cutoff)) {
            Logger::debug(
                QStringLiteral("QuillmereAnalyticsManager: Cleaning up old connection quality data: %1").arg(it.key()),
                QString(), 0);
            it = connectionQuality.erase(it);
        } else {
            ++it;
        }
    }
    // Signed arithmetic, so a map below its limit gives a negative number and the method returns.
    // With three records over the limit, the first three keys after sorting are removed.
    const qsizetype excess = connectionQuality.size() - kQualityRecordLimit;
    if (excess <= 0) return;
    // Sorting a copy of the keys leaves the map untouched until the removals. Every key comes from
    // the map itself, so the indexing in the comparison can't add records.
    QStringList keys = connectionQuality.keys();
    std::stable_sort(keys.begin(), keys.end(), [this](const QString& first, const QString& second) {
        return olderThan(connectionQuality[first].measurementTime, connectionQuality[second].measurementTime);
    });
    for (qsizetype i = 0; i < excess; ++i) connectionQuality.remove(keys[i]);
    Logger::info(
        QStringLiteral("QuillmereAnalyticsManager: Cleaned up %1 old quality metrics entries to enforce size limit")
            .arg(excess),
        QString(), 0);
}

// Each call restarts the lifetime of both values, so pass the address and the NAT type from the
// same STUN result.
void QuillmereAnalyticsManager::cacheStunData(const QString& externalIp, const QString& natType) {
    QSettings settings;
    settings.setValue(kCachedExternalIpKey, externalIp);
    settings.setValue(kCachedNatTypeKey, natType);
    settings.setValue(kLastStunUpdateKey, now());
    Logger::info(QStringLiteral("QuillmereAnalyticsManager: Cached STUN data for analytics - IP: %1, NAT: %2")
                     .arg(externalIp, natType),
                 QString(), 0);
}

// Both cached values are read through here, so they share one expiry rule. The result is empty
// when nothing usable is stored.
QString QuillmereAnalyticsManager::cachedStunValue(const QString& key) const {
    const QSettings settings;
    const QDateTime updated = settings.value(kLastStunUpdateKey).toDateTime();
    // A value whose age equals the limit is already expired. A stamp that lies ahead of the clock
    // gives a negative age and still counts as fresh.
    if (!updated.isValid() || updated.secsTo(now()) >= kStunCacheSeconds) return {};
    return settings.value(key).toString();
}

QString QuillmereAnalyticsManager::cachedExternalIp() const { return cachedStunValue(kCachedExternalIpKey); }

QString QuillmereAnalyticsManager::cachedNatType() const { return cachedStunValue(kCachedNatTypeKey); }

}  // namespace Quillmere::Analytics
