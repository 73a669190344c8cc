#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>
#include <functional>

#include "Connection/ClientConnectionManager.h"
#include "FakeConnectionHost.h"
#include "FakeSessionServices.h"
#include "Signalling/FakeLinkClock.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

const QString kFirst = "6f1c2a7e-0b3d-4c55-9a1e-2d4b6c8e0f11";
const QString kSecond = "0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr qint64 kMsPerSecond = 1000;

struct Loss {
    QString serverId;
    QString serverName;
    QString reason;
    ClientConnectionManager::LossCause cause;
};

class SessionMonitoringTest : public ::testing::Test {
protected:
    SessionMonitoringTest() {
        IsolatedAppEnvironment::ensureCoreApplication();
        host.configs.insert(kFirst);
        host.configs.insert(kSecond);
        makeManager();
    }

    // A manager that reads the host's settings as they are now.
    void makeManager() {
        manager = std::make_unique<ClientConnectionManager>(host, clock);
        manager->setSessionServices(&counters, &analytics);
        manager->setDnsCheck(dns, "svc.quillmere.test");
        QObject::connect(manager.get(), &ClientConnectionManager::connectionLost, manager.get(),
                         [this](const QString& id, const Server& server, const QString& reason,
                                ClientConnectionManager::LossCause cause) {
                             losses.push_back({id, server.name, reason, cause});
                         });
    }

    Server serverFor(const QString& id, const QString& name) {
        Server server;
        server.id = QUuid(id);
        server.name = name;
        server.allIps = {"192.168.1.10"};
        server.publicIp = "203.0.113.7";
        server.listeningPort = 40000;
        return server;
    }
    // Connects over the local network: the tunnel comes up and its first poll sees bytes.
    void connect(const QString& id, const QString& name = "home") {
        manager->connectToServer(serverFor(id, name));
        host.finishStart(true);
        ASSERT_FALSE(host.rxQueries.isEmpty());
        manager->onTunnelRxBytesReady(host.rxQueries.takeFirst(), 1);
        ASSERT_EQ(manager->getConnectionState(id), ConnectionState::Connected);
    }
    // Checks every second; 10 s without a handshake is suspect, lost when it still is 5 s later.
    void shortenTheRule() {
        host.settings = {{"connection/responsivenessCheckMs", 1000},
                         {"connection/handshakeSilenceSecs", 10},
                         {"connection/suspectConfirmMs", 5000}};
        makeManager();
    }
    qint64 nowSecs() const { return clock.nowMs() / 1000; }
    void advanceSeconds(qint64 seconds) { clock.advance(seconds * kMsPerSecond); }

    IsolatedAppEnvironment environment;
    FakeLinkClock clock;
    FakeConnectionHost host;
    FakeSessionCounters counters;
    RecordingAnalytics analytics;
    std::shared_ptr<FakeDnsResolver> dns = std::make_shared<FakeDnsResolver>();
    std::unique_ptr<ClientConnectionManager> manager;
    std::vector<Loss> losses;
};

const QString kChecking = "No WireGuard handshake with %1 for %2 s; checking again";

TEST_F(SessionMonitoringTest, SilentServerIsDeclaredLostAfterTheSecondConfirmation) {
    // The session begins 11 s after a check, so the checks see it at ages 4, 19, ... 199, 214 s.
    advanceSeconds(11);
    connect(kFirst);
    counters.handshakes[kFirst] = 0;  // the server's WireGuard process is gone: no handshake ever came
    counters.tx[kFirst] = 500;

    advanceSeconds(199);  // age 199 s at the check: not examined yet
    EXPECT_EQ(environment.countInLog("checking again"), 0);
    advanceSeconds(15);  // age 214 s: marked suspect
    EXPECT_EQ(environment.countInLog(kChecking.arg(kFirst).arg(214)), 1);
    advanceSeconds(30);  // 15 and 30 s after the mark: nothing more
    EXPECT_TRUE(losses.empty());
    EXPECT_EQ(manager->getConnectionState(kFirst), ConnectionState::Connected);
    EXPECT_TRUE(host.stops.isEmpty());

    advanceSeconds(15);  // 45 s after the mark: lost, the tunnel is stopped, the loss follows the stop
    EXPECT_EQ(host.stops, QStringList{kFirst});
    EXPECT_EQ(manager->getConnectionState(kFirst), ConnectionState::Idle);
    EXPECT_FALSE(manager->sessionStats(kFirst).has_value());
    EXPECT_TRUE(losses.empty());
    ASSERT_EQ(host.stopDone.size(), 1u);
    host.stopDone.front()();

    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0].serverId, kFirst);
    EXPECT_EQ(losses[0].serverName, "home");
    EXPECT_EQ(losses[0].reason, "the server stopped responding (no WireGuard handshake for 259 s)");
    EXPECT_EQ(losses[0].cause, ClientConnectionManager::LossCause::ServerUnresponsive);
    EXPECT_EQ(environment.countInLog("Connection to " + kFirst + " lost: " + losses[0].reason), 1);
    ASSERT_EQ(analytics.sessionEnds.size(), 1u);
    EXPECT_FALSE(analytics.sessionEnds[0].userInitiated);
    EXPECT_FALSE(analytics.sessionEnds[0].disconnectSuccess);
    EXPECT_EQ(analytics.sessionEnds[0].durationMs, 259 * kMsPerSecond);
    EXPECT_EQ(analytics.sessionEnds[0].stats["bytesSent"].toInteger(), 500);

    advanceSeconds(60);  // nothing is left to check
    EXPECT_EQ(losses.size(), 1u);
}

TEST_F(SessionMonitoringTest, FreshHandshakeKeepsTheSessionAndClearsTheSuspicion) {
    connect(kFirst);
    counters.handshakes[kFirst] = nowSecs();  // one handshake at the start, then silence
    advanceSeconds(210);                      // check at 210 s: 210 s of silence, marked
    EXPECT_EQ(environment.countInLog(kChecking.arg(kFirst).arg(210)), 1);

    counters.handshakes[kFirst] = nowSecs() - 150;  // a handshake 150 s old: healthy, the mark is cleared
    advanceSeconds(15);
    counters.handshakes[kFirst] = nowSecs() - 300;  // silent again: a new mark, not the old one
    advanceSeconds(30);                             // 45 s after the old mark
    EXPECT_TRUE(losses.empty());
    EXPECT_EQ(manager->getConnectionState(kFirst), ConnectionState::Connected);
    advanceSeconds(45);  // 45 s after the new mark
    EXPECT_EQ(manager->getConnectionState(kFirst), ConnectionState::Idle);
}

TEST_F(SessionMonitoringTest, SettingsShortenTheSilenceRuleAndUnusableOnesKeepItsTimes) {
    struct Case {
        const char* name;
        QVariant checkMs, silenceSecs, confirmMs;
        qint64 lostAtSecs;  // after a connect at a check, when the session never had a handshake
    };
    const std::vector<Case> cases{
        {"absent", {}, {}, {}, 210 + 45},
        {"shortened", 1000, 10, 5000, 10 + 5},
        {"only the confirmation", {}, {}, 1, 210 + 15},
        {"unusable", "soon", 0, -45000, 210 + 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.settings = {{"connection/responsivenessCheckMs", c.checkMs},
                         {"connection/handshakeSilenceSecs", c.silenceSecs},
                         {"connection/suspectConfirmMs", c.confirmMs}};
        for (auto it = host.settings.begin(); it != host.settings.end();)
            it = it.value().isValid() ? std::next(it) : host.settings.erase(it);
        makeManager();
        losses.clear();
        connect(kFirst);
        counters.handshakes[kFirst] = 0;
        host.tunnelActive = false;  // the loss is reported at once
        advanceSeconds(c.lostAtSecs - 1);
        EXPECT_TRUE(losses.empty());
        EXPECT_EQ(manager->getConnectionState(kFirst), ConnectionState::Connected);
        advanceSeconds(1);
        EXPECT_EQ(manager->getConnectionState(kFirst), ConnectionState::Idle);
        ASSERT_EQ(losses.size(), 1u);
        EXPECT_EQ(losses[0].reason,
                  QStringLiteral("the server stopped responding (no WireGuard handshake for %1 s)").arg(c.lostAtSecs));
    }
}

TEST_F(SessionMonitoringTest, UnreadableTunnelIsNeverDeclaredLost) {
    connect(kFirst);
    counters.handshakes[kFirst] = std::nullopt;
    advanceSeconds(3600);
    EXPECT_EQ(manager->getConnectionState(kFirst), ConnectionState::Connected);
    EXPECT_EQ(environment.countInLog("checking again"), 0);

    // Suspect, then unreadable (a helper that is reconnecting, a read that met another one): never confirmed.
    counters.handshakes[kFirst] = 0;
    advanceSeconds(15);
    EXPECT_EQ(environment.countInLog("checking again"), 1);
    counters.handshakes[kFirst] = std::nullopt;
    advanceSeconds(3600);
    EXPECT_EQ(manager->getConnectionState(kFirst), ConnectionState::Connected);
    EXPECT_TRUE(losses.empty());
}

// The helper answers a handshake read whenever it can: one read per session is out at a time, and whatever
// becomes of it (an answer, a failure, no answer within the limit) the next check may ask again. An answer the
// check gave up on is dropped.
TEST_F(SessionMonitoringTest, OneHandshakeReadIsOutAtATimeUntilItIsAnsweredFailsOrIsGivenUp) {
    shortenTheRule();
    counters.holdReads = true;
    connect(kFirst);
    advanceSeconds(10);
    ASSERT_EQ(counters.reads.size(), 1);
    advanceSeconds(9);
    EXPECT_EQ(counters.reads.size(), 1) << "a second read while the first is out";
    counters.answerHeldRead(0);  // judged when it comes: 19 s without a handshake
    EXPECT_EQ(environment.countInLog(kChecking.arg(kFirst).arg(19)), 1);

    advanceSeconds(1);
    ASSERT_EQ(counters.reads.size(), 2);
    counters.answerHeldRead(std::nullopt);
    advanceSeconds(1);
    ASSERT_EQ(counters.reads.size(), 3) << "a failed read kept the session from being read again";

    advanceSeconds(ClientConnectionManager::kHandshakeReadLimitMs / 1000 - 1);
    EXPECT_EQ(counters.reads.size(), 3);
    advanceSeconds(1);
    ASSERT_EQ(counters.reads.size(), 4) << "an unanswered read kept the session from being read again";
    EXPECT_EQ(environment.countInLog("The helper did not answer the handshake read of " + kFirst), 1);

    counters.answerHeldRead(0);  // the read given up on: its session would be confirmed lost now
    EXPECT_EQ(manager->getConnectionState(kFirst), ConnectionState::Connected);
    EXPECT_TRUE(host.stops.isEmpty());
    counters.answerHeldRead(0);
    EXPECT_EQ(manager->getConnectionState(kFirst), ConnectionState::Idle);
    EXPECT_EQ(host.stops, QStringList{kFirst});
}

// A read asked for one session and answered after it ended belongs to no one: not to the session that took its
// place, not to a manager that is gone. The ended session was reported once its stop was done, without waiting for
// the read.
TEST_F(SessionMonitoringTest, AHandshakeAnswerForAnEndedSessionIsDropped) {
    shortenTheRule();
    counters.holdReads = true;
    connect(kFirst);
    advanceSeconds(10);
    ASSERT_EQ(counters.heldReads.size(), 1u);
    manager->disconnectFromServer(kFirst);
    host.finishStop();
    EXPECT_EQ(analytics.sessionEnds.size(), 1u);
    connect(kFirst);
    counters.answerHeldRead(0);
    EXPECT_EQ(environment.countInLog("checking again"), 0);
    advanceSeconds(10);
    EXPECT_EQ(counters.reads.size(), 2) << "the new session took the old session's read for its own";

    manager.reset();
    counters.answerHeldRead(0);
    EXPECT_EQ(analytics.sessionEnds.size(), 1u);
}

TEST_F(SessionMonitoringTest, TwoSilentSessionsEndOnePerCheckAndALossWithoutAStopComesAtOnce) {
    connect(kFirst, "first");
    connect(kSecond, "second");
    counters.handshakes[kFirst] = 0;
    counters.handshakes[kSecond] = 0;
    host.tunnelActive = false;  // no stop can be started: each loss is reported at once
    advanceSeconds(210 + 45);
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(manager->getConnectionState(losses[0].serverId), ConnectionState::Idle);
    const QString other = losses[0].serverId == kFirst ? kSecond : kFirst;
    EXPECT_EQ(manager->getConnectionState(other), ConnectionState::Connected);
    advanceSeconds(15);
    ASSERT_EQ(losses.size(), 2u);
    EXPECT_EQ(losses[1].serverId, other);
    EXPECT_EQ(losses[1].cause, ClientConnectionManager::LossCause::ServerUnresponsive);
}

TEST_F(SessionMonitoringTest, WithoutCountersTheResponsivenessCheckDoesNothing) {
    manager->setSessionServices(nullptr, &analytics);
    connect(kFirst);
    advanceSeconds(3600);
    EXPECT_EQ(manager->getConnectionState(kFirst), ConnectionState::Connected);
    manager->disconnectFromServer(kFirst);
    host.finishStop();
    ASSERT_EQ(analytics.sessionEnds.size(), 1u);
    EXPECT_TRUE(analytics.sessionEnds[0].stats.isEmpty());
}

TEST_F(SessionMonitoringTest, LostTunnelEndsOnlyAConnectedSession) {
    const QString reason = "the tunnel was gone when Quillmere's helper was reinitialized";
    const auto cause = ClientConnectionManager::LossCause::TunnelStopped;
    EXPECT_FALSE(manager->handleConnectionLost(kFirst, reason, cause));  // unknown
    connect(kFirst);
    manager->connectToServer(serverFor(kSecond, "busy"));  // still connecting
    EXPECT_FALSE(manager->handleConnectionLost(kSecond, reason, cause));
    EXPECT_EQ(environment.countInLog("Tunnel " + kSecond + " was lost (" + reason + "); no connected session to end"),
              1);
    EXPECT_EQ(manager->getConnectionState(kSecond), ConnectionState::Connecting);
    EXPECT_TRUE(losses.empty());

    // The cause is the caller's: a server that dropped this device is told apart from a lost tunnel.
    EXPECT_TRUE(
        manager->handleConnectionLost(kFirst.toUpper(), reason, ClientConnectionManager::LossCause::DroppedByServer));
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0].serverId, kFirst);
    EXPECT_EQ(losses[0].reason, reason);
    EXPECT_EQ(losses[0].cause, ClientConnectionManager::LossCause::DroppedByServer);
    EXPECT_EQ(manager->getConnectionState(kFirst), ConnectionState::Idle);
    EXPECT_FALSE(host.stops.contains(kFirst));  // the tunnel is already gone
    ASSERT_EQ(analytics.sessionEnds.size(), 1u);
    EXPECT_FALSE(analytics.sessionEnds[0].userInitiated);
}

TEST_F(SessionMonitoringTest, HealthCheckResultsFeedTheSessionStatistics) {
    connect(kFirst);
    FakeLatencyProbe probe;
    manager->attachLatencyProbe(probe, kFirst);
    probe.handler(true, 20.0);  // a reply without an earlier error is no recovery
    for (int i = 0; i < 10; ++i) probe.handler(false, 0);
    probe.handler(true, 30.0);
    const auto stats = manager->sessionStats(kFirst);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->latencySamples, (std::vector<double>{20.0, 30.0}));
    EXPECT_EQ(stats->degradationCount, 1);
    EXPECT_EQ(stats->recoveryCount, 1);
    EXPECT_TRUE(stats->healthy);

    manager->recordLatencySample(kSecond, 5.0);  // no session: nothing
    EXPECT_FALSE(manager->sessionStats(kSecond).has_value());
}

// A server counts as failing its health checks once a check fails with no reply for the rule's time since the
// last reply or the session's start (120 s, or the setting's); that is reported once, its next reply reports it
// answering again, and a new silence counts from that reply. An ended session reports nothing.
TEST_F(SessionMonitoringTest, AServerFailingItsHealthChecksIsReportedOnceAndAgainWhenItAnswers) {
    struct Case {
        const char* name;
        QVariant setting;
        qint64 failureSecs;
    };
    const std::vector<Case> cases{{"absent", {}, 120}, {"shortened", 20, 20}, {"unusable", "soon", 120}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.settings.clear();
        if (c.setting.isValid()) host.settings.insert("connection/healthCheckFailureSecs", c.setting);
        makeManager();
        std::vector<std::pair<QString, bool>> reports;
        QObject::connect(manager.get(), &ClientConnectionManager::serverHealthChanged, manager.get(),
                         [&reports](const QString& id, bool answering) { reports.emplace_back(id, answering); });
        connect(kFirst);
        FakeLatencyProbe probe;
        manager->attachLatencyProbe(probe, kFirst);
        const auto silentFor = [&](qint64 seconds) {
            advanceSeconds(seconds);
            probe.handler(false, 0);
        };

        const QString failing =
            QStringLiteral("%1 has not answered its health checks for %2 s").arg(kFirst).arg(c.failureSecs);
        const int failingLogged = environment.countInLog(failing);
        silentFor(c.failureSecs - 1);
        EXPECT_TRUE(reports.empty()) << "no reply since the start, but not for long enough";
        silentFor(1);
        silentFor(5);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], std::pair(kFirst, false));
        EXPECT_EQ(environment.countInLog(failing), failingLogged + 1);

        probe.handler(true, 12.0);
        probe.handler(true, 12.0);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[1], std::pair(kFirst, true));
        silentFor(c.failureSecs - 1);
        EXPECT_EQ(reports.size(), 2u) << "the silence counts from the last reply";
        silentFor(1);
        EXPECT_EQ(reports.size(), 3u);

        manager->disconnectFromServer(kFirst);
        probe.handler(true, 12.0);
        silentFor(c.failureSecs);
        EXPECT_EQ(reports.size(), 3u);
    }
}

TEST_F(SessionMonitoringTest, EachSessionReportsItsOwnTrafficOnDisconnect) {
    counters.tx[kFirst] = 1000;
    counters.rx[kFirst] = 2000;
    counters.tx[kSecond] = 50;
    counters.rx[kSecond] = 70;
    connect(kFirst, "first");
    connect(kSecond, "second");
    counters.tx[kFirst] = 1500;
    counters.rx[kFirst] = 2600;
    counters.tx[kSecond] = 10;  // the second tunnel was recreated: its counter fell
    counters.rx[kSecond] = 90;
    advanceSeconds(42);

    // Each report reads its own tunnel's counters, whichever session is listed first.
    manager->disconnectFromServer(kSecond);
    host.finishStop();
    manager->disconnectFromServer(kFirst);
    ASSERT_EQ(analytics.sessionEnds.size(), 2u);
    const auto& first = analytics.sessionEnds[1];
    EXPECT_EQ(first.serverName, "first");
    EXPECT_TRUE(first.userInitiated);
    EXPECT_TRUE(first.disconnectSuccess);
    EXPECT_FALSE(first.isProxy);
    EXPECT_EQ(first.durationMs, 42 * kMsPerSecond);
    EXPECT_EQ(first.stats["bytesSent"].toInteger(), 500);
    EXPECT_EQ(first.stats["bytesReceived"].toInteger(), 600);
    const auto& second = analytics.sessionEnds[0];
    EXPECT_EQ(second.serverName, "second");
    EXPECT_EQ(second.stats["bytesSent"].toInteger(), 0);
    EXPECT_EQ(second.stats["bytesReceived"].toInteger(), 20);
    EXPECT_FALSE(second.stats["hadIntermittentIssues"].toBool());
}

// A session's report counts its traffic up to its end: the counters read just before the stop took the tunnel down,
// not those of the connection card's last reading; without such a reading (the tunnel was already gone), the last
// reading's, and the log says so.
TEST_F(SessionMonitoringTest, ASessionsReportCountsItsTrafficUpToTheStop) {
    shortenTheRule();
    struct Case {
        const char* name;
        std::function<void()> end;
        bool readAtTheStop;
        qint64 sent;
        qint64 received;
    };
    const auto silence = [this] {
        counters.handshakes[kFirst] = 0;
        advanceSeconds(10 + 5);
    };
    const Case cases[] = {
        {"the person's disconnect", [this] { manager->disconnectFromServer(kFirst); }, true, 700, 900},
        {"the person's disconnect, tunnel gone", [this] { manager->disconnectFromServer(kFirst); }, false, 500, 600},
        {"automatic disconnect", [this] { manager->disconnectAutomatically(kFirst, "gave up"); }, true, 700, 900},
        {"server stopped answering", silence, true, 700, 900},
        {"server dropped this device",
         [this] {
             manager->handleConnectionLostAndStop(kFirst, "dropped",
                                                  ClientConnectionManager::LossCause::DroppedByServer, {});
         },
         true, 700, 900},
        {"server stopped answering, tunnel gone", silence, false, 500, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        analytics.sessionEnds.clear();
        counters.handshakes.remove(kFirst);
        counters.tx[kFirst] = 1000;
        counters.rx[kFirst] = 2000;
        connect(kFirst);
        counters.tx[kFirst] = 1500;  // the card's last reading
        counters.rx[kFirst] = 2600;
        host.finalTraffic.clear();
        if (c.readAtTheStop) host.finalTraffic[kFirst] = {1700, 2900};
        const int fallbacks = environment.countInLog("could not be read at the session's end");

        c.end();
        EXPECT_TRUE(analytics.sessionEnds.empty()) << "reported before the stop's reading was in";
        ASSERT_EQ(host.stopDone.size(), 1u);
        host.finishStop();

        ASSERT_EQ(analytics.sessionEnds.size(), 1u);
        EXPECT_EQ(analytics.sessionEnds[0].stats["bytesSent"].toInteger(), c.sent);
        EXPECT_EQ(analytics.sessionEnds[0].stats["bytesReceived"].toInteger(), c.received);
        EXPECT_EQ(environment.countInLog("could not be read at the session's end"),
                  fallbacks + (c.readAtTheStop ? 0 : 1));
    }
}

TEST(SessionStatsTest, ReportTable) {
    struct Case {
        const char* name;
        std::vector<double> samples;
        QJsonObject expectedLatency;  // the latency keys only
    };
    const std::vector<Case> cases{
        {"none", {}, {}},
        {"one sample rounds to a tenth, no spread",
         {12.34},
         {{"avgLatencyMs", 12.3}, {"maxLatencyMs", 12.3}, {"minLatencyMs", 12.3}}},
        {"halves round away from zero",
         {1.25, 3.75},
         {{"avgLatencyMs", 2.5},
          {"maxLatencyMs", 3.8},
          {"minLatencyMs", 1.3},
          {"latencyVariance", 1.6},
          {"latencyStdDev", 1.3}}},
        {"population variance",
         {10, 20, 30, 40},
         {{"avgLatencyMs", 25.0},
          {"maxLatencyMs", 40.0},
          {"minLatencyMs", 10.0},
          {"latencyVariance", 125.0},
          {"latencyStdDev", 11.2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionStats stats;
        for (const double sample : c.samples) stats.addLatencySample(sample);
        QJsonObject json = stats.toJson(0, 0);
        EXPECT_EQ(json["latencySampleCount"].toInteger(), static_cast<qint64>(c.samples.size()));
        for (const char* fixed : {"bytesSent", "bytesReceived", "degradationCount", "recoveryCount",
                                  "hadIntermittentIssues", "latencySampleCount"})
            json.remove(fixed);
        for (auto it = c.expectedLatency.begin(); it != c.expectedLatency.end(); ++it) {
            ASSERT_TRUE(json.contains(it.key())) << it.key().toStdString();
            EXPECT_NEAR(json[it.key()].toDouble(), it.value().toDouble(), 1e-9) << it.key().toStdString();
        }
        EXPECT_EQ(json.keys(), c.expectedLatency.keys());
    }
}

TEST(SessionStatsTest, KeepsTheNewestThousandSamplesAndCountsRunsOnce) {
    SessionStats stats;
    for (int i = 0; i < 1001; ++i) stats.addLatencySample(i);
    EXPECT_EQ(stats.latencySamples.size(), 1000u);
    EXPECT_EQ(stats.latencySamples.front(), 1.0);
    EXPECT_EQ(stats.toJson(0, 0)["latencySampleCount"].toInteger(), 1000);

    stats.recordRecovery();
    stats.recordDegradation();
    stats.recordDegradation();
    stats.recordRecovery();
    stats.recordRecovery();
    EXPECT_EQ(stats.degradationCount, 1);
    EXPECT_EQ(stats.recoveryCount, 1);
    EXPECT_TRUE(stats.toJson(0, 0)["hadIntermittentIssues"].toBool());
}

// Analytics hears of each attempt's end once, under the attempt's own id: a success without a reason, a failure
// with the message the window shows; a disconnect later ends the session, not the attempt.
TEST_F(SessionMonitoringTest, EachAttemptEndsInOneCompletionUnderItsOwnId) {
    connect(kFirst);
    manager->connectToServer(serverFor(kSecond, "office"));
    manager->cancelConnection(kSecond);
    manager->disconnectFromServer(kFirst);

    ASSERT_EQ(analytics.completions.size(), 2u);
    EXPECT_EQ(analytics.completions[0].connectionId, "conn-1");
    EXPECT_TRUE(analytics.completions[0].successful);
    EXPECT_EQ(analytics.completions[0].phase, 0);
    EXPECT_EQ(analytics.completions[0].failureReason, "");
    EXPECT_EQ(analytics.completions[1].connectionId, "conn-2");
    EXPECT_FALSE(analytics.completions[1].successful);
    EXPECT_EQ(analytics.completions[1].phase, 0);
    EXPECT_EQ(analytics.completions[1].failureReason, "Connection cancelled by user");
}

// A disconnection the program decided on (its server stopped answering) is never told or counted as the
// person's: it completes with its own reason and its session is reported as not user-initiated.
TEST_F(SessionMonitoringTest, ADisconnectionIsThePersonsOnlyWhenThePersonAskedForIt) {
    struct Case {
        const char* name;
        std::function<void(ClientConnectionManager&)> disconnect;
        QString expectedMessage;
        bool userInitiated;
    };
    const QString reason = "Disconnected automatically: the server stopped answering";
    const Case cases[] = {
        {"the person's", [](ClientConnectionManager& m) { m.disconnectFromServer(kFirst); }, "Disconnected by user",
         true},
        {"automatic", [&](ClientConnectionManager& m) { m.disconnectAutomatically(kFirst, reason); }, reason, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        analytics.sessionEnds.clear();
        connect(kFirst);
        QStringList messages;
        const auto completion =
            QObject::connect(manager.get(), &ClientConnectionManager::connectionCompleted,
                             [&](const QString&, bool, const QString& message,
                                 ClientConnectionManager::ConnectionPhase) { messages << message; });
        c.disconnect(*manager);
        host.finishStop();
        QObject::disconnect(completion);
        EXPECT_EQ(messages, QStringList{c.expectedMessage});
        EXPECT_EQ(manager->getConnectionState(kFirst), ConnectionState::Idle);
        ASSERT_EQ(analytics.sessionEnds.size(), 1u);
        EXPECT_EQ(analytics.sessionEnds[0].userInitiated, c.userInitiated);
    }
}

// The resolver's word is reported as it is; only a name server's answer, an address or "no such name", counts as
// answered.
TEST_F(SessionMonitoringTest, DnsCheckOutcomes) {
    struct Case {
        const char* word;
        bool answered;
    };
    const std::vector<Case> cases{
        {"answered", true},  {"nxdomain", true}, {"no_resolver", false}, {"invalid_reply", false},
        {"servfail", false}, {"refused", false}, {"timeout", false},     {"error", false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].word);
        connect(kFirst);
        clock.advance(ClientConnectionManager::kDnsCheckDelayMs - 1);
        EXPECT_EQ(dns->pending.size(), i);
        clock.advance(1);
        ASSERT_EQ(dns->pending.size(), i + 1);
        EXPECT_TRUE(QRegularExpression("^pdc-[0-9a-f]{16}\\.svc\\.quillmere\\.test$")
                        .match(dns->pending.back().name)
                        .hasMatch())
            << dns->pending.back().name.toStdString();
        clock.advance(120);
        dns->finish(i, cases[i].word);
        ASSERT_EQ(analytics.dnsChecks.size(), i + 1);
        const auto& check = analytics.dnsChecks.back();
        EXPECT_EQ(check.result, cases[i].word);
        EXPECT_EQ(check.answered, cases[i].answered);
        EXPECT_EQ(check.lookupMs, 120);
        EXPECT_TRUE(check.stillConnected);
        EXPECT_EQ(check.phase, 0);  // the local-network rung
        EXPECT_EQ(check.connectionId, QStringLiteral("conn-%1").arg(i + 1));
        manager->disconnectFromServer(kFirst);
    }
    EXPECT_EQ(dns->names.removeDuplicates(), 0);
}

TEST_F(SessionMonitoringTest, DnsCheckTimeoutAndStaleSessions) {
    connect(kFirst);
    clock.advance(ClientConnectionManager::kDnsCheckDelayMs);
    clock.advance(ClientConnectionManager::kDnsCheckTimeoutMs - 1);
    EXPECT_TRUE(analytics.dnsChecks.empty());
    clock.advance(1);  // the limit aborts the lookup: reported as a time-out
    ASSERT_EQ(analytics.dnsChecks.size(), 1u);
    EXPECT_EQ(analytics.dnsChecks[0].result, "timeout");
    EXPECT_FALSE(analytics.dnsChecks[0].answered);
    EXPECT_EQ(analytics.dnsChecks[0].lookupMs, ClientConnectionManager::kDnsCheckTimeoutMs);
    QCoreApplication::processEvents();  // the aborted lookup is freed

    // Ended during the lookup: reported as no longer connected.
    manager->disconnectFromServer(kFirst);
    connect(kFirst);
    clock.advance(ClientConnectionManager::kDnsCheckDelayMs);
    ASSERT_EQ(dns->pending.size(), 2u);
    manager->disconnectFromServer(kFirst);
    dns->finish(1, "answered");
    ASSERT_EQ(analytics.dnsChecks.size(), 2u);
    EXPECT_FALSE(analytics.dnsChecks[1].stillConnected);

    // Ended, or replaced by a new session, before the check was due: no lookup for the old session.
    connect(kFirst);
    clock.advance(1000);
    manager->disconnectFromServer(kFirst);
    connect(kFirst);
    clock.advance(ClientConnectionManager::kDnsCheckDelayMs - 1000);
    EXPECT_EQ(dns->pending.size(), 2u);
    clock.advance(1000);
    EXPECT_EQ(dns->pending.size(), 3u);  // the new session's own check
}

}  // namespace
