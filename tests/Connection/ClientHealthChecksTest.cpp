// The connected server's health checks against a scripted responder on loopback: their results reach the
// owner's thread, the handler and the window's signal, and results of a stopped or replaced client do not.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <chrono>
#include <thread>

#include "Connection/ClientHealthChecks.h"
#include "ScriptedResponder.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

constexpr int kLongIntervalMs = 60000;  // one probe per start is all these tests need
const QString kServer = "6f1c2a7e-0b3d-4c55-9a1e-2d4b6c8e0f11";

struct Result {
    bool replied;
    double latencyMs;
    QThread* thread;
};

class ClientHealthChecksTest : public ::testing::Test {
protected:
    ClientHealthChecksTest() { IsolatedAppEnvironment::ensureCoreApplication(); }

    void watch(ClientHealthChecks& checks) {
        checks.setResultHandler([this](bool replied, double latencyMs) {
            results.push_back({replied, latencyMs, QThread::currentThread()});
        });
    }
    // Waits without running this thread's events, so that whatever the client posts stays queued.
    static bool probed(const ScriptedResponder& responder, int probes) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (responder.probes < probes && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return responder.probes >= probes;
    }
    // Lets everything already queued for this thread run.
    static void deliverQueued() {
        for (int round = 0; round < 3; ++round) QCoreApplication::processEvents();
    }

    IsolatedAppEnvironment environment;
    std::vector<Result> results;
};

TEST_F(ClientHealthChecksTest, RepliesAndFailuresReachTheHandlerOnTheOwnersThread) {
    const struct {
        const char* name;
        ScriptedResponder::Answer answer;
        bool replied;
    } cases[] = {
        {"echo", ScriptedResponder::echo, true},
        {"garbled", [](const std::string& probe) { return std::vector<std::string>{probe + "x"}; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        results.clear();
        const QString logged = "UDP health check error: Received invalid health check response";
        const int loggedBefore = environment.countInLog(logged);
        ScriptedResponder responder(c.answer);
        ClientHealthChecks checks(responder.port);
        watch(checks);
        QSignalSpy latencies(&checks, &ClientHealthChecks::latencyMeasured);
        checks.start(kServer, "127.0.0.1", kLongIntervalMs);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !results.empty(); }, 10000));
        EXPECT_EQ(results[0].replied, c.replied);
        EXPECT_EQ(results[0].thread, QThread::currentThread());
        EXPECT_EQ(latencies.size(), c.replied ? 1 : 0);
        EXPECT_EQ(environment.countInLog(logged) - loggedBefore, c.replied ? 0 : 1);
        QSignalSpy stopped(&checks, &ClientHealthChecks::stopped);
        checks.stop();
        EXPECT_EQ(stopped.size(), 1);
        EXPECT_FALSE(checks.isRunning());
    }
}

TEST_F(ClientHealthChecksTest, ResultsOfAStoppedOrReplacedClientAreDropped) {
    ScriptedResponder responder(ScriptedResponder::echo);
    ClientHealthChecks checks(responder.port);
    watch(checks);
    QSignalSpy latencies(&checks, &ClientHealthChecks::latencyMeasured);

    // Each stop waits for the check under way, so the echo's result is queued by the time it returns.
    checks.start(kServer, "127.0.0.1", kLongIntervalMs);
    ASSERT_TRUE(probed(responder, 1));
    checks.stop();
    deliverQueued();
    EXPECT_TRUE(results.empty()) << "a result of the stopped client was applied";

    checks.start(kServer, "127.0.0.1", kLongIntervalMs);
    ASSERT_TRUE(probed(responder, 2));
    checks.start(kServer, "127.0.0.2", kLongIntervalMs);  // nothing answers there
    deliverQueued();
    EXPECT_TRUE(results.empty()) << "a result of the replaced client was applied";
    EXPECT_EQ(latencies.size(), 0);
}

TEST_F(ClientHealthChecksTest, OnlyTheEndOfTheCheckedServersSessionStopsThem) {
    ScriptedResponder responder(ScriptedResponder::echo);
    ClientHealthChecks checks(responder.port);
    checks.start(kServer, "127.0.0.1", kLongIntervalMs);
    checks.stopFor("0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d");
    EXPECT_TRUE(checks.isRunning());
    EXPECT_EQ(checks.serverId(), kServer);
    checks.stopFor(kServer.toUpper());
    EXPECT_FALSE(checks.isRunning());
}

}  // namespace
