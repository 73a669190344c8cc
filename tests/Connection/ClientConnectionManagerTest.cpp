#include <gtest/gtest.h>

#include <QCoreApplication>

#include "Connection/ClientConnectionManager.h"
#include "FakeConnectionHost.h"
#include "Signalling/FakeLinkClock.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

using Phase = ConnectionPhase;

const QString kServerId = "6f1c2a7e-0b3d-4c55-9a1e-2d4b6c8e0f11";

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
        QObject::connect(manager.get(), &ClientConnectionManager::connectionPhaseChanged, manager.get(),
                         [this](const QString&, Phase phase, const QString& message) {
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
        ASSERT_FALSE(host.rxQueries.isEmpty());
        manager->onTunnelRxBytesReady(host.rxQueries.takeFirst(), rxBytes);
    }
    // Lets a validation window pass without bytes; returns the number of polls it took.
    int runEmptyWindow() {
        int polls = 0;
        while (!host.rxQueries.isEmpty()) {
            answerRx(0);
            ++polls;
            clock.advance(ClientConnectionManager::kRxPollMs);
        }
        return polls;
    }
    // The current rung's tunnel comes up and stays silent; the ladder then moves on (once a tunnel it stops is
    // down).
    void failValidatedRung() {
        host.finishStart(true);
        runEmptyWindow();
        if (!host.stopDone.empty()) host.finishStop();
    }
    // Walks the ladder into the NAT-traversal rung up to the STUN query.
    void reachStun() {
        manager->connectToServer(server);
        failValidatedRung();
        failValidatedRung();
        clock.advance(ClientConnectionManager::kPortFreeWaitMs);
        ASSERT_EQ(host.stunQueries.size(), 1u);
    }
    // Walks the ladder to the NAT-traversal rung, whose preparation is refused.
    void reachStunExpectNone() {
        manager->connectToServer(server);
        failValidatedRung();
        failValidatedRung();
        clock.advance(ClientConnectionManager::kPortFreeWaitMs);
        EXPECT_TRUE(host.stunQueries.empty());
    }
    void answerStun(bool ok, const QString& ip = "198.51.100.4", int port = 45000) {
        auto done = std::move(host.stunQueries.front());
        host.stunQueries.pop_front();
        done(ok, ip, port);
    }
    // Up to the NAT-traversal request being out.
    void reachNatRequest() {
        reachStun();
        answerStun(true);
        ASSERT_EQ(host.link.sent.size(), 1);
    }
    void reachRelay() {
        reachNatRequest();
        manager->onNatTraversalResponse(kServerId, false, {}, 0);
        ASSERT_EQ(manager->getConnectionPhase(kServerId), Phase::ProxyFallback);
    }

    IsolatedAppEnvironment environment;
    FakeLinkClock clock;
    FakeConnectionHost host;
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
    EXPECT_EQ(host.endpoints, (QStringList{"192.168.1.10:40000", "203.0.113.7:40000", "192.0.2.50:40001"}));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_FALSE(completions[0].success);
    EXPECT_EQ(completions[0].message, "All remaining connection methods failed or disabled");
    EXPECT_EQ(manager->getConnectionState(kServerId), ConnectionState::Failed);
}

TEST_F(LadderTest, EachRungSucceedsOnReceivedBytes) {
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
        host = FakeConnectionHost();
        host.configs.insert(kServerId);
        completions.clear();
        manager->disconnectFromServer(kServerId);
        completions.clear();
        c.reach();
        answerRx(0);
        clock.advance(ClientConnectionManager::kRxPollMs);
        answerRx(1200);
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_TRUE(completions[0].success);
        EXPECT_EQ(completions[0].message, c.message);
        EXPECT_EQ(manager->getConnectionState(kServerId), ConnectionState::Connected);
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
    clock.advance(ClientConnectionManager::kNatPhaseTimeoutMs);
    EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::LocalNetwork);
    host.finishStop();
    EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::DirectIP);

    // The direct rung's tunnel stays up for the traversal to take down: nothing to wait for.
    host.finishStart(true);
    EXPECT_EQ(runEmptyWindow(), 5);
    EXPECT_EQ(host.stops, QStringList{kServerId});
    EXPECT_TRUE(messages.contains("Trying next method..."));
    EXPECT_EQ(manager->getConnectionPhase(kServerId), Phase::NATTraversal);
    clock.advance(ClientConnectionManager::kPortFreeWaitMs);
    answerStun(true);
    manager->onNatTraversalResponse(kServerId, true, "203.0.113.9", 41000);
    host.tunnelUpdates.front().done(true, {});
    EXPECT_EQ(runEmptyWindow(), 50);

    ASSERT_EQ(host.stopDone.size(), 1u);
    host.finishStop();
    ASSERT_EQ(manager->getConnectionPhase(kServerId), Phase::ProxyFallback);
    manager->onProxyEndpointReceived(kServerId, "192.0.2.50:40001");
    host.finishStart(true);
    EXPECT_EQ(runEmptyWindow(), 100);
}

TEST_F(LadderTest, FirstRungsRunWithoutThePhaseTimer) {
    // A tunnel start that never answers leaves the local rung waiting; only a cancellation ends it.
    manager->connectToServer(server);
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
    EXPECT_EQ(host.endpoints, (QStringList{"192.168.1.10:40000", "192.168.1.11:40000"}));
    ASSERT_EQ(host.starts.size(), 1u);
}

TEST_F(LadderTest, CancelAllFailsAttemptsAndDisconnectsSessions) {
    manager->connectToServer(server);
    host.finishStart(true);
    answerRx(1);
    Server other = server;
    other.id = QUuid("11111111-2222-4333-8444-555555555555");
    manager->connectToServer(other);
    completions.clear();
    manager->cancelAllConnections({});
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].message, "Connection cancelled by user");
    EXPECT_EQ(completions[1].message, "Disconnected by user");
    EXPECT_EQ(completions[1].phase, Phase::Idle);
    EXPECT_EQ(manager->getConnectionState(kServerId), ConnectionState::Idle);
}

}  // namespace
