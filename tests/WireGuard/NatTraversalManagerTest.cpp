// The NAT-traversal manager's timing rules on a fake clock: the server mapping's probes and their back-off,
// freshness, the traversal's hold on a tunnel and the safety timer; and the STUN walk's time budget against a
// slow or absent helper and silent servers on loopback.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTest>
#include <QUdpSocket>
#include <chrono>
#include <thread>

#include "FakeLinkClock.h"
#include "RecordingNatHost.h"
#include "ScriptedWrapper.h"
#include "WireGuard/NatTraversalManager.h"
#include "support/SharedCoreApplication.h"

namespace {

using QuillmereTest::RecordingNatHost;
using QuillmereTest::ScriptedWrapper;
using WireGuard::MappingBehavior;
using WireGuard::NatTraversalManager;
using namespace std::chrono_literals;

// One call of the manager's error reporter, kept whole so that a test can check both how often it
// reported and what it said.
struct Report {
    CriticalErrorType type;
    QString message;
    QMap<QString, QString> context;
};

// Runs the manager without network or real waiting for the mapping tests. The host records each
// probe instead of sending it, the test supplies the answers through answerProbe, and timers move
// only when the test advances the clock.
class NatTraversalManagerTest : public ::testing::Test {
protected:
    NatTraversalManagerTest() {
        manager.setHost(&host);
        manager.setErrorReporter(
            [this](CriticalErrorType type, const QString& message, const QMap<QString, QString>& context) {
                reports.push_back({type, message, context});
            });
    }

    // One tick gives the manager one chance to start a probe; whether it does depends on its
    // back-off and on the host's state.
    void tick() { clock->advance(NatTraversalManager::kMappingIntervalMs); }

    QuillmereTest::SharedCoreApplication application;
    std::shared_ptr<FakeLinkClock> clock = std::make_shared<FakeLinkClock>();
    ScriptedWrapper wrapper;
    RecordingNatHost host;
    // Declared after the clock, the helper and the host because it is given pointers to them:
    // members are built in this order and destroyed in reverse, so the manager goes first.
    NatTraversalManager manager{&wrapper, nullptr, {}, nullptr, clock};
    std::vector<Report> reports;
};

TEST_F(NatTraversalManagerTest, EmptyProbesSpreadOutToSixTicksAndOneAnswerBringsBackEveryTick) {
    // The wait after a probe is set when the probe starts, before its answer is known. The probe
    // at tick 22 has therefore already booked six ticks, and its good answer takes effect only
    // after the probe at 28.
    std::vector<int> probeTicks;
    for (int t = 1; t <= 34; ++t) {
        const std::size_t before = host.probes.size();
        tick();
        // No new entry means that the back-off skipped this tick.
        if (host.probes.size() == before) continue;
        probeTicks.push_back(t);
        EXPECT_EQ(host.probes.back().port, host.listenPort);
        // From tick 22 on the probes are answered.
        host.answerProbe(t >= 22 ? std::vector<std::string>{"203.0.113.5:40000"} : std::vector<std::string>{"", ""});
    }
    // Gaps 1, 2, 3, 4, 5, 6; the skips set at tick 22 still apply; then every tick.
    EXPECT_EQ(probeTicks, (std::vector<int>{1, 2, 4, 7, 11, 16, 22, 28, 29, 30, 31, 32, 33, 34}));
    EXPECT_EQ(manager.serverMapping.host, "203.0.113.5");
}

// Asking all servers is what reveals a symmetric mapping. Once two servers have agreed, one answer
// is enough to see whether the mapping still stands.
TEST_F(NatTraversalManagerTest, AConfirmedEndpointIndependentMappingIsProbedWithOneServerAnythingElseWithAll) {
    tick();
    ASSERT_EQ(host.probes.size(), 1u);
    EXPECT_TRUE(host.probes[0].askAllServers);
    host.answerProbe({"203.0.113.5:40000", "203.0.113.5:40000"});
    EXPECT_EQ(manager.serverMapping.behavior, MappingBehavior::EndpointIndependent);
    tick();
    ASSERT_EQ(host.probes.size(), 2u);
    EXPECT_FALSE(host.probes[1].askAllServers);
    host.answerProbe({"203.0.113.5:40000"});
    // The lone answer repeats the mapping: it stays endpoint-independent.
    EXPECT_EQ(manager.serverMapping.behavior, MappingBehavior::EndpointIndependent);
    // The known mapping belongs to the old port, so the new one has to be confirmed by all servers
    // again.
    host.listenPort = 51821;
    tick();
    EXPECT_TRUE(host.probes.back().askAllServers);
}

TEST_F(NatTraversalManagerTest, NoProbeOutsideAnActiveServerTunnelOrWhileOneIsUnderWay) {
    // Each entry breaks exactly one precondition of a probe, so a failure points at that condition
    // alone.
    const std::function<void()> conditions[] = {
        [&] { host.mode = QStringLiteral("client"); },
        [&] { host.tunnelActive = false; },
        [&] { host.beingStopped = true; },
        [&] { host.tunnelId.clear(); },
        [&] { host.listenPort = 0; },
    };
    for (const auto& makeItSo : conditions) {
        RecordingNatHost fresh;
        // The host is overwritten in place because the manager keeps the address it was given in
        // the fixture's constructor. The assignment undoes the previous condition and clears the
        // recorded probes.
        host = fresh;
        makeItSo();
        tick();
        EXPECT_TRUE(host.probes.empty());
    }
    // An untouched host meets all the conditions, which the single probe below proves. That probe
    // is left unanswered, so it is still under way at the second tick.
    host = RecordingNatHost();
    tick();
    tick();
    EXPECT_EQ(host.probes.size(), 1u) << "a second probe started while the first was under way";
}

TEST_F(NatTraversalManagerTest, RefreshesDuringAProbeAllRunOnceInOrderWhenItsAnswersArrive) {
    QStringList ran;
    // This call starts the probe; the next two join it and leave only their callbacks to be run
    // when it ends.
    manager.refreshServerMapping(51820, true, [&] { ran << "first"; });
    manager.refreshServerMapping(51820, true, [&] { ran << "second"; });
    manager.refreshServerMapping(51820, true, [&] { ran << "third"; });
    ASSERT_EQ(host.probes.size(), 1u);
    EXPECT_TRUE(ran.isEmpty());
    host.answerProbe({"203.0.113.5:40000", "203.0.113.5:40000"});
    EXPECT_EQ(ran, (QStringList{"first", "second", "third"}));
    EXPECT_TRUE(manager.hasFreshServerMapping(51820));
}

// The clock shows 60000 + 30000 = 90000 ms at the first check, which is still fresh, and 90001 at
// the second. Had the empty probe at 60000 renewed the mapping, it would have stayed fresh until
// 150000.
TEST_F(NatTraversalManagerTest, AMappingIsFreshForNinetySecondsAndAnEmptyProbeDoesNotRenewIt) {
    manager.applyServerMappingAnswers(51820, {"203.0.113.5:40000", "203.0.113.5:40000"});
    clock->advance(60000);
    manager.applyServerMappingAnswers(51820, {"", ""});
    clock->advance(30000);
    EXPECT_TRUE(manager.hasFreshServerMapping(51820));
    clock->advance(1);
    EXPECT_FALSE(manager.hasFreshServerMapping(51820));
    // Going stale does not erase the mapping: the last known address stays readable.
    EXPECT_EQ(manager.serverMapping.host, "203.0.113.5");
}

// Covers a traversal's life in client mode: the tunnel is taken down to free its port, the
// keep-alive runs, and then either the safety timer or cleanupAfterNatTraversal ends it. The tests
// follow the tunnel through the helper's calls and the host's marks.
class NatTraversalHoldTest : public NatTraversalManagerTest {
protected:
    void SetUp() override {
        host.mode = QStringLiteral("client");
        host.serverId = QStringLiteral("server-a");
        // Stopping the tunnel succeeds unless a test replaces this script. Starting it again is
        // scripted by the tests that need it.
        wrapper.deactivate = [this](const std::string& id) {
            deactivated.push_back(id);
            return true;
        };
    }

    // The keep-alive on a free loopback port, towards a port nobody reads.
    void startKeepAlive() {
        // A fatal failure here leaves only this helper, not the test that called it.
        ASSERT_TRUE(manager.startUdpKeepAlive(0, QStringLiteral("127.0.0.1"), 9, [this] { ++ownerToldOfExpiry; }));
    }

    std::vector<std::string> deactivated;
    int ownerToldOfExpiry = 0;
};

TEST_F(NatTraversalHoldTest, SafetyExpiryRestoresTheStoppedClientTunnelOnceAndTellsTheOwner) {
    wrapper.activate = [](const std::string&) { return true; };
    ASSERT_TRUE(QuillmereTest::takeTunnelDown(manager, 51820));
    EXPECT_EQ(deactivated, (std::vector<std::string>{"server-a"}));
    EXPECT_FALSE(QuillmereTest::takeTunnelDown(manager, 51820)) << "a second traversal while one is held";
    startKeepAlive();
    // Stopping one millisecond short shows that the tunnel is not brought back early; the next
    // single millisecond reaches the limit.
    clock->advance(NatTraversalManager::kSafetyTimeoutMs - 1);
    EXPECT_TRUE(wrapper.activated.empty());
    clock->advance(1);
    EXPECT_EQ(wrapper.activated, (std::vector<std::string>{"server-a"}));
    EXPECT_EQ(host.marks, (QStringList{"inactive server-a 1", "active server-a 1"}));
    EXPECT_EQ(ownerToldOfExpiry, 1);
    EXPECT_FALSE(manager.isNatTraversalActive());
    // Five more timeouts pass without a second activation, so the expiry happens once and does not
    // repeat.
    clock->advance(5 * NatTraversalManager::kSafetyTimeoutMs);
    EXPECT_EQ(wrapper.activated.size(), 1u);
    // Delivers whatever is still queued in the event loop, so that a late report would be seen by
    // the check below.
    QCoreApplication::processEvents();
    EXPECT_TRUE(reports.empty());
}

TEST_F(NatTraversalHoldTest, AKeepAliveTargetGivenByNameIsLookedUpAndReached) {
    QUdpSocket stunServer;
    ASSERT_TRUE(stunServer.bind(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(manager.startUdpKeepAlive(0, QStringLiteral("localhost"), stunServer.localPort(), {}));
    // The name is answered on Qt's lookup thread; each tick sends once it has an address.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // The lookup finishes in real time while the keep-alive ticks on the fake clock, so
            // each poll has to move that clock for a datagram to leave.
            clock->advance(NatTraversalManager::kKeepAliveIntervalMs);
            return stunServer.hasPendingDatagrams();
        },
        5000));
    manager.stopUdpKeepAlive();
}

// The tunnel really is down after the failed start, so the host must not be told that it is
// active. The error report is what makes the failure visible.
TEST_F(NatTraversalHoldTest, AFailedRestorationIsReportedAndTheTunnelStaysMarkedInactive) {
    wrapper.activate = [](const std::string&) { return false; };
    ASSERT_TRUE(QuillmereTest::takeTunnelDown(manager, 51820));
    startKeepAlive();
    clock->advance(NatTraversalManager::kSafetyTimeoutMs);
    EXPECT_EQ(host.marks, (QStringList{"inactive server-a 1"}));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].type, NAT_TRAVERSAL_FAILED);
    EXPECT_EQ(reports[0].message, "NAT traversal failed and tunnel restoration also failed");
    EXPECT_EQ(reports[0].context.value("tunnel_id"), "server-a");
    EXPECT_EQ(reports[0].context.value("operation_mode"), "client");
}

// In both cases the traversal itself may go ahead, but it did not stop a running tunnel and so has
// nothing to bring back.
TEST_F(NatTraversalHoldTest, ATunnelAlreadyGoneOrNotActiveIsNotRestored) {
    const struct {
        const char* name;
        bool tunnelActive;
        bool deactivates;
    } cases[] = {{"already gone", true, false}, {"not active", false, true}};
    for (const auto& c : cases) {
        host.tunnelActive = c.tunnelActive;
        wrapper.deactivate = [&](const std::string& id) {
            // With this message a refused stop still counts as a successful take-down, because the
            // tunnel is already absent. In the second case the stop succeeds and the text plays no
            // part.
            wrapper.lastError = "Tunnel ID not found for deactivateTunnel: " + id;
            return c.deactivates;
        };
        // On the second pass this also shows that the expiry before it left the manager free for a
        // new traversal.
        ASSERT_TRUE(QuillmereTest::takeTunnelDown(manager, 51820)) << c.name;
        startKeepAlive();
        clock->advance(NatTraversalManager::kSafetyTimeoutMs);
        EXPECT_TRUE(wrapper.activated.empty()) << c.name;
        EXPECT_FALSE(manager.isNatTraversalActive()) << c.name;
    }
}

// The traversal ends while the helper is still stopping its tunnel: the stop's late answer fails that traversal
// and leaves the next one free.
TEST_F(NatTraversalHoldTest, ATakeDownThatFinishesAfterTheTraversalEndedFailsIt) {
    // Helper calls now wait in heldCalls until the test runs them, which stands for a helper that
    // takes its time.
    host.holdHelperCalls = true;
    // An optional keeps "not answered yet" apart from an answer of false.
    std::optional<bool> prepared;
    manager.prepareForNatTraversal(51820, [&](bool ok) { prepared = ok; });
    ASSERT_EQ(host.heldCalls.size(), 1u);
    EXPECT_FALSE(prepared.has_value());
    // The second argument asks for the tunnel to be restored; here nothing is to be brought back.
    manager.cleanupAfterNatTraversal(false, false);
    // The helper's stop completes only now, after its traversal is over.
    host.heldCalls.front()();
    EXPECT_EQ(prepared, std::optional<bool>(false));
    EXPECT_EQ(host.marks, (QStringList{"inactive server-a 1"})) << "the tunnel is down and says so";
    EXPECT_FALSE(manager.isNatTraversalActive());
    // takeTunnelDown expects an immediate outcome, so helper calls have to run directly again.
    host.holdHelperCalls = false;
    EXPECT_TRUE(QuillmereTest::takeTunnelDown(manager, 51820));
}

// The next traversal waits for the tunnel the last one is still bringing back, then takes it down again: started
// at once, it would find the port taken by the tunnel coming up.
TEST_F(NatTraversalHoldTest, ATraversalAskedForWhileTheTunnelComesBackWaitsForIt) {
    wrapper.activate = [](const std::string&) { return true; };
    ASSERT_TRUE(QuillmereTest::takeTunnelDown(manager, 51820));
    // Set after the take-down, so that the first call to be held is the one bringing the tunnel
    // back.
    host.holdHelperCalls = true;
    manager.cleanupAfterNatTraversal(false, true);
    ASSERT_EQ(host.heldCalls.size(), 1u);
    std::optional<bool> waiting;
    std::optional<bool> another;
    // This request is queued without an answer, while the one after it is refused at once.
    manager.prepareForNatTraversal(51820, [&](bool ok) { waiting = ok; });
    manager.prepareForNatTraversal(51820, [&](bool ok) { another = ok; });
    EXPECT_EQ(another, std::optional<bool>(false)) << "one traversal waits at a time";
    EXPECT_EQ(host.heldCalls.size(), 1u) << "a take-down before the tunnel is back";
    EXPECT_FALSE(waiting.has_value());
    // Lifted before the held call runs: the take-down that follows the restoration then happens
    // inside that call, and the waiting request has its answer on the next line.
    host.holdHelperCalls = false;
    host.heldCalls.front()();
    EXPECT_EQ(waiting, std::optional<bool>(true));
    EXPECT_EQ(wrapper.activated, (std::vector<std::string>{"server-a"}));
    EXPECT_EQ(deactivated, (std::vector<std::string>{"server-a", "server-a"}));
    EXPECT_EQ(host.marks, (QStringList{"inactive server-a 1", "active server-a 1", "inactive server-a 1"}));
}

TEST_F(NatTraversalHoldTest, AReleaseWithoutRestoreLeavesTheTunnelDownAndStopsTheSafetyTimer) {
    // Activation would succeed if it were tried, so an empty list below proves that it was not.
    wrapper.activate = [](const std::string&) { return true; };
    ASSERT_TRUE(QuillmereTest::takeTunnelDown(manager, 51820));
    startKeepAlive();
    manager.cleanupAfterNatTraversal(false, false);
    clock->advance(2 * NatTraversalManager::kSafetyTimeoutMs);
    EXPECT_TRUE(wrapper.activated.empty());
    EXPECT_EQ(ownerToldOfExpiry, 0);
}

// The walk over the server list against silent servers on loopback, with the helper's STUN scripted.
class StunBudgetTest : public ::testing::Test {
protected:
    StunBudgetTest() {
        // The sockets are bound but never read, so a request sent to one stays pending and shows
        // that the manager's own socket asked it. EXPECT is used because a fatal assertion cannot
        // return from a constructor.
        for (auto& server : silent) EXPECT_TRUE(server.bind(QHostAddress::LocalHost, 0));
    }

    std::vector<WireGuard::StunServer> silentServers() {
        return {{QStringLiteral("127.0.0.1"), silent[0].localPort()},
                {QStringLiteral("127.0.0.1"), silent[1].localPort()}};
    }

    // Walks the list from an ephemeral port; the walk's duration in milliseconds.
    qint64 walk(ScriptedWrapper& helper) {
        NatTraversalManager manager(&helper, nullptr, silentServers());
        QElapsedTimer stopwatch;
        stopwatch.start();
        QString host;
        int port = 0;
        // No script used with this function yields a usable address, so each walk has to end in
        // failure; only its length and the helper's calls differ.
        EXPECT_FALSE(manager.performStunRequest(0, &host, &port));
        return stopwatch.elapsed();
    }

    QuillmereTest::SharedCoreApplication application;
    QUdpSocket silent[2];
};

TEST_F(StunBudgetTest, WithoutAHelperTheFirstServerWaitsFiveSecondsAndTheSecondTheRestOfTheBudget) {
    // Without a script the wrapper gives no address, yet it is still asked once for each server
    // before the own socket takes over.
    ScriptedWrapper absent;
    const qint64 took = walk(absent);
    EXPECT_EQ(absent.stunCalls, 2);
    // The lower bound shows that the budget is really used, with 300 ms of play; the upper one
    // leaves room for a loaded machine.
    EXPECT_GE(took, NatTraversalManager::kStunBudgetMs - 300);
    EXPECT_LT(took, NatTraversalManager::kStunBudgetMs + 2500);
}

TEST_F(StunBudgetTest, ASlowHelperShortensTheOwnWaitSoTheSecondServerIsStillAsked) {
    // 3000 ms for no address: the own socket waits 750 ms, the second server's helper call leaves no time.
    ScriptedWrapper slow;
    slow.stun = [](int, const std::string&, int) {
        std::this_thread::sleep_for(3000ms);
        return WireGuard::StunResult{true, ""};
    };
    // Roughly 3000 + 750 + 3000 ms: after the second helper call the own socket gets no turn.
    const qint64 took = walk(slow);
    EXPECT_EQ(slow.stunCalls, 2);
    EXPECT_LT(took, NatTraversalManager::kStunBudgetMs + 2500);
}

TEST_F(StunBudgetTest, AHelperThatUsesUpTheBudgetEndsTheWalk) {
    ScriptedWrapper slow;
    slow.stun = [](int, const std::string&, int) {
        std::this_thread::sleep_for(6500ms);
        // The all-zero address with port 0 counts as no answer too, since the walk still fails.
        return WireGuard::StunResult{true, "0.0.0.0:0"};
    };
    const qint64 took = walk(slow);
    EXPECT_EQ(slow.stunCalls, 1);
    // A second helper call alone would bring the walk to 13000 ms, far above this bound.
    EXPECT_LT(took, 6500 + 2000);
    EXPECT_FALSE(silent[0].hasPendingDatagrams()) << "the own socket asked after the budget was gone";
}

TEST_F(StunBudgetTest, TheHelpersAnswerEndsTheWalkWithoutTheOwnSocket) {
    ScriptedWrapper helper;
    // The text is split into address and port, and both reach the caller unchanged.
    helper.stun = [](int, const std::string&, int) { return WireGuard::StunResult{true, "203.0.113.9:40123"}; };
    NatTraversalManager manager(&helper, nullptr, silentServers());
    QString host;
    int port = 0;
    ASSERT_TRUE(manager.performStunRequest(0, &host, &port));
    EXPECT_EQ(host, "203.0.113.9");
    EXPECT_EQ(port, 40123);
    EXPECT_EQ(helper.stunCalls, 1);
    // Had the own socket been used as well, its request would be waiting here, since nothing reads
    // this server's socket.
    EXPECT_FALSE(silent[0].hasPendingDatagrams());
}

}  // namespace
