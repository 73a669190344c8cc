/*
 * Checks how connection records are written to JSON and read back. Two tests send a filled record
 * through toJson and fromJson and compare the result with the original, looking at a few members
 * of the JSON itself on the way. The last feeds fromJson hand-made objects and pins down what each
 * bad member turns into, since a bad member does not make the reading fail.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include "Analytics/ConnectionRecords.h"

using namespace Quillmere::Analytics;

namespace {

// The text has no zone, so Qt reads it as local time and writes it back without a suffix.
const QDateTime kStart = QDateTime::fromString("2026-03-01T10:00:00", Qt::ISODate);

// Uses mostly non-default values, so that a member lost on the way through JSON makes the
// comparison fail.
ConnectionMetrics filledAttempt() {
    ConnectionMetrics metrics;
    metrics.connectionId = "c-1";
    metrics.serverId = "s-1";
    metrics.clientId = "u-1";
    metrics.startTime = kStart;
    metrics.endTime = kStart.addSecs(2);
    metrics.successfulPhase = ConnectionPhase::NATTraversal;
    metrics.connectionSuccessful = true;
    metrics.failureReason = "none";
    // The two phases follow each other: a failed second and a successful one, 1000 ms each, which
    // add up to the 2000 ms total and the end time two seconds after the start.
    metrics.phaseMetrics.insert(ConnectionPhase::DirectIP, PhaseMetrics{kStart, kStart.addSecs(1), 1000, false,
                                                                        "timeout", "203.0.113.5:51820", 0});
    metrics.phaseMetrics.insert(
        ConnectionPhase::NATTraversal,
        PhaseMetrics{kStart.addSecs(1), kStart.addSecs(2), 1000, true, {}, "203.0.113.5:40000", 92});
    metrics.natType = "full cone";
    metrics.clientExternalIP = "198.51.100.7";
    metrics.clientExternalPort = 51820;
    metrics.serverEndpoint = "203.0.113.5:40000";
    metrics.totalConnectionTimeMs = 2000;
    metrics.rxBytesAtValidation = 92;
    metrics.latencyMs = 14;
    metrics.usedDirectIP = metrics.usedNATTraversal = true;
    metrics.debugSkipLocalNetwork = metrics.debugSkipProxyFallback = true;
    metrics.natTraversalData = StunMetrics{
        true, "stun.example.org:3478", 40, "full cone", "198.51.100.7", 51820, 51820, true, 120, true, 5000, true,
        true};
    return metrics;
}

TEST(ConnectionRecordsTest, AttemptRecordSurvivesItsJsonForm) {
    const ConnectionMetrics metrics = filledAttempt();
    const QJsonObject json = metrics.toJson();
    EXPECT_EQ(json["successfulPhase"], "NATTraversal");
    EXPECT_EQ(json["startTime"], "2026-03-01T10:00:00");
    // Phases are keyed by name, and QJsonObject returns its keys sorted, so the expected order
    // does not depend on insertion.
    EXPECT_EQ(json["phaseMetrics"].toObject().keys(), (QStringList{"DirectIP", "NATTraversal"}));
    EXPECT_EQ(json["natTraversalData"].toObject()["stunServer"], "stun.example.org:3478");
    EXPECT_EQ(ConnectionMetrics::fromJson(json), metrics);
    // A time never set is written as an empty string.
    EXPECT_EQ(ConnectionMetrics().toJson()["endTime"], "");
}

TEST(ConnectionRecordsTest, QualityRecordSurvivesItsJsonFormButNotItsMode) {
    ConnectionQualityMetrics quality;
    quality.connectionId = "c-1";
    quality.measurementTime = kStart;
    // Larger than 32 bits can hold (4,294,967,295 at most), so a narrowed counter would break the
    // equality below.
    quality.rxBytes = 6'000'000'000;
    quality.txBytes = 1'000;
    quality.latencyMs = 20;
    quality.lastHandshake = kStart.addSecs(-30);
    quality.disconnectionCount = 2;
    quality.disconnectionEvents = {kStart.addSecs(-100), kStart.addSecs(-50)};
    quality.reconnectionCount = 1;
    quality.reconnectionEvents = {kStart.addSecs(-40)};
    quality.totalBytesTransferred = 6'000'001'000;
    quality.averageThroughputMbps = 10.5;
    quality.peakThroughputMbps = 12.25;
    const QJsonObject json = quality.toJson();
    EXPECT_FALSE(json.contains("isServerMode"));
    EXPECT_EQ(json["disconnectionEvents"].toArray().size(), 2);
    EXPECT_EQ(ConnectionQualityMetrics::fromJson(json), quality);
    // Set only after the equality check, which needs the flag at its default: the JSON leaves it
    // out, so a true value comes back as false.
    quality.isServerMode = true;
    EXPECT_FALSE(ConnectionQualityMetrics::fromJson(quality.toJson()).isServerMode);
}

TEST(ConnectionRecordsTest, MalformedMembersReadAsDefaults) {
    // Each case holds one member and the check on the record read from it. A fraction, text or a
    // number above 2,147,483,647 gives latency 0, while -5 is a valid whole number and is kept.
    // Phase names must match in case; others read as LocalNetwork.
    const struct {
        const char* name;
        QJsonObject json;
        std::function<bool(const ConnectionMetrics&)> holds;
    } cases[] = {
        {"fraction", {{"latencyMs", 1.5}}, [](const auto& m) { return m.latencyMs == 0; }},
        {"beyond 32 bits", {{"latencyMs", 3e9}}, [](const auto& m) { return m.latencyMs == 0; }},
        {"numeric text", {{"latencyMs", "5"}}, [](const auto& m) { return m.latencyMs == 0; }},
        {"negative whole", {{"latencyMs", -5}}, [](const auto& m) { return m.latencyMs == -5; }},
        {"number for bool", {{"connectionSuccessful", 1}}, [](const auto& m) { return !m.connectionSuccessful; }},
        {"unknown phase",
         {{"successfulPhase", "Unknown"}},
         [](const auto& m) { return m.successfulPhase == ConnectionPhase::LocalNetwork; }},
        {"phase in other case",
         {{"successfulPhase", "directip"}},
         [](const auto& m) { return m.successfulPhase == ConnectionPhase::LocalNetwork; }},
        {"unreadable time", {{"startTime", "yesterday"}}, [](const auto& m) { return !m.startTime.isValid(); }},
        {"later phase name wins",
         {{"phaseMetrics",
           QJsonObject{{"LocalNetwork", QJsonObject{{"endpoint", "a"}}}, {"Unknown", QJsonObject{{"endpoint", "b"}}}}}},
         [](const auto& m) {
             // The unknown key also reads as LocalNetwork, so both entries land on one phase. Keys
             // are visited in sorted order, so "Unknown" comes second and its "b" replaces "a".
             return m.phaseMetrics.size() == 1 && m.phaseMetrics.value(ConnectionPhase::LocalNetwork).endpoint == "b";
         }},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.holds(ConnectionMetrics::fromJson(c.json))) << c.name;

    // Byte counts, unlike latencyMs above, are also accepted as text: "123" reads as 123.
    const ConnectionQualityMetrics quality =
        ConnectionQualityMetrics::fromJson({{"rxBytes", "123"}, {"disconnectionEvents", QJsonArray{"x"}}});
    EXPECT_EQ(quality.rxBytes, 123);
    // The unreadable event stays in the list as an invalid time, so the number of events is kept.
    // The assertion stops the test before first() is called on an empty list.
    ASSERT_EQ(quality.disconnectionEvents.size(), 1);
    EXPECT_FALSE(quality.disconnectionEvents.first().isValid());
}

}  // namespace
