/*
 * Drives the event loop stall probe by hand, with a clock the test moves, so no test waits for
 * real time. The fixture's helpers advance that clock and then call tick, on time or late. Results
 * are read from the probe's file, one number a second, and from the log for longer stalls.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "IsolatedAppEnvironment.h"
#include "Utils/EventLoopStallProbe.h"

namespace {

class EventLoopStallProbeTest : public ::testing::Test {
protected:
    void SetUp() override { IsolatedAppEnvironment::ensureCoreApplication(); }

    // Ticks on time, every kTickMs, up to the clock reading.
    void tickOnTimeUntil(EventLoopStallProbe& probe, qint64 until) {
        // Stops at the last tick that still fits, so the clock may stay short of the target; the
        // next tick counts on from there.
        while (now + EventLoopStallProbe::kTickMs <= until) {
            now += EventLoopStallProbe::kTickMs;
            probe.tick();
        }
    }
    void tickLateBy(EventLoopStallProbe& probe, qint64 lateness) {
        // A late tick comes one full period plus the lateness after the last one, so a lateness of
        // 0 would be on time.
        now += EventLoopStallProbe::kTickMs + lateness;
        probe.tick();
    }

    QString written() const {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QString path() const { return environment.root() + "/probe.txt"; }

    IsolatedAppEnvironment environment;
    // The probe's clock reads this through the fixture, so changing it moves the probe's time.
    qint64 now = 0;
};

TEST_F(EventLoopStallProbeTest, WritesTheLongestLatenessOfEachSecond) {
    EventLoopStallProbe probe(path(), [this] { return now; });
    ASSERT_TRUE(probe.isOpen());
    probe.start();
    tickOnTimeUntil(probe, 300);
    tickLateBy(probe, 30);
    tickLateBy(probe, 5);
    tickOnTimeUntil(probe, 1200);
    tickLateBy(probe, 190);
    tickOnTimeUntil(probe, 3100);
    // With ticks of 10 ms the clock reads 300, 340, 355, 1195, 1395 and at last 3095. The first
    // second saw 30 and 5 and keeps 30, the second holds the 190, and the third had no late tick.
    // The fourth is not over, so it has no line.
    EXPECT_EQ(written(), "30\n190\n0\n");
}

TEST_F(EventLoopStallProbeTest, LogsLatenessOverTheThresholdWithTheThreadsSchedulingTimes) {
    constexpr std::int64_t kMs = 1000000;
    Os::ThreadSchedulingTimes times;
    EventLoopStallProbe probe(
        path(), [this] { return now; }, [&times] { return times; });
    probe.start();
    // These 3 ms fall to the first tick. The second must report 5 ms, not 8, so the times count
    // from the tick before and not from the start.
    times.runningNs += 3 * kMs;
    // Lateness of exactly the threshold is not logged, which is why the count below is 1 and not
    // 2.
    tickLateBy(probe, EventLoopStallProbe::kLoggedLatenessMs);
    // Of 90 ms since the last tick, 5 on a processor and 70 waiting for one.
    times.runningNs += 5 * kMs;
    times.waitingForProcessorNs += 70 * kMs;
    tickLateBy(probe, 80);
    EXPECT_EQ(environment.countInLog("the event loop stalled"), 1);
    EXPECT_EQ(environment.countInLog("the event loop stalled for 80 ms (on a processor 5 ms, waiting for one 70 ms)"),
              1);
}

TEST_F(EventLoopStallProbeTest, StaysOffWithoutItsVariable) {
    environment.setEnvironment(EventLoopStallProbe::kFileVariable, QByteArray());
    EXPECT_EQ(EventLoopStallProbe::startFromEnvironment(), nullptr);
    // An ordinary start says nothing of it.
    EXPECT_EQ(environment.countInLog("Event loop probe"), 0);
    environment.setEnvironment(EventLoopStallProbe::kFileVariable, path().toUtf8());
    EXPECT_NE(EventLoopStallProbe::startFromEnvironment(), nullptr);
    // The file exists as soon as the probe has started, before any second has passed.
    EXPECT_TRUE(QFile::exists(path()));
}

}  // namespace
