// The NAT-type check's debounce, deferrals and result handling on a fake clock, with a scripted check.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <stdexcept>

#include "FakeLinkClock.h"
#include "IsolatedAppEnvironment.h"
#include "WireGuard/NatTypeCheckManager.h"
#include "WireGuard/NetworkAddressManager.h"

namespace {

using WireGuard::NatTypeCheckManager;
using WireGuard::NatTypeResult;

// Upper limit in real milliseconds for waiting on the worker; the debounce itself runs on the fake
// clock and costs no real time.
constexpr int kWaitMs = 10000;
const NatTypeResult kEim{"BEHAVIOR_EIM", "FILTERING_APDF", "198.51.100.1"};

// Wires the manager to a Host whose callbacks read this fixture's flags, so a test steers every
// condition by setting a member. The flags read or changed while a check may be in progress are
// atomic, because the check runs off the test thread. connectionWork and answer are plain, so
// tests change them only while no check is running.
class NatTypeCheckManagerTest : public ::testing::Test {
protected:
    NatTypeCheckManagerTest() {
        IsolatedAppEnvironment::ensureCoreApplication();
        NatTypeCheckManager::Host host;
        host.shuttingDown = [this] { return shuttingDown.load(); };
        host.servicesPresent = [] { return true; };
        host.helperReady = [this] { return helperReady.load(); };
        host.connectionWorkActive = [this] { return connectionWork; };
        // Counts before it holds or throws, so a test can see that a check has begun while
        // holdCheck still keeps it from returning, and a throwing check counts as well.
        host.checkNatType = [this] {
            ++checks;
            while (holdCheck) QThread::msleep(5);
            if (throwFromCheck) throw std::runtime_error("pipe closed");
            return answer;
        };
        manager = std::make_unique<NatTypeCheckManager>(clock, addresses, std::move(host));
        changed = std::make_unique<QSignalSpy>(manager.get(), &NatTypeCheckManager::natTypeChanged);
    }

    // Runs before the members are destroyed, so a check still looping on holdCheck can return
    // instead of spinning on while the manager goes away.
    ~NatTypeCheckManagerTest() override { holdCheck = false; }

    // Lets the countdown end and waits until the check it started has been handled.
    void fireAndSettle(qint64 ms = NatTypeCheckManager::kDebounceMs) {
        clock->advance(ms);
        // isCheckRunning() is also false when nothing was due, so this returns at once for a
        // countdown that has not ended. A failed ASSERT leaves only this helper, not the calling
        // test.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->isCheckRunning(); }, kWaitMs));
        QCoreApplication::processEvents();
    }

    IsolatedAppEnvironment environment;
    std::shared_ptr<FakeLinkClock> clock = std::make_shared<FakeLinkClock>();
    std::shared_ptr<WireGuard::NetworkAddressManager> addresses = std::make_shared<WireGuard::NetworkAddressManager>();
    std::atomic<bool> shuttingDown{false};
    std::atomic<bool> helperReady{true};
    std::atomic<bool> holdCheck{false};
    std::atomic<bool> throwFromCheck{false};
    bool connectionWork = false;
    std::atomic<int> checks{0};
    NatTypeResult answer = kEim;
    std::unique_ptr<NatTypeCheckManager> manager;
    std::unique_ptr<QSignalSpy> changed;
};

// The changes come at 0, 1000 and 2000 ms, and each restarts the countdown. After the loop the
// clock stands at 3000; 499 more make 1499 ms since the last change, still too early, and the
// final 1 ms completes 1500.
TEST_F(NatTypeCheckManagerTest, NetworkChangesWithinTheDebounceGiveOneCheckAfterTheLast) {
    for (int change = 0; change < 3; ++change) {
        manager->onNetworkChange();
        fireAndSettle(1000);
    }
    fireAndSettle(499);
    EXPECT_EQ(checks, 0);
    fireAndSettle(1);
    EXPECT_EQ(checks, 1);
    // Ten further periods without a change show that the countdown is not repeating.
    fireAndSettle(10 * NatTypeCheckManager::kDebounceMs);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(addresses->getNatTypeInfo(), kEim);
    EXPECT_EQ(changed->count(), 1);
}

TEST_F(NatTypeCheckManagerTest, EveryNetworkChangeIsLoggedAndABurstGivesOneCheck) {
    const auto changesLogged = [&] {
        int count = 0;
        for (const QString& line : environment.currentLog().split('\n'))
            count += line.contains("[INFO]") && line.contains("Detected major network change") ? 1 : 0;
        return count;
    };
    // The last change comes at 880 ms and the loop ends at 960, less than one debounce period, so
    // no check can start before fireAndSettle().
    for (int change = 0; change < 12; ++change) {
        manager->onNetworkChange();
        clock->advance(80);
    }
    EXPECT_EQ(changesLogged(), 12) << environment.currentLog().toStdString();
    fireAndSettle();
    EXPECT_EQ(checks, 1);
}

TEST_F(NatTypeCheckManagerTest, CheckDueDuringHelperInitialisationIsSkippedUntilArmedAgain) {
    helperReady = false;
    manager->scheduleCheck();
    fireAndSettle();
    EXPECT_EQ(checks, 0);
    EXPECT_FALSE(manager->isCheckScheduled());
    helperReady = true;
    // The helper is ready again, yet nothing happens for a minute: the skipped check was dropped,
    // not postponed.
    fireAndSettle(60000);
    EXPECT_EQ(checks, 0);
    // What the application core does when an initialisation result has been applied.
    manager->scheduleCheck();
    fireAndSettle();
    EXPECT_EQ(checks, 1);
}

TEST_F(NatTypeCheckManagerTest, ConnectionWorkPutsTheCheckOffFortyTimesThenItRunsAnyway) {
    connectionWork = true;
    manager->scheduleCheck();
    // Each round advances one debounce period, in which the due check finds connection work and
    // arms itself again instead of running.
    for (int deferral = 1; deferral <= NatTypeCheckManager::kMaxDeferrals; ++deferral) {
        fireAndSettle();
        ASSERT_EQ(checks, 0) << deferral;
        ASSERT_TRUE(manager->isCheckScheduled()) << deferral;
    }
    // Connection work is still active here; only the used-up number of deferrals lets this check
    // through.
    fireAndSettle();
    EXPECT_EQ(checks, 1);
    EXPECT_FALSE(manager->isCheckScheduled());
    // The count starts again after a check.
    manager->scheduleCheck();
    // Had the count not been reset, this check would run at once and make checks 2.
    fireAndSettle();
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(manager->isCheckScheduled());
}

// The steps share one manager, so each row builds on the record left by the row before. The
// changes column is a running total of signals, not the number per step.
TEST_F(NatTypeCheckManagerTest, OnlyADifferentResultReplacesTheCachedRecord) {
    const struct {
        const char* what;
        NatTypeResult answer;
        bool throws;
        NatTypeResult cached;
        int changes;
    } steps[] = {
        {"first result", kEim, false, kEim, 1},
        {"same result", kEim, false, kEim, 1},
        {"filtering alone differs",
         {"BEHAVIOR_EIM", "FILTERING_EIF", "198.51.100.1"},
         false,
         {"BEHAVIOR_EIM", "FILTERING_EIF", "198.51.100.1"},
         2},
        {"no result", {}, false, {"BEHAVIOR_EIM", "FILTERING_EIF", "198.51.100.1"}, 2},
        {"check throws", kEim, true, {"BEHAVIOR_EIM", "FILTERING_EIF", "198.51.100.1"}, 2},
    };
    EXPECT_EQ(addresses->getNatTypeInfo(), (NatTypeResult{"unknown", "unknown", "unknown"}));
    for (const auto& step : steps) {
        answer = step.answer;
        // Set before scheduling and left alone until fireAndSettle() returns, so the worker never
        // reads the answer while it is being written.
        throwFromCheck = step.throws;
        manager->scheduleCheck();
        fireAndSettle();
        EXPECT_EQ(addresses->getNatTypeInfo(), step.cached) << step.what;
        EXPECT_EQ(changed->count(), step.changes) << step.what;
    }
}

TEST_F(NatTypeCheckManagerTest, ACheckNeverOverlapsAnotherAndShutdownDropsItsResult) {
    holdCheck = true;
    manager->scheduleCheck();
    clock->advance(NatTypeCheckManager::kDebounceMs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return checks == 1; }, kWaitMs));
    // Arms a second countdown while the first check is held, so that it comes due with a check
    // still running.
    manager->onNetworkChange();
    clock->advance(NatTypeCheckManager::kDebounceMs);
    EXPECT_TRUE(manager->isCheckRunning());
    // Must be set before holdCheck is released; otherwise the check could finish and deliver its
    // result before shutdown is seen.
    shuttingDown = true;
    holdCheck = false;
    manager->waitForCheck();
    // Runs the event loop for a moment, so that a result posted to this thread would arrive and be
    // caught by the expectations below.
    QTest::qWait(50);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(changed->count(), 0);
    EXPECT_EQ(addresses->getNatTypeInfo().behavior, "unknown");
}

}  // namespace
