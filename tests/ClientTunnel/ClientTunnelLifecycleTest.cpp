/*
 * Runs ClientTunnelLifecycle against a fake tunnel control that queues starts and stops until a
 * test completes them, so overlapping calls can answer in a chosen order. A test asks the
 * lifecycle for starts and stops, then completes queued operations by index and compares the
 * recorded statuses, stored id and callback results with the lifecycle's own state. The common
 * thread is which answer still counts: an answer outdated by a later start, stop or NAT traversal
 * must not change the state that the later call set up.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <algorithm>
#include <deque>

#include "ClientTunnel/ClientTunnelLifecycle.h"
#include "ClientTunnel/IAsyncTunnelControl.h"
#include "Utils/Logger.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

// Holds every start and stop until the test lets it complete, in whatever order it chooses.
class FakeTunnelControl : public IAsyncTunnelControl {
public:
    // The flag tells which completion is filled; the other stays empty and must not be called.
    // finalTraffic is left empty by both calls, so a completed stop reports no traffic.
    struct Pending {
        bool activation;
        std::string tunnelId;
        Completion completion;
        StopCompletion stopCompletion;
        std::optional<Traffic> finalTraffic;
    };
    // Oldest operation first. Indexes shift down after each completion, so two calls of
    // complete(0) finish the two oldest in turn.
    std::deque<Pending> pending;

    // It only queues, so no completion runs inside the lifecycle's own call.
    void activateAsync(const std::string& id, Completion completion) override {
        pending.push_back({true, id, std::move(completion), {}, {}});
    }
    void deactivateAsync(const std::string& id, StopCompletion completion) override {
        pending.push_back({false, id, {}, std::move(completion), {}});
    }
    // Completes the n-th operation still pending.
    Pending complete(std::size_t n, bool success = true, const std::string& error = {}) {
        // The entry is copied out and erased before its completion runs, because a completion may
        // queue another operation: an outdated start asks for a new stop from within it. An index
        // past the end makes at() throw, so an operation that was never asked for fails the test.
        Pending operation = pending.at(n);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(n));
        if (operation.activation)
            operation.completion(success, error);
        else
            operation.stopCompletion(success, error, operation.finalTraffic);
        return operation;
    }
};

class ClientTunnelLifecycleTest : public ::testing::Test {
protected:
    // The lifecycle is built from control, and its callbacks write statuses and savedId, so these
    // are declared before it and outlive it.
    IsolatedAppEnvironment environment;
    FakeTunnelControl control;
    QStringList statuses;
    // "unset" tells an id that was never stored from one that was cleared, which stores an empty
    // string.
    QString savedId = "unset";
    ClientTunnelLifecycle lifecycle{
        control, {[this](const QString& s) { statuses << s; }, [this](const QString& id) { savedId = id; }}};
    QStringList results;
    // Success adds "ok" and failure adds the error text, so one list shows the outcomes and their
    // order.
    ClientTunnelLifecycle::StartCallback record = [this](bool ok, const QString& error) {
        results << (ok ? QStringLiteral("ok") : error);
    };
};

// Spaces, braces, capitals and a newline on purpose: the tests start and stop with this form and
// expect kId back.
const QString kServer = " {6F1C2D3E-0000-4000-8000-00000000000A}\n";
const QString kId = "6f1c2d3e-0000-4000-8000-00000000000a";

TEST_F(ClientTunnelLifecycleTest, StartRecordsTheNormalisedTunnel) {
    lifecycle.startClientTunnel(kServer, record);
    EXPECT_EQ(control.complete(0).tunnelId, kId.toStdString());
    EXPECT_EQ(lifecycle.activeTunnelId(), kId);
    EXPECT_TRUE(lifecycle.isTunnelActive());
    EXPECT_EQ(savedId, kId);
    EXPECT_EQ(statuses, QStringList{"Connected to " + kId});
    EXPECT_EQ(results, QStringList{"ok"});
}

// An id written another way than the plain lower-case form is logged with what it became; a plain one is not.
TEST_F(ClientTunnelLifecycleTest, AnIdThatNeedsConvertingIsLogged) {
    // The log level is shared by the whole process, so it is put back below. The checks between
    // are EXPECTs, which let the test run on to that line when they fail.
    const int level = Logger::getLogLevel();
    Logger::setLogLevel(Logger::Debug);
    const struct {
        QString given;
        bool converted;
    } cases[] = {{kServer, true}, {kId.toUpper(), true}, {"{" + kId + "}", true}, {kId, false}, {" " + kId, false}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.given.toStdString());
        // The log keeps growing over the cases, so each case compares with the count just before
        // it. A space around a plain id is trimmed without a log line.
        const int before = environment.countInLog("UuidUtils::normalize converted");
        EXPECT_EQ(ClientTunnelLifecycle::normalizeId(each.given), kId);
        EXPECT_EQ(environment.countInLog("UuidUtils::normalize converted"), before + (each.converted ? 1 : 0));
    }
    Logger::setLogLevel(level);
    EXPECT_EQ(
        environment.countInLog("[UuidUtils:0] UuidUtils::normalize converted '" + kId.toUpper() + "' -> '" + kId + "'"),
        1);
}

// The queue holds the start, then the stop. Completing the start finds it outdated, so its caller
// gets an error and a second stop joins the queue; both stops then report "Disconnected" and no
// "Connected" is ever shown.
TEST_F(ClientTunnelLifecycleTest, StartThatCompletesAfterAStopIsStoppedAgain) {
    lifecycle.startClientTunnel(kServer, record);
    lifecycle.stopClientTunnel(kServer);
    control.complete(0);
    EXPECT_EQ(results, QStringList{"The tunnel was stopped or restarted while it came up"});
    EXPECT_FALSE(lifecycle.isTunnelActive());
    ASSERT_EQ(control.pending.size(), 2u);
    EXPECT_FALSE(control.pending.back().activation);
    control.complete(0);
    control.complete(0);
    EXPECT_EQ(statuses, QStringList({"Disconnected", "Disconnected"}));
    EXPECT_TRUE(lifecycle.latestClientActivation(kId).stopRequested);
}

// The newer start, at index 1, answers first and owns the tunnel. The older one then reports an
// error but queues no stop, since that would take down the newer start's tunnel; hence the empty
// queue.
TEST_F(ClientTunnelLifecycleTest, EarlierStartLeavesTheTunnelToTheLaterOne) {
    lifecycle.startClientTunnel(kServer, record);
    lifecycle.startClientTunnel(kServer, record);
    control.complete(1);
    control.complete(0);
    EXPECT_EQ(results, QStringList({"ok", "The tunnel was stopped or restarted while it came up"}));
    EXPECT_TRUE(lifecycle.isTunnelActive());
    EXPECT_TRUE(control.pending.empty());
}

// With the stop at index 0 and the new start at index 1, the start answers first. The stop's later
// success must not mark the tunnel down.
TEST_F(ClientTunnelLifecycleTest, LateStopLeavesALaterStartAlone) {
    lifecycle.startClientTunnel(kServer, record);
    control.complete(0);
    lifecycle.stopClientTunnel(kServer);
    lifecycle.startClientTunnel(kServer, record);
    control.complete(1);
    control.complete(0);
    EXPECT_TRUE(lifecycle.isTunnelActive());
    EXPECT_EQ(statuses.last(), "Connected to " + kId);
}

TEST_F(ClientTunnelLifecycleTest, OutdatedFailureChangesNothing) {
    lifecycle.startClientTunnel(kServer, record);
    control.complete(0);
    lifecycle.startClientTunnel(kServer, record);
    lifecycle.startClientTunnel(kServer, record);
    // This is the second start, already outdated by the third, so its failure is ignored. The next
    // complete(0) is the third and newest start: its failure clears the state and the stored id.
    control.complete(0, false, "timeout");
    EXPECT_TRUE(lifecycle.isTunnelActive());
    control.complete(0, false, "timeout");
    EXPECT_FALSE(lifecycle.isTunnelActive());
    EXPECT_EQ(savedId, "");
    EXPECT_EQ(statuses.last(), "Disconnected");
}

// The stop callback runs even when the stop fails, so a caller is not left waiting. "helper busy"
// keeps the tunnel active; "Tunnel ID not found" means there is nothing left to stop.
TEST_F(ClientTunnelLifecycleTest, StopOfAnUnknownTunnelCountsAsDoneOtherFailuresKeepTheState) {
    lifecycle.startClientTunnel(kServer, record);
    control.complete(0);
    bool called = false;
    lifecycle.stopClientTunnel(kServer, [&] { called = true; });
    control.complete(0, false, "helper busy");
    EXPECT_TRUE(called);
    EXPECT_TRUE(lifecycle.isTunnelActive());
    lifecycle.stopClientTunnel(kServer);
    control.complete(0, false, "Tunnel ID not found");
    EXPECT_FALSE(lifecycle.isTunnelActive());
}

// A failed attempt's clean-up and the program's own stop come together: the second stop waits for the
// deactivation under way instead of racing it in the tunnel layer. After a start the next stop asks again.
TEST_F(ClientTunnelLifecycleTest, AStopWhileOneIsUnderWayWaitsForItUnlessAStartCameBetween) {
    lifecycle.startClientTunnel(kServer, record);
    control.complete(0);
    QStringList done;
    lifecycle.stopClientTunnel(kServer, [&] { done << "first"; });
    lifecycle.stopClientTunnel(kServer, [&] { done << "second"; });
    ASSERT_EQ(control.pending.size(), 1u) << "the tunnel layer was asked twice";
    EXPECT_TRUE(done.isEmpty());
    control.complete(0);
    // One deactivation answers both callers, in the order they asked.
    EXPECT_EQ(done, (QStringList{"first", "second"}));
    EXPECT_FALSE(lifecycle.isTunnelActive());

    lifecycle.startClientTunnel(kServer, record);
    control.complete(0);
    lifecycle.stopClientTunnel(kServer);
    lifecycle.startClientTunnel(kServer, record);
    lifecycle.stopClientTunnel(kServer);
    // Nothing has been completed since the first of these stops, so the queue is stop, start,
    // stop. The start between them keeps the second stop from joining the first.
    const auto deactivations = std::count_if(control.pending.begin(), control.pending.end(),
                                             [](const auto& operation) { return !operation.activation; });
    EXPECT_EQ(deactivations, 2) << "a stop after a new start must take that start's tunnel down";
}

// A NAT traversal takes the running tunnel down to free its port and brings it back itself: the state follows
// without a start or stop, the stored id stays, and a start that was still under way belongs to the past.
TEST_F(ClientTunnelLifecycleTest, NatTraversalMarksTheTunnelDownAndBackAndOutdatesAStartUnderWay) {
    lifecycle.startClientTunnel(kServer, record);
    control.complete(0);
    lifecycle.startClientTunnel(kServer, record);

    lifecycle.markInactiveForNatTraversal(kId);
    EXPECT_FALSE(lifecycle.isTunnelActive());
    EXPECT_TRUE(lifecycle.activeTunnelId().isEmpty());
    EXPECT_EQ(savedId, kId);
    lifecycle.markActiveAfterNatTraversal(kId);
    EXPECT_TRUE(lifecycle.isTunnelActive());
    EXPECT_EQ(lifecycle.activeTunnelId(), kId);

    // This failure belongs to the second start, still queued since before the traversal. It must
    // add no status either, so the list ends with the traversal's own "Disconnected" and
    // "Connected".
    control.complete(0, false, "port in use");
    EXPECT_TRUE(lifecycle.isTunnelActive()) << "an outdated failure took the restored tunnel's state";
    EXPECT_EQ(statuses, (QStringList{"Connected to " + kId, "Disconnected", "Connected to " + kId}));
}

}  // namespace
