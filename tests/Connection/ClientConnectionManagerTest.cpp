/*
 * Walks ClientConnectionManager through its ladder of connection methods: local network, direct
 * address, NAT traversal and relay. A fake host holds tunnel starts, stops, updates, STUN queries
 * and received-byte queries until a test answers them, and a fake clock moves when the test
 * advances it, so each wait and late answer is under control. On a rung a tunnel start is
 * answered, byte queries follow, and received bytes complete the attempt while silence leads to
 * the next rung. The reach helpers build on one another, from connecting to the STUN query, the
 * NAT request and the relay. Signals from the manager are recorded in the fixture's lists.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "Connection/ClientConnectionManager.h"
#include "FakeConnectionHost.h"
#include "Signalling/FakeLinkClock.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

using Phase = ConnectionPhase;

// Plain lower-case form without braces, as it appears in the host's records and in the messages
// sent over the link.
const QString kServerId = "6f1c2a7e-0b3d-4c55-9a1e-2d4b6c8e0f11";

// One connectionCompleted signal. The phase is the rung where the attempt ended, or Idle when no
// rung was entered or a finished session was disconnected.
struct Completion {
    bool success;
    QString message;
    Phase phase;
};

class LadderTest : public ::testing::Test {
protected:
    LadderTest() {
        IsolatedAppEnvironment::ensureCoreApplication();
        server.id = QUuid(kServerId);
        server.name = "home";
        server.allIps = {"192.168.1.10"};
        server.publicIp = "203.0.113.7";
        server.listeningPort = 40000;
        host.configs.insert(kServerId);
        // These connections belong to this manager object. Tests that replace the manager get no
        // recorded phases, messages or completions from the new one and must ask it for its phase
        // instead.
        QObject::connect(manager.get(), &ClientConnectionManager::connectionPhaseChanged, manager.get(),
                         [this](const QString&, Phase phase, const QString& message) {
                             // A rung may report several messages, so repeats of the same phase
                             // are folded into one while each message is kept.
                             if (phases.isEmpty() || phases.last() != phase) phases << phase;
                             messages << message;
                         });
        QObject::connect(manager.get(), &ClientConnectionManager::connectionCompleted, manager.get(),
                         [this](const QString&, bool success, const QString& message, Phase phase) {
                             completions.push_back({success, message, phase});
                         });
    }

    // Answers the outstanding received-byte query of the attempt.
    void answerRx(quint64 rxBytes) {
        // An ASSERT in a helper returns from the helper alone; the calling test goes on. The check
        // is needed because takeFirst() must not be called on an empty list.
        ASSERT_FALSE(host.rxQueries.isEmpty());
        manager->onTunnelRxBytesReady(host.rxQueries.takeFirst(), rxBytes);
    }
    // Lets a validation window pass without bytes; returns the number of polls it took.
    int runEmptyWindow() {
        // Each round answers zero bytes and moves the clock one poll interval so that the next
        // query can come; the loop ends when the manager stops asking. The final advance falls
        // after the last poll, so one interval of whatever wait follows has already passed on
        // return.
        int polls = 0;
        while (!host.rxQueries.isEmpty()) {
            answerRx(0);
            ++polls;
            clock.advance(ClientConnectionManager::kRxPollMs);
        }
        return polls;
    }
    // The current rung's tunnel comes up and stays silent; the ladder then moves on (once a tunnel it stops is
    // down, or after the direct rung's pause).
    void failValidatedRung() {
        host.finishStart(true);
        // Read before the window runs, because the phase may have changed by the time it is over.
        // A rung that stops its tunnel moves on inside finishStop(), while the direct rung leaves
        // its tunnel up and needs the clock.
        const bool direct = manager->getConnectionPhase(kServerId) == Phase::DirectIP;
        runEmptyWindow();
        if (!host.stopDone.empty()) host.finishStop();
        if (direct) clock.advance(ClientConnectionManager::kNextPhaseAfterDirectTimeoutMs);
    }
    // Walks the ladder into the NAT-traversal rung up to the STUN query.
    void reachStun() {
        // The two failed rungs are local and direct, so both must be enabled and the server must
        // have a single local candidate. The STUN query goes out only after the wait for the
        // tunnel's port to come free.
        manager->connectToServer(server);
        failValidatedRung();
        failValidatedRung();
        clock.advance(ClientConnectionManager::kPortFreeWaitMs);
        ASSERT_EQ(host.stunQueries.size(), 1u);
    }
    // Walks the ladder to the NAT-traversal rung, whose preparation is refused.
    void reachStunExpectNone() {
        // Same walk as reachStun(), but it checks only that no STUN query went out; callers check
        // the phase themselves.
        manager->connectToServer(server);
        failValidatedRung();
        failValidatedRung();
        clock.advance(ClientConnectionManager::kPortFreeWaitMs);
        EXPECT_TRUE(host.stunQueries.empty());
    }
    void answerStun(bool ok, const QString& ip = "198.51.100.4", int port = 45000) {
        // The callback is taken off the queue before it runs, so a query started from inside it
        // would be queued cleanly behind nothing old. A query must be waiting, since front() on an
        // empty queue is undefined.
        auto done = std::move(host.stunQueries.front());
        host.stunQueries.pop_front();
        done(ok, ip, port);
    }
    // Up to the NAT-traversal request being out.
    void reachNatRequest() {
        reachStun();
        answerStun(true);
        // Counts all messages on the link, so a test that walks the ladder twice must clear the
        // link's record or replace the host in between.
        ASSERT_EQ(host.link.sent.size(), 1);
    }
    void reachRelay() {
        reachNatRequest();
        // A refusal from the server is the quickest way on: it takes no clock time, so the relay
        // rung's timers start from zero when this returns.
        manager->onNatTraversalResponse(kServerId, false, {}, 0);
        ASSERT_EQ(manager->getConnectionPhase(kServerId), Phase::ProxyFallback);
    }

    IsolatedAppEnvironment environment;
    FakeLinkClock clock;
    FakeConnectionHost host;
    // Built from host and clock, so both are declared before it and are destroyed after it.
    std::unique_ptr<ClientConnectionManager> manager = std::make_unique<ClientConnectionManager>(host, clock);
    Server server;
    QList<Phase> phases;
    QStringList messages;
    std::vector<Completion> completions;
};

TEST_F(LadderTest, EveryRungFailingWalksTheLadderInOrderAndFails) {
    reachRelay();
    EXPECT_EQ(host.link.sent.last(), "PROXY " + kServerId);
    manager->onProxyEndpointReceived(kServerId, "192.0.2.50:40001");
    failValidatedRung();

    EXPECT_EQ(phases, (QList<Phase>{Phase::LocalNetwork, Phase::DirectIP, Phase::NATTraversal, Phase::ProxyFallback}));
    // Three addresses for four rungs: the refused NAT rung never got an endpoint to dial.
    EXPECT_EQ(host.endpoints, (QStringList{"192.168.1.10:40000", "203.0.113.7:40000", "192.0.2.50:40001"}));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_FALSE(completions[0].success);
    EXPECT_EQ(completions[0].message, "All remaining connection methods failed or disabled");
    EXPECT_EQ(manager->getConnectionState(kServerId), ConnectionState::Failed);
}

TEST_F(LadderTest, EachRungSucceedsOnReceivedBytes) {
    // reach brings one rung to the point where its tunnel is up and the first byte query waits.
    struct Case {
        const char* name;
        std::function<void()> reach;
        const char* message;
        bool natCleanedUpWithSuccess;
    };
    const std::vector<Case> cases{
        {"local",
         [&] {
             manager->connectToServer(server);
             host.finishStart(true);
         },
         "Connected via local network (192.168.1.10:40000)", false},
        {"direct",
         [&] {
             manager->connectToServer(server);
             failValidatedRung();
             host.finishStart(true);
         },
         "Connected via direct IP (203.0.113.7:40000)", false},
        {"nat",
         [&] {
             reachNatRequest();
             manager->onNatTraversalResponse(kServerId, true, "203.0.113.9", 41000);
             host.tunnelUpdates.front().done(true, {});
         },
         "Connected via NAT traversal (203.0.113.9:41000)", true},
        {"relay",
         [&] {
             reachRelay();
             manager->onProxyEndpointReceived(kServerId, "192.0.2.50:40001");
             host.finishStart(true);
         },
         "Connected via proxy fallback (192.0.2.50:40001)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new value in the same host object drops callbacks and call records left by the case
        // before. It also drops the configuration, which is why that is inserted again.
        host = FakeConnectionHost();
        host.configs.insert(kServerId);
        completions.clear();
        manager->disconnectFromServer(kServerId);
        // Cleared again because disconnecting can itself report a completion, and the check below
        // expects exactly one from the new attempt.
        completions.clear();
        c.reach();
        // One silent poll must not end the rung: 0 bytes keeps the attempt open, and 1200 bytes on
        // the next poll completes it.
        answerRx(0);
        clock.advance(ClientConnectionManager::kRxPollMs);
        answerRx(1200);
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_TRUE(completions[0].success);
        EXPECT_EQ(completions[0].message, c.message);
        EXPECT_EQ(manager->getConnectionState(kServerId), ConnectionState::Connected);
        // The successful clean-up must appear for the NAT case and be absent from the rest,
        // including the relay case, whose traversal ended in a refusal.
        EXPECT_EQ(host.nat.calls.contains("cleanup 1 0"), c.natCleanedUpWithSuccess);
    }
}

TEST_F(LadderTest, ValidationWindowsAndWhetherTheTunnelIsStopped) {
    // Local and direct give up after 5 empty polls; only the local rung stops its tunnel before moving on, and
    // it moves on when the stop is done, however long that takes.
    manager->connectToServer(server);
    host.finishStart(true);
    EXPECT_EQ(runEmptyWindow(), 5);
    EXPECT_EQ(host.stops, QStringList{kServerId});
    // However far the clock moves, the local rung stays until its stop is answered.
    clock.advance(ClientConnectionManager::kNatPhaseTimeoutMs);
    EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::LocalNetwork);
    host.finishStop();
    EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::DirectIP);

    // The direct rung's tunnel stays up for the traversal to take down; the next rung follows 2000 ms later.
    host.finishStart(true);
    EXPECT_EQ(runEmptyWindow(), 5);
    // Still the single stop from the local rung: the direct rung asked for none.
    EXPECT_EQ(host.stops, QStringList{kServerId});
    EXPECT_TRUE(messages.contains("Trying next method..."));
    // runEmptyWindow() has already spent one poll interval of the 2000 ms pause, so that is
    // subtracted here. This advance ends 1 ms short of the pause and the next one completes it.
    clock.advance(ClientConnectionManager::kNextPhaseAfterDirectTimeoutMs - ClientConnectionManager::kRxPollMs - 1);
    EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::DirectIP);
    clock.advance(1);
    EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::NATTraversal);
    clock.advance(ClientConnectionManager::kPortFreeWaitMs);
    answerStun(true);
    manager->onNatTraversalResponse(kServerId, true, "203.0.113.9", 41000);
    host.tunnelUpdates.front().done(true, {});
    // The NAT rung is given ten times as many polls as the local and direct ones, and the relay
    // rung below twice as many again: 5, 50, 100.
    EXPECT_EQ(runEmptyWindow(), 50);

    // Unlike the direct rung, the NAT rung stops its tunnel, and the relay rung begins only when
    // that stop is answered.
    ASSERT_EQ(host.stopDone.size(), 1u);
    host.finishStop();
    ASSERT_EQ(manager->getConnectionPhase(kServerId), Phase::ProxyFallback);
    manager->onProxyEndpointReceived(kServerId, "192.0.2.50:40001");
    host.finishStart(true);
    EXPECT_EQ(runEmptyWindow(), 100);
}

TEST_F(LadderTest, DebugSwitchesChooseTheFirstRungAndNoteSkippedOnes) {
    struct Case {
        QStringList switches;
        Phase first;
        QString firstMessage;
    };
    const std::vector<Case> cases{
        {{}, Phase::LocalNetwork, "Trying local network..."},
        {{"debug_skip_local_network_discovery"}, Phase::DirectIP, "Trying direct connection..."},
        {{"debug_skip_local_network_discovery", "debug_skip_public_ip"},
         Phase::NATTraversal,
         "Trying NAT traversal..."},
        {{"debug_skip_local_network_discovery", "debug_skip_public_ip", "debug_skip_nat_traversal"},
         Phase::ProxyFallback,
         "Trying proxy connection..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.switches.join(",").toStdString());
        host.settings.clear();
        for (const QString& key : c.switches) host.settings[key] = true;
        manager->disconnectFromServer(kServerId);
        // Cleared after the disconnect, so the first message checked comes from the new attempt.
        messages.clear();
        manager->connectToServer(server);
        EXPECT_EQ(messages.value(0), c.firstMessage);
        EXPECT_EQ(manager->getConnectionPhase(kServerId), c.first);
    }

    host.settings.clear();
    host.settings["debug_skip_public_ip"] = true;
    manager->disconnectFromServer(kServerId);
    // The loop above left tunnel starts unanswered. finishStart() answers the oldest one, so they
    // must go before failValidatedRung() is used.
    host.starts.clear();
    messages.clear();
    manager->connectToServer(server);
    failValidatedRung();
    // The note about the skipped rung is added to the message of the rung that follows it, here
    // after the local rung has failed.
    EXPECT_TRUE(messages.contains("Attempting NAT traversal... [Skipping Public IP]"));

    for (const char* key : {"debug_skip_local_network_discovery", "debug_skip_public_ip", "debug_skip_nat_traversal",
                            "debug_skip_proxy_fallback"})
        host.settings[key] = true;
    manager->disconnectFromServer(kServerId);
    completions.clear();
    manager->connectToServer(server);
    // With every rung switched off the attempt fails inside connectToServer(), before entering any
    // rung, so the phase is Idle.
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].message, "All connection methods disabled via debug settings");
    EXPECT_EQ(completions[0].phase, Phase::Idle);
}

TEST_F(LadderTest, LocalCandidatePortChoice) {
    struct Case {
        std::optional<int> listeningPort;
        QString currentEndpoint;
        QString legacyEndpoint;
        QString dialled;
    };
    const std::vector<Case> cases{
        {40000, "10.0.0.5:51000", "", "192.168.1.10:40000"},
        {std::nullopt, "10.0.0.5:51000", "1.2.3.4:5000", "192.168.1.10:51000"},
        {std::nullopt, "", "1.2.3.4:5000", "192.168.1.10:5000"},
        {std::nullopt, "", "", "192.168.1.10:51820"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialled.toStdString());
        manager->disconnectFromServer(kServerId);
        host.endpoints.clear();
        server.listeningPort = c.listeningPort;
        server.currentEndpoint = c.currentEndpoint;
        server.endpoint = c.legacyEndpoint;
        manager->connectToServer(server);
        EXPECT_EQ(host.endpoints.value(0), c.dialled);
    }

    // Without any address list, the host of the current endpoint is the candidate.
    manager->disconnectFromServer(kServerId);
    host.endpoints.clear();
    server.allIps.clear();
    // With neither list nor listening port, both the address and the port have to come from the
    // current endpoint.
    server.listeningPort.reset();
    server.currentEndpoint = "192.168.1.10:51820";
    manager->connectToServer(server);
    EXPECT_EQ(host.endpoints.value(0), "192.168.1.10:51820");
}

TEST_F(LadderTest, DirectAddressForms) {
    // An IPv4 address in its mapped IPv6 form is reduced to plain IPv4. Real IPv6, octets with
    // leading zeros, an address that already carries a port, and ports outside 1 to 65535 are
    // refused.
    struct Case {
        QString publicIp;
        std::optional<int> listeningPort;
        QString dialled;  // empty: the rung is skipped without a tunnel start
    };
    // What the service says about a server goes into the tunnel's configuration text only as an IPv4 endpoint.
    const std::vector<Case> cases{
        {"::ffff:203.0.113.7", {}, "203.0.113.7:51820"},
        {"203.0.113.7", 65535, "203.0.113.7:65535"},
        {"2001:db8::1", {}, ""},
        {"", {}, ""},
        {"not-an-address", {}, ""},
        {"203.0.113.7\n[Peer]\nPublicKey = x", {}, ""},
        {"203.0.113.7:1", {}, ""},
        {"203.0.113.007", {}, ""},
        {"203.0.113.7", 0, ""},
        {"203.0.113.7", 70000, ""},
        {"203.0.113.7", -1, ""},
    };
    // Makes the direct rung the first one, so the first endpoint dialled is the one under test.
    host.settings["debug_skip_local_network_discovery"] = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.publicIp.toStdString() + " port " + std::to_string(c.listeningPort.value_or(0)));
        manager->disconnectFromServer(kServerId);
        host.endpoints.clear();
        host.starts.clear();
        server.publicIp = c.publicIp;
        server.listeningPort = c.listeningPort;
        manager->connectToServer(server);
        if (c.dialled.isEmpty()) {
            // A refused address moves the attempt to the NAT rung within connectToServer(); no
            // clock time is needed.
            EXPECT_TRUE(host.endpoints.isEmpty());
            EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::NATTraversal);
        } else {
            EXPECT_EQ(host.endpoints.value(0), c.dialled);
            EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::DirectIP);
        }
    }
}

TEST_F(LadderTest, NoLocalNetworkMovesStraightToTheDirectRung) {
    host.networks.clear();
    manager->connectToServer(server);
    EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::DirectIP);
    EXPECT_EQ(host.endpoints, QStringList{"203.0.113.7:40000"});
}

TEST_F(LadderTest, RepeatedConnectAndReplacement) {
    manager->connectToServer(server);
    const auto startsBefore = host.starts.size();
    // An unchanged copy of the server. Connecting to it again while the attempt runs must not
    // start a second tunnel.
    Server sameInOtherCase = server;
    manager->connectToServer(sameInOtherCase);
    EXPECT_EQ(host.starts.size(), startsBefore);

    // Capitals and braces around the id must still find the attempt, which was stored from the
    // plain id.
    manager->cancelConnection("{" + kServerId.toUpper() + "}");
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].message, "Connection cancelled by user");

    // The cancelled attempt's tunnel start comes back late: it changes nothing.
    host.finishStart(true);
    EXPECT_TRUE(host.rxQueries.isEmpty());

    manager->connectToServer(server);
    EXPECT_EQ(manager->getConnectionState(kServerId), ConnectionState::Connecting);
    // finishStart() above took the cancelled attempt's start off the list, so the one left belongs
    // to the new attempt.
    EXPECT_EQ(host.starts.size(), 1u);
}

TEST_F(LadderTest, LateResultsOfACancelledAttemptAreDropped) {
    // Each late result arrives after the user cancelled, while a new attempt for the server is running.
    reachStun();
    manager->cancelConnection(kServerId);
    EXPECT_TRUE(host.nat.calls.contains("cleanup 0 0"));
    manager->connectToServer(server);
    // The new attempt's own local start is already counted here, so any growth would come from the
    // late answers.
    const auto startsBefore = host.starts.size();

    answerStun(true);
    // This answer names the server but not the attempt, and the new attempt is for the same
    // server. It must be turned away because that attempt, still on the local rung, has no NAT
    // request out; the relay endpoint below is refused in the same way.
    manager->onNatTraversalResponse(kServerId, true, "203.0.113.9", 41000);
    EXPECT_TRUE(host.link.sent.isEmpty());
    EXPECT_TRUE(host.tunnelUpdates.empty()) << "the cancelled attempt's NAT answer pulled the new attempt along";
    manager->onProxyEndpointReceived(kServerId, "192.0.2.50:40001");
    EXPECT_EQ(host.starts.size(), startsBefore);
    EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::LocalNetwork);
}

TEST_F(LadderTest, LateTunnelResultsOfACancelledAttemptLeaveTheNewAttemptAtTheSameRungAlone) {
    // The cancelled attempt's tunnel call answers only once a new attempt waits for its own at the same rung.
    const auto freshHost = [&] {
        // Emptying the host also clears the link's record, which reachNatRequest() needs for its
        // count of one message.
        host = FakeConnectionHost();
        host.configs.insert(kServerId);
    };
    struct Case {
        const char* name;
        // Takes the first attempt's callback out before the host is replaced, which would destroy
        // it, then brings a second attempt to the same rung and returns the old callback.
        std::function<FakeConnectionHost::TunnelResult()> reachAndTakeLate;
        Phase rung;
    };
    const std::vector<Case> cases{
        {"NAT tunnel update",
         [&] {
             reachNatRequest();
             manager->onNatTraversalResponse(kServerId, true, "203.0.113.9", 41000);
             auto late = std::move(host.tunnelUpdates.front().done);
             manager->cancelConnection(kServerId);
             freshHost();
             reachNatRequest();
             manager->onNatTraversalResponse(kServerId, true, "203.0.113.9", 41000);
             return late;
         },
         Phase::NATTraversal},
        {"relay tunnel start",
         [&] {
             reachRelay();
             manager->onProxyEndpointReceived(kServerId, "192.0.2.50:40001");
             // Starts from the earlier rungs were answered and removed, so the front one is the
             // relay's.
             auto late = std::move(host.starts.front().done);
             manager->cancelConnection(kServerId);
             freshHost();
             reachRelay();
             manager->onProxyEndpointReceived(kServerId, "192.0.2.50:40001");
             return late;
         },
         Phase::ProxyFallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager->disconnectFromServer(kServerId);
        freshHost();
        FakeConnectionHost::TunnelResult late = c.reachAndTakeLate();
        // The helpers' ASSERTs end only the helper they stand in, so this stops the test if a walk
        // went wrong.
        ASSERT_FALSE(HasFatalFailure());
        completions.clear();
        // Emptied so that any query found below was caused by the late result.
        host.rxQueries.clear();
        clock.advance(1000);
        late(true, {});
        // Matching server and rung are not enough to accept a result: both are the same for the
        // two attempts, so the manager has to tell the attempts themselves apart.
        EXPECT_TRUE(host.rxQueries.isEmpty()) << "the late result started validating the new attempt";
        EXPECT_TRUE(completions.empty());
        EXPECT_EQ(manager->getConnectionPhase(kServerId), c.rung);
        EXPECT_EQ(manager->getConnectionState(kServerId), ConnectionState::Connecting);
    }
}

TEST_F(LadderTest, ReceivedBytesForAnotherServerLeaveTheQueryWaiting) {
    manager->connectToServer(server);
    host.finishStart(true);
    // 5000 bytes would complete the attempt if the id were not compared. The query for the right
    // server stays open and is answered by the next call.
    manager->onTunnelRxBytesReady("0d0e0f00-0000-4000-8000-000000000000", 5000);
    EXPECT_TRUE(completions.empty());
    answerRx(10);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_TRUE(completions[0].success);
}

TEST_F(LadderTest, TunnelStartOfAReplacedAttemptIsIgnored) {
    manager->connectToServer(server);
    manager->cancelConnection(kServerId);
    manager->connectToServer(server);
    ASSERT_EQ(host.starts.size(), 2u);
    // Answers the older of the two starts, which belongs to the cancelled attempt. Taking it for
    // the new one would move on to the direct rung and dial a third endpoint.
    host.finishStart(false, "port in use");
    EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::LocalNetwork);
    EXPECT_EQ(host.endpoints.size(), 2) << "the old start's failure moved the new attempt on";
}

TEST_F(LadderTest, NatRungFailuresMoveOnToTheRelay) {
    const auto expectWaitingForTheAnswer = [&] {
        // Stops 1 ms before the limit to show that the rung is still waiting, then lets the limit
        // pass.
        clock.advance(ClientConnectionManager::kNatResponseTimeoutMs - 1);
        EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::NATTraversal);
        clock.advance(1);
    };
    struct Case {
        const char* name;
        std::function<void()> fail;
        // Whether a "NAT " message is expected in the link's record. The fake records a message
        // even when it reports it as not accepted, so "request not sent" counts as one too.
        bool requestSent;
    };
    const std::vector<Case> cases{
        {"preparation refused",
         [&] {
             // Host settings are made inside fail because the loop replaces the host just before
             // calling it.
             host.nat.prepareResult = false;
             reachStunExpectNone();
         },
         false},
        {"stun failed",
         [&] {
             reachStun();
             answerStun(false, {}, 0);
         },
         false},
        // The request goes without an address, or is not carried: the rung waits for its answer's time limit.
        {"no public address",
         [&] {
             reachStun();
             answerStun(true, "unknown", 45000);
             expectWaitingForTheAnswer();
         },
         true},
        {"empty public address",
         [&] {
             reachStun();
             answerStun(true, "", 45000);
             expectWaitingForTheAnswer();
         },
         true},
        {"request not sent",
         [&] {
             host.link.sendAccepted = false;
             reachStun();
             answerStun(true);
             expectWaitingForTheAnswer();
         },
         true},
        {"server refused",
         [&] {
             reachNatRequest();
             manager->onNatTraversalResponse(kServerId, false, {}, 0);
         },
         true},
        {"no answer",
         [&] {
             reachNatRequest();
             clock.advance(ClientConnectionManager::kNatResponseTimeoutMs);
         },
         true},
        {"endpoint update refused",
         [&] {
             // Here the update call itself is refused and no callback follows; in the next case it
             // is accepted and the failure comes later through the callback.
             host.tunnelUpdateResult = false;
             reachNatRequest();
             manager->onNatTraversalResponse(kServerId, true, "203.0.113.9", 41000);
         },
         true},
        {"restarted tunnel failed",
         [&] {
             reachNatRequest();
             manager->onNatTraversalResponse(kServerId, true, "203.0.113.9", 41000);
             host.tunnelUpdates.front().done(false, "failed");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager for each case leaves no attempt from the case before. The fixture's signal
        // records do not follow it, so the checks below use the phase and the host.
        manager = std::make_unique<ClientConnectionManager>(host, clock);
        host = FakeConnectionHost();
        host.configs.insert(kServerId);
        c.fail();
        EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::ProxyFallback);
        EXPECT_EQ(host.link.sent.filter("NAT ").size(), c.requestSent ? 1 : 0);
        // Moving on means more than the phase: the relay request is the last message out, and the
        // traversal has been released.
        EXPECT_EQ(host.link.sent.last(), "PROXY " + kServerId);
        EXPECT_FALSE(host.nat.active) << "the traversal was not ended";
    }
}

// The tunnel's take-down answers after the attempt ended: no STUN follows, and the traversal it holds is let go.
TEST_F(LadderTest, ATakeDownThatAnswersAfterACancelReleasesTheTraversal) {
    host.nat.holdPrepare = true;
    manager->connectToServer(server);
    failValidatedRung();
    failValidatedRung();
    ASSERT_TRUE(host.nat.pendingPrepare);
    manager->cancelConnection(kServerId);
    // Cancelling may already have recorded calls; clearing them leaves only what the late answer
    // causes, which must be a single clean-up.
    host.nat.calls.clear();
    // Reports that the tunnel is down. In a live attempt the STUN query would follow after the
    // port wait, so the clock is moved past that wait to show that none does.
    host.nat.pendingPrepare(true);
    clock.advance(ClientConnectionManager::kPortFreeWaitMs);
    EXPECT_TRUE(host.stunQueries.empty());
    EXPECT_EQ(host.nat.calls, QStringList{"cleanup 0 0"});
    EXPECT_FALSE(host.nat.natTraversalActive());
}

TEST_F(LadderTest, NatRequestCarriesTheStunMappingAndTheLocalPort) {
    // The running tunnel's port must be used throughout: it ends the request, goes to the engine's
    // prepare and keepalive calls, and is given back to the tunnel with the peer's endpoint.
    host.runningListenPort = 51888;
    reachNatRequest();
    EXPECT_EQ(host.link.sent[0], "NAT " + kServerId + " 198.51.100.4:45000 51888");
    // The order matters here: prepare comes before keepalive.
    EXPECT_EQ(host.nat.calls.mid(0, 2), (QStringList{"prepare 51888", "keepalive 51888"}));
    manager->onNatTraversalResponse(kServerId, true, "203.0.113.9", 41000);
    ASSERT_EQ(host.tunnelUpdates.size(), 1u);
    EXPECT_EQ(host.tunnelUpdates[0].endpoint, "203.0.113.9:41000");
    EXPECT_EQ(host.tunnelUpdates[0].keepalive, 3);
    EXPECT_EQ(host.tunnelUpdates[0].listenPort, 51888);
}

TEST_F(LadderTest, NatRungWithoutARunningTunnelStartsOneFirst) {
    host.settings["debug_skip_local_network_discovery"] = true;
    host.settings["debug_skip_public_ip"] = true;
    // With local and direct skipped, no earlier rung has left a tunnel up, so the NAT rung has to
    // start one before it can prepare the traversal.
    manager->connectToServer(server);
    ASSERT_EQ(host.starts.size(), 1u);
    host.finishStart(true);
    // Nothing reaches the traversal engine until the full settle time after the start has passed;
    // 1 ms less is too early.
    clock.advance(ClientConnectionManager::kNatTunnelSettleMs - 1);
    EXPECT_TRUE(host.nat.calls.isEmpty());
    clock.advance(1);
    EXPECT_EQ(host.nat.calls, QStringList{"prepare 33535"});

    // The phase timer ends a start that never answers, stopping that tunnel first.
    manager->disconnectFromServer(kServerId);
    host.settings["WireGuard/ListenPort"] = 50000;
    manager->connectToServer(server);
    // Set after connecting, so the rung still began without a running tunnel, yet there is one to
    // stop when the phase timer runs out. The relay rung follows only once that stop is answered.
    host.tunnelActive = true;
    clock.advance(ClientConnectionManager::kNatPhaseTimeoutMs);
    EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::NATTraversal);
    ASSERT_EQ(host.stopDone.size(), 1u);
    host.stopDone.front()();
    EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::ProxyFallback);
}

TEST_F(LadderTest, BackendLinkWaitForTheNatRequest) {
    // The link is checked 48 times, every 250 ms; a link back at the last check still carries the request.
    for (const bool backAtLastCheck : {true, false}) {
        SCOPED_TRACE(backAtLastCheck);
        manager = std::make_unique<ClientConnectionManager>(host, clock);
        host = FakeConnectionHost();
        host.configs.insert(kServerId);
        reachStun();
        // Taken down only now, so the walk to the STUN query is not affected by it.
        host.link.linkReady = false;
        answerStun(true);
        // 47 checks with the link down send nothing. The 48th, at 48 x 250 = 12000 ms, decides
        // between sending the request and moving on.
        clock.advance(ClientConnectionManager::kBackendCheckMs * 47);
        EXPECT_TRUE(host.link.sent.isEmpty());
        host.link.linkReady = backAtLastCheck;
        clock.advance(ClientConnectionManager::kBackendCheckMs);
        if (backAtLastCheck) {
            EXPECT_EQ(host.link.sent.size(), 1);
            EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::NATTraversal);
        } else {
            // Filtered by prefix because the relay rung may have its own request on the link by
            // now.
            EXPECT_TRUE(host.link.sent.filter("NAT ").isEmpty());
            EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::ProxyFallback);
        }
    }
}

TEST_F(LadderTest, NatTunnelUpLimitStopsTheTunnelAndMovesOn) {
    reachNatRequest();
    manager->onNatTraversalResponse(kServerId, true, "203.0.113.9", 41000);
    // The update is never answered, but the host reports a tunnel, so the limit must stop it
    // before the ladder moves on.
    host.tunnelActive = true;
    clock.advance(ClientConnectionManager::kNatTunnelUpLimitMs);
    ASSERT_EQ(host.stopDone.size(), 1u);
    host.stopDone.front()();
    EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::ProxyFallback);
    // The restarted tunnel answering afterwards is ignored.
    host.tunnelUpdates.front().done(true, {});
    EXPECT_TRUE(host.rxQueries.filter(kServerId).isEmpty());
}

TEST_F(LadderTest, NatTunnelThatAnswersAtOnceArmsNoUpLimit) {
    // The update's callback runs inside the update call, before that call returns. The limit on
    // coming up must not be armed afterwards for a tunnel that is already up.
    host.tunnelUpdateAnswersAtOnce = true;
    host.runningListenPort = 0;
    host.settings["WireGuard/ListenPort"] = 0;
    reachNatRequest();
    manager->onNatTraversalResponse(kServerId, true, "203.0.113.9", 41000);
    ASSERT_EQ(host.rxQueries.size(), 1);
    answerRx(0);
    // One byte query is still due or open, and nobody answers it, so an armed limit would be the
    // thing to move the rung on here.
    clock.advance(ClientConnectionManager::kNatTunnelUpLimitMs);
    EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::NATTraversal);
}

TEST_F(LadderTest, StunResultAfterThePhaseTimerIsDiscardedAndEndsTheTraversal) {
    reachStun();
    // Stands for a different server's tunnel that was taken down for this traversal, which ending
    // the traversal has to restore.
    host.nat.deactivated = "aaaaaaaa-0000-4000-8000-000000000000";
    clock.advance(ClientConnectionManager::kNatPhaseTimeoutMs);
    EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::ProxyFallback);
    EXPECT_TRUE(host.nat.calls.contains("cleanup 0 1")) << "another server's tunnel is brought back";
    // The STUN query was still open when the timer ended the rung. Its answer now finds the
    // attempt on the relay rung and must not send a NAT request.
    answerStun(true);
    EXPECT_TRUE(host.link.sent.filter("NAT ").isEmpty());
}

TEST_F(LadderTest, AnotherTraversalHoldingTheEngineMakesTheRungMoveOn) {
    host.nat.active = true;
    // A refused preparation means this attempt never held the engine, so moving on must not end
    // the traversal that does.
    host.nat.prepareResult = false;
    reachStunExpectNone();
    EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::ProxyFallback);
    EXPECT_TRUE(host.nat.active) << "the other traversal is left alone";
}

TEST_F(LadderTest, RelayRung) {
    reachRelay();
    // A relay endpoint while no attempt waits for one is ignored.
    manager->onProxyEndpointReceived("0d0e0f00-0000-4000-8000-000000000000", "192.0.2.50:40001");
    EXPECT_EQ(host.starts.size(), 0u);

    manager->onProxyEndpointReceived(kServerId, "192.0.2.50:40001");
    // The relay is the last rung, so a failed start ends the attempt at once and its reason goes
    // into the message.
    host.finishStart(false, "no route");
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].message, "Failed to start tunnel via proxy: no route");

    host.settings["debug_skip_local_network_discovery"] = true;
    host.settings["debug_skip_public_ip"] = true;
    host.settings["debug_skip_nat_traversal"] = true;
    manager->disconnectFromServer(kServerId);
    completions.clear();
    host.link.linkReady = false;
    manager->connectToServer(server);
    clock.advance(ClientConnectionManager::kBackendWaitLimitMs);
    // The one request counted is from the first attempt, since the link's record was not cleared.
    // The second attempt adds none.
    EXPECT_TRUE(host.link.sent.filter("PROXY").size() == 1) << "no relay request while the link is down";
    clock.advance(ClientConnectionManager::kRelayTimeoutMs);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].message, "All remaining connection methods failed or disabled")
        << "the 10 s phase timer ends the relay rung first";
}

TEST_F(LadderTest, RelayEndpointThatIsNotAnIpv4EndpointFailsTheRung) {
    // Only IPv4 with a port from 1 to 65535 is accepted, so 0 and 65536 fall just outside either
    // end.
    for (const QString endpoint : {"2001:db8::5:40001", "relay.example:40001", "192.0.2.50:0", "192.0.2.50:65536"}) {
        SCOPED_TRACE(endpoint.toStdString());
        completions.clear();
        host.endpoints.clear();
        // Needed for each round, because reachNatRequest() expects exactly one message on the
        // link.
        host.link.sent.clear();
        reachRelay();
        manager->onProxyEndpointReceived(kServerId, endpoint);
        EXPECT_TRUE(host.endpoints.filter(endpoint).isEmpty());
        // A refused endpoint fails the attempt without a tunnel start; the starts of the earlier
        // rungs were already answered and removed.
        EXPECT_EQ(host.starts.size(), 0u);
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_FALSE(completions[0].success);
        EXPECT_EQ(completions[0].message, "Invalid proxy endpoint: " + endpoint);
    }
}

TEST_F(LadderTest, RelayTimeoutAfterTheNatRung) {
    reachRelay();
    // The full limit is counted from entering the relay rung. Time spent on the NAT rung, such as
    // the wait for the port, does not shorten it.
    clock.advance(ClientConnectionManager::kNatPhaseTimeoutMs - 1);
    EXPECT_TRUE(completions.empty());
    clock.advance(1);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].message, "All remaining connection methods failed or disabled");
}

TEST_F(LadderTest, RelayLimitOfAnEarlierAttemptLeavesALaterRelayRungAlone) {
    reachRelay();
    manager->cancelConnection(kServerId);
    completions.clear();
    // Leaves the first attempt's relay limit 5000 ms away. The new attempt goes straight to the
    // relay rung, so the old limit falls due while the new one is only 5000 ms old.
    clock.advance(ClientConnectionManager::kRelayTimeoutMs - 5000);
    host.settings["debug_skip_local_network_discovery"] = true;
    host.settings["debug_skip_public_ip"] = true;
    host.settings["debug_skip_nat_traversal"] = true;
    manager->connectToServer(server);
    ASSERT_EQ(manager->getConnectionPhase(kServerId), Phase::ProxyFallback);
    clock.advance(5000);
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(completions.empty()) << completions.front().message.toStdString();
    EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::ProxyFallback);
}

TEST_F(LadderTest, MissingConfigurationIsCreatedOrTheRungGivesWay) {
    host.configs.clear();
    manager->connectToServer(server);
    EXPECT_TRUE(host.configs.count(kServerId)) << "a basic configuration fills the gap";
    EXPECT_EQ(host.starts.size(), 1u);

    // When no configuration can be made, the local and direct rungs give way without dialling and the
    // NAT-traversal rung ends the attempt.
    const std::vector<QStringList> skips{
        {}, {"debug_skip_local_network_discovery"}, {"debug_skip_local_network_discovery", "debug_skip_public_ip"}};
    host.setupResult = false;
    for (const QStringList& skipped : skips) {
        SCOPED_TRACE(skipped.join(",").toStdString());
        manager->disconnectFromServer(kServerId);
        host.configs.clear();
        host.starts.clear();
        host.endpoints.clear();
        host.settings.clear();
        for (const QString& key : skipped) host.settings[key] = true;
        completions.clear();
        manager->connectToServer(server);
        EXPECT_TRUE(host.endpoints.isEmpty());
        EXPECT_TRUE(host.starts.empty());
        // Failing to create a configuration on the NAT rung ends the attempt there; it does not go
        // on to the relay.
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].message, "Failed to create client config for NAT traversal");
        EXPECT_EQ(completions[0].phase, Phase::NATTraversal);
    }
}

TEST_F(LadderTest, MissingEngineOrLinkEndsTheAttempt) {
    host.settings["debug_skip_local_network_discovery"] = true;
    host.settings["debug_skip_public_ip"] = true;
    host.hasNat = false;
    manager->connectToServer(server);
    // The relay is not switched off here, yet the missing engine ends the attempt instead of
    // moving on to it.
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].message, "NAT traversal manager not available");

    host.settings["debug_skip_nat_traversal"] = true;
    host.hasLink = false;
    manager->connectToServer(server);
    // The list was not cleared, so the second attempt's completion is at index 1.
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[1].message, "WebSocket manager not available for proxy request");
}

TEST_F(LadderTest, FirstRungsRunWithoutThePhaseTimer) {
    // A tunnel start that never answers leaves the local rung waiting; only a cancellation ends it.
    manager->connectToServer(server);
    // Ten times the limit that ends the later rungs, with no effect on this one.
    clock.advance(10 * ClientConnectionManager::kNatPhaseTimeoutMs);
    EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::LocalNetwork);
    EXPECT_TRUE(completions.empty());
}

TEST_F(LadderTest, NextLocalCandidateWaitsForTheStoppedTunnel) {
    server.allIps = {"192.168.1.10", "192.168.1.11"};
    manager->connectToServer(server);
    host.finishStart(true);
    runEmptyWindow();
    // The next candidate needs the stopped tunnel's port: it starts when the stop is done, not on the clock.
    clock.advance(ClientConnectionManager::kNatPhaseTimeoutMs);
    EXPECT_TRUE(host.starts.empty());
    host.finishStop();
    // A silent candidate leads to the next local address before the ladder goes on to the direct
    // rung.
    EXPECT_EQ(host.endpoints, (QStringList{"192.168.1.10:40000", "192.168.1.11:40000"}));
    ASSERT_EQ(host.starts.size(), 1u);
}

TEST_F(LadderTest, CancelAllFailsAttemptsAndDisconnectsSessions) {
    manager->connectToServer(server);
    host.finishStart(true);
    answerRx(1);
    Server other = server;
    other.id = QUuid("11111111-2222-4333-8444-555555555555");
    // The first server is connected by now and this one is still on its way, so one call has to
    // handle both kinds.
    manager->connectToServer(other);
    completions.clear();
    manager->cancelAllConnections({});
    // The unfinished attempt is reported first, as cancelled, and then the live session, as
    // disconnected. Afterwards the first server's state is Idle, not Failed.
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].message, "Connection cancelled by user");
    EXPECT_EQ(completions[1].message, "Disconnected by user");
    EXPECT_EQ(completions[1].phase, Phase::Idle);
    EXPECT_EQ(manager->getConnectionState(kServerId), ConnectionState::Idle);
}

}  // namespace
