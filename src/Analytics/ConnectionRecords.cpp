/*
 * Converts the connection records to JSON objects and back. Each toJson builds the object from one
 * list of key and value pairs, and the matching fromJson fills a default record key by key through
 * the small readers at the top. Those readers never fail: a missing or mistyped key gives an empty
 * text, an invalid time, false or zero, so a partial object still yields a usable record. The keys
 * are repeated as literals on both sides, so a renamed key must change in both or the value
 * silently reads as its default. Nested records go through their own toJson and fromJson.
 */
#include "Analytics/ConnectionRecords.h"

#include <QJsonArray>
#include <cmath>
#include <limits>

namespace Quillmere::Analytics {

namespace {

// A time that was never set is written as an empty text, which readTime turns back into an invalid
// time. The ISO form used here has whole seconds: 12:00:05.730 is written as 12:00:05.
QString timeText(const QDateTime& time) { return time.isValid() ? time.toString(Qt::ISODate) : QString(); }

// A missing key, a value that is no text and a text that doesn't parse all come back as an invalid
// QDateTime, so callers test isValid instead of handling an error.
QDateTime readTime(const QJsonObject& json, const char* key) {
    return QDateTime::fromString(json.value(key).toString(), Qt::ISODate);
}

QString readText(const QJsonObject& json, const char* key) { return json.value(key).toString(); }

// Only a JSON true counts; the number 1 or the text "true" gives false.
bool readBool(const QJsonObject& json, const char* key) { return json.value(key).toBool(false); }

// A whole number in 32 bits, else 0.
qint32 readInt(const QJsonObject& json, const char* key) {
    const QJsonValue value = json.value(key);
    // Qt reports whole numbers as doubles here too, so this rejects only texts, booleans, null and
    // missing keys: the text "12" gives 0.
    if (!value.isDouble()) return 0;
    const double number = value.toDouble();
    // The range is checked before the cast, since casting a double that doesn't fit the target
    // type is undefined. 12.5 fails the floor test and 2147483648 is one above the largest value,
    // so both give 0, while 2147483647 passes.
    if (std::floor(number) != number || number < std::numeric_limits<qint32>::min() ||
        number > std::numeric_limits<qint32>::max())
        return 0;
    return static_cast<qint32>(number);
}

qint64 readInt64(const QJsonObject& json, const char* key) { return json.value(key).toVariant().toLongLong(); }

double readDouble(const QJsonObject& json, const char* key) { return json.value(key).toDouble(0.0); }

// An invalid time becomes an empty text instead of being skipped, so the array keeps the length
// and order of the list.
QJsonArray timesToJson(const QList<QDateTime>& times) {
    QJsonArray array;
    for (const QDateTime& time : times) array.append(timeText(time));
    return array;
}

// Mirrors timesToJson: an entry that doesn't parse is added as an invalid time, so three entries
// in the array always give three in the list. A key that is missing or holds no array gives an
// empty list.
QList<QDateTime> readTimes(const QJsonObject& json, const char* key) {
    QList<QDateTime> times;
    for (const QJsonValue& value : json.value(key).toArray())
        times.append(QDateTime::fromString(value.toString(), Qt::ISODate));
    return times;
}

}  // namespace

QJsonObject PhaseMetrics::toJson() const {
    return {{"phaseStartTime", timeText(phaseStartTime)}, {"phaseEndTime", timeText(phaseEndTime)},
            {"phaseDurationMs", phaseDurationMs},         {"phaseSuccessful", phaseSuccessful},
            {"phaseFailureReason", phaseFailureReason},   {"endpoint", endpoint},
            {"rxBytesDetected", rxBytesDetected}};
}

// Reads the keys written by PhaseMetrics::toJson. The duration is taken as stored, not worked out
// again from the two times, so the three values can disagree if the input does.
PhaseMetrics PhaseMetrics::fromJson(const QJsonObject& json) {
    PhaseMetrics phase;
    phase.phaseStartTime = readTime(json, "phaseStartTime");
    phase.phaseEndTime = readTime(json, "phaseEndTime");
    phase.phaseDurationMs = readInt(json, "phaseDurationMs");
    phase.phaseSuccessful = readBool(json, "phaseSuccessful");
    phase.phaseFailureReason = readText(json, "phaseFailureReason");
    phase.endpoint = readText(json, "endpoint");
    phase.rxBytesDetected = readInt(json, "rxBytesDetected");
    return phase;
}

// Nested by ConnectionMetrics::toJson under "natTraversalData". All values are written, even for a
// connection that made no NAT traversal, and then carry their defaults.
QJsonObject StunMetrics::toJson() const {
    return {{"stunRequestSuccessful", stunRequestSuccessful},
            {"stunServer", stunServer},
            {"stunResponseTimeMs", stunResponseTimeMs},
            {"detectedNATType", detectedNATType},
            {"externalIP", externalIP},
            {"externalPort", externalPort},
            {"localPort", localPort},
            {"webSocketCoordinationSuccessful", webSocketCoordinationSuccessful},
            {"coordinationTimeMs", coordinationTimeMs},
            {"udpKeepAliveStarted", udpKeepAliveStarted},
            {"keepAliveDurationMs", keepAliveDurationMs},
            {"natTraversalSuccessful", natTraversalSuccessful},
            {"endpointUpdateSuccessful", endpointUpdateSuccessful}};
}

// An empty object gives a record equal to a default one; ConnectionMetrics::fromJson relies on
// this when "natTraversalData" is missing.
StunMetrics StunMetrics::fromJson(const QJsonObject& json) {
    StunMetrics stun;
    stun.stunRequestSuccessful = readBool(json, "stunRequestSuccessful");
    stun.stunServer = readText(json, "stunServer");
    stun.stunResponseTimeMs = readInt(json, "stunResponseTimeMs");
    stun.detectedNATType = readText(json, "detectedNATType");
    stun.externalIP = readText(json, "externalIP");
    stun.externalPort = readInt(json, "externalPort");
    stun.localPort = readInt(json, "localPort");
    stun.webSocketCoordinationSuccessful = readBool(json, "webSocketCoordinationSuccessful");
    stun.coordinationTimeMs = readInt(json, "coordinationTimeMs");
    stun.udpKeepAliveStarted = readBool(json, "udpKeepAliveStarted");
    stun.keepAliveDurationMs = readInt(json, "keepAliveDurationMs");
    stun.natTraversalSuccessful = readBool(json, "natTraversalSuccessful");
    stun.endpointUpdateSuccessful = readBool(json, "endpointUpdateSuccessful");
    return stun;
}

QJsonObject ConnectionMetrics::toJson() const {
    // JSON keys must be text, so the phase names stand in for the enum values. A phase without an
    // entry in the map gets no key at all, which keeps "not recorded" apart from "recorded and
    // failed".
    QJsonObject phases;
    for (auto it = phaseMetrics.begin(); it != phaseMetrics.end(); ++it)
        phases.insert(connectionPhaseToString(it.key()), it.value().toJson());
    return {{"connectionId", connectionId},
            {"serverId", serverId},
            {"clientId", clientId},
            {"startTime", timeText(startTime)},
            {"endTime", timeText(endTime)},
            {"successfulPhase", connectionPhaseToString(successfulPhase)},
            {"connectionSuccessful", connectionSuccessful},
            {"failureReason", failureReason},
            {"phaseMetrics", phases},
            {"natType", natType},
            {"clientExternalIP", clientExternalIP},
            {"clientExternalPort", clientExternalPort},
            {"serverEndpoint", serverEndpoint},
            {"totalConnectionTimeMs", totalConnectionTimeMs},
            {"rxBytesAtValidation", rxBytesAtValidation},
            {"latencyMs", latencyMs},
            {"usedLocalNetwork", usedLocalNetwork},
            {"usedDirectIP", usedDirectIP},
            {"usedNATTraversal", usedNATTraversal},
            {"usedProxyFallback", usedProxyFallback},
            {"debugSkipLocalNetwork", debugSkipLocalNetwork},
            {"debugSkipPublicIP", debugSkipPublicIP},
            {"debugSkipNATTraversal", debugSkipNATTraversal},
            {"debugSkipProxyFallback", debugSkipProxyFallback},
            {"natTraversalData", natTraversalData.toJson()}};
}

// Rebuilds the attempt from the object written by toJson, with the phase names going back through
// connectionPhaseFromString.
ConnectionMetrics ConnectionMetrics::fromJson(const QJsonObject& json) {
    ConnectionMetrics metrics;
    metrics.connectionId = readText(json, "connectionId");
    metrics.serverId = readText(json, "serverId");
    metrics.clientId = readText(json, "clientId");
    metrics.startTime = readTime(json, "startTime");
    metrics.endTime = readTime(json, "endTime");
    // A missing or unrecognised name gives LocalNetwork, which is also the default, so the phase
    // says something only when connectionSuccessful is true.
    metrics.successfulPhase = connectionPhaseFromString(readText(json, "successfulPhase"));
    metrics.connectionSuccessful = readBool(json, "connectionSuccessful");
    metrics.failureReason = readText(json, "failureReason");
    const QJsonObject phases = json.value("phaseMetrics").toObject();
    // A key that is no known phase name is filed under LocalNetwork, and insert replaces an entry
    // already there, so the map holds at most one entry for each phase.
    for (auto it = phases.begin(); it != phases.end(); ++it)
        metrics.phaseMetrics.insert(connectionPhaseFromString(it.key()), PhaseMetrics::fromJson(it.value().toObject()));
    metrics.natType = readText(json, "natType");
    metrics.clientExternalIP = readText(json, "clientExternalIP");
    metrics.clientExternalPort = readInt(json, "clientExternalPort");
    metrics.serverEndpoint = readText(json, "serverEndpoint");
    metrics.totalConnectionTimeMs = readInt(json, "totalConnectionTimeMs");
    metrics.rxBytesAtValidation = readInt(json, "rxBytesAtValidation");
    metrics.latencyMs = readInt(json, "latencyMs");
    metrics.usedLocalNetwork = readBool(json, "usedLocalNetwork");
    metrics.usedDirectIP = readBool(json, "usedDirectIP");
    metrics.usedNATTraversal = readBool(json, "usedNATTraversal");
    metrics.usedProxyFallback = readBool(json, "usedProxyFallback");
    metrics.debugSkipLocalNetwork = readBool(json, "debugSkipLocalNetwork");
    metrics.debugSkipPublicIP = readBool(json, "debugSkipPublicIP");
    metrics.debugSkipNATTraversal = readBool(json, "debugSkipNATTraversal");
    metrics.debugSkipProxyFallback = readBool(json, "debugSkipProxyFallback");
    // A missing key gives an empty object here, and with it a StunMetrics of defaults.
    metrics.natTraversalData = StunMetrics::fromJson(json.value("natTraversalData").toObject());
    return metrics;
}

// The byte totals go in as 64-bit whole numbers and the throughputs as doubles, so fromJson reads
// them with readInt64 and readDouble; readInt would turn a total above 2147483647 into 0.
QJsonObject ConnectionQualityMetrics::toJson() const {
    return {{"connectionId", connectionId},
            {"measurementTime", timeText(measurementTime)},
            {"rxBytes", rxBytes},
            {"txBytes", txBytes},
            {"latencyMs", latencyMs},
            {"lastHandshake", timeText(lastHandshake)},
            {"disconnectionCount", disconnectionCount},
            {"disconnectionEvents", timesToJson(disconnectionEvents)},
            {"reconnectionCount", reconnectionCount},
            {"reconnectionEvents", timesToJson(reconnectionEvents)},
            {"totalBytesTransferred", totalBytesTransferred},
            {"averageThroughputMbps", averageThroughputMbps},
            {"peakThroughputMbps", peakThroughputMbps}};
}

// The counts and the event lists are read independently: a stored count of 3 with two listed times
// stays 3, and nothing here brings them into line.
ConnectionQualityMetrics ConnectionQualityMetrics::fromJson(const QJsonObject& json) {
    ConnectionQualityMetrics quality;
    quality.connectionId = readText(json, "connectionId");
    quality.measurementTime = readTime(json, "measurementTime");
    quality.rxBytes = readInt64(json, "rxBytes");
    quality.txBytes = readInt64(json, "txBytes");
    quality.latencyMs = readInt(json, "latencyMs");
    quality.lastHandshake = readTime(json, "lastHandshake");
    quality.disconnectionCount = readInt(json, "disconnectionCount");
    quality.disconnectionEvents = readTimes(json, "disconnectionEvents");
    quality.reconnectionCount = readInt(json, "reconnectionCount");
    quality.reconnectionEvents = readTimes(json, "reconnectionEvents");
    quality.totalBytesTransferred = readInt64(json, "totalBytesTransferred");
    quality.averageThroughputMbps = readDouble(json, "averageThroughputMbps");
    quality.peakThroughputMbps = readDouble(json, "peakThroughputMbps");
    return quality;
}

}  // namespace Quillmere::Analytics
