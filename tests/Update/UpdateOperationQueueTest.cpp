// One feed operation at a time on an injected clock: waiting, giving up, withdrawing, forgetting.

#include <gtest/gtest.h>

#include <QStringList>

#include "FakeLinkClock.h"
#include "Update/UpdateOperationQueue.h"

namespace {

// The queued closures append to log through this, so the order of its lines is the order in which
// the queue started or gave up operations.
class UpdateOperationQueueTest : public ::testing::Test {
protected:
    int enqueue(const QString& name) {
        return queue.enqueue([this, name] { log << "start " + name; }, [this, name] { log << "give up " + name; });
    }

    std::shared_ptr<FakeLinkClock> clock = std::make_shared<FakeLinkClock>();
    // Members are initialised in the order they are declared, so clock has to stay above queue,
    // which takes it here. An operation may wait 1000 ms for its turn.
    UpdateOperationQueue queue{clock, 1000};
    QStringList log;
};

// a and b are queued at 0 ms and c at 400, so c is due at 1400. b starts at 900, inside its own
// limit, and c is given up at 1400 while b still runs.
TEST_F(UpdateOperationQueueTest, OneRunsAndTheOthersWaitInTurnUntilTheirTimeIsUp) {
    enqueue("a");
    enqueue("b");
    clock->advance(400);
    enqueue("c");
    EXPECT_EQ(log, QStringList{"start a"});
    EXPECT_TRUE(queue.isBusy());
    clock->advance(500);
    queue.finish();
    EXPECT_EQ(log, (QStringList{"start a", "start b"}));
    clock->advance(499);  // c has waited 999 ms
    EXPECT_EQ(log.size(), 2);
    clock->advance(1);
    EXPECT_EQ(log, (QStringList{"start a", "start b", "give up c"}));
    queue.finish();
    EXPECT_FALSE(queue.isBusy());
    enqueue("d");
    EXPECT_EQ(log.last(), "start d");
}

// The system time set forward or back while an operation waits: it is given up after its wait all the same.
TEST(UpdateOperationQueueClockTest, ASystemTimeStepNeitherEndsNorLengthensTheWait) {
    for (const qint64 step : {qint64(3600000), qint64(-3600000)}) {
        SCOPED_TRACE(step);
        const auto clock = std::make_shared<FakeLinkClock>();
        UpdateOperationQueue queue{clock, 1000};
        QStringList log;
        const auto enqueue = [&](const QString& name) {
            queue.enqueue([&log, name] { log << "start " + name; }, [&log, name] { log << "give up " + name; });
        };
        enqueue("a");
        enqueue("b");
        clock->advance(400);
        // b was queued at 0 and the step comes at 400; 599 ms later it has waited 999, and one
        // more makes 1000. c, queued after the step, is due at 1400 and so is not in the log.
        clock->stepSystemTime(step);
        enqueue("c");  // the deadline is set again
        clock->advance(599);
        EXPECT_EQ(log, QStringList{"start a"});
        clock->advance(1);
        EXPECT_EQ(log, (QStringList{"start a", "give up b"}));
    }
}

TEST_F(UpdateOperationQueueTest, AWithdrawnOrClearedOperationHearsNothing) {
    enqueue("a");
    const int withdrawn = enqueue("b");
    enqueue("c");
    EXPECT_TRUE(queue.withdraw(withdrawn));
    EXPECT_FALSE(queue.withdraw(withdrawn));
    queue.finish();
    EXPECT_EQ(log, (QStringList{"start a", "start c"}));
    enqueue("d");
    // c is running and d is waiting here; the 5000 ms that follow are well past d's limit, yet
    // neither of its closures is called.
    queue.clear();
    EXPECT_FALSE(queue.isBusy());
    clock->advance(5000);
    EXPECT_EQ(log, (QStringList{"start a", "start c"}));
}

}  // namespace
