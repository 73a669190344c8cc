// The one-second refresh's figures: rates only between consecutive readings of the same connection, the
// history limit, and the duration and last-activity texts.
#include <gmock/gmock.h>

#include <QCoreApplication>

#include "UI/ServerDetails/ConnectionRateSampler.h"

namespace {

// Runs tables of made-up counter readings through the sampler and checks the rates it returns and
// the history it keeps, then checks the texts made from durations and handshake times. Every time
// is an offset from one fixed start, so no result depends on the real clock. A sampler carries its
// baseline from one add to the next, so the order of the readings within a case matters and each
// case gets a new sampler.
const QDateTime kSamplingStart(QDate(2026, 12, 13), QTime(10, 0));
constexpr quint64 kGiB = 1073741824;

struct Reading {
    QString connection;
    qint64 atMs;
    quint64 rx;
    quint64 tx;
    // -1: no rates expected (too soon).
    double rxRate;
    // Not looked at when rxRate is negative, since the whole result is then expected to be empty.
    double txRate;
};

TEST(ConnectionRateSamplerTest, RatesComeOnlyFromConsecutiveReadingsOfOneConnection) {
    const struct {
        const char* name;
        std::vector<Reading> readings;
        // Baselines and readings that come too soon add no sample. In the last case "a" and "b"
        // each yield one, yet 1 is expected, because a change of connection also drops the old
        // history.
        size_t historySize;
    } cases[] = {
        {"baseline then steady", {{"a", 0, 5000, 100, 0, 0}, {"a", 1000, 7048, 612, 2048, 512}}, 1},
        {"too soon keeps the baseline",
         {{"a", 0, 0, 0, 0, 0}, {"a", 400, 800, 0, -1, -1}, {"a", 1000, 2000, 0, 2000, 0}},
         1},
        {"exactly half a second is too soon", {{"a", 0, 0, 0, 0, 0}, {"a", 500, 10, 10, -1, -1}}, 0},
        {"counter went backwards",
         {{"a", 0, 10000, 10000, 0, 0}, {"a", 1000, 9000, 10500, 0, 500}, {"a", 2000, 9500, 11000, 500, 500}},
         2},
        {"five GiB in a second is capped", {{"a", 0, 0, 0, 0, 0}, {"a", 1000, 5 * kGiB, 0, double(kGiB), 0}}, 1},
        // Another tunnel's counters are never measured against the last one's.
        {"new connection is a new baseline",
         {{"a", 0, 0, 0, 0, 0},
          {"a", 1000, 900000, 900000, 900000, 900000},
          {"b", 2000, 2000000, 1000000, 0, 0},
          {"b", 3000, 2002000, 1000010, 2000, 10}},
         1},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ConnectionRateSampler sampler;
        for (const Reading& reading : each.readings) {
            SCOPED_TRACE(reading.atMs);
            const auto rates =
                sampler.add(reading.connection, kSamplingStart.addMSecs(reading.atMs), reading.rx, reading.tx);
            if (reading.rxRate < 0) {
                EXPECT_FALSE(rates.has_value());
                // There is no value to compare here, and reading the empty optional below would be
                // undefined.
                continue;
            }
            ASSERT_TRUE(rates.has_value());
            EXPECT_DOUBLE_EQ(rates->rxBytesPerSecond, reading.rxRate);
            EXPECT_DOUBLE_EQ(rates->txBytesPerSecond, reading.txRate);
        }
        EXPECT_EQ(sampler.history().size(), each.historySize);
    }
}

TEST(ConnectionRateSamplerTest, KeepsTheNewest120SamplesAndForgetsThemOnReset) {
    ConnectionRateSampler sampler;
    // These are 122 readings. Second 0 is the baseline and seconds 1 to 121 give 121 samples, so
    // the limit of 120 drops second 1. The last sample holds the counter itself, 121 * 10 = 1210,
    // not a rate.
    for (int second = 0; second <= 121; ++second) sampler.add("a", kSamplingStart.addSecs(second), second * 10, 0);
    ASSERT_EQ(sampler.history().size(), 120u);
    EXPECT_EQ(sampler.history().front().time, kSamplingStart.addSecs(2));
    EXPECT_EQ(sampler.history().back().rxBytes, 1210u);
    sampler.reset();
    EXPECT_TRUE(sampler.history().empty());
    EXPECT_FALSE(sampler.hasBaseline());
    // After the reset even the same connection starts from a new baseline, so the jump to 999999
    // counts as no traffic.
    EXPECT_DOUBLE_EQ(sampler.add("a", kSamplingStart.addSecs(200), 999999, 0)->rxBytesPerSecond, 0);
}

TEST(ConnectionFiguresTest, DurationAndLastActivityTexts) {
    const struct {
        qint64 seconds;
        const char* text;
    } durations[] = {{0, "00:00:00"}, {59, "00:00:59"}, {3725, "01:02:05"}, {360000, "100:00:00"}};
    // Hours are not wrapped into days: 360000 / 3600 gives 100, which takes three digits.
    for (const auto& each : durations)
        EXPECT_EQ(ConnectionFigures::durationText(each.seconds), each.text) << each.seconds;

    const QDateTime now = kSamplingStart;
    const qint64 nowSec = now.toSecsSinceEpoch();
    const struct {
        std::optional<qint64> handshake;
        const char* text;
    } ages[] = {{std::nullopt, "Never"},
                {0, "Never"},
                {86400, "Never"},
                {nowSec - 30, "30 seconds ago"},
                {nowSec - 90, "1 minutes ago"},
                {nowSec - 7200, "2 hours ago"},
                {nowSec - 30 * 3600, "1 days ago"},
                {nowSec + 60, "Never"}};
    // Ages are cut down to whole units, so 90 seconds is 1 minute and 30 hours is 1 day. A time
    // just after the epoch, such as 86400, or one in the future reads as "Never".
    for (const auto& each : ages)
        EXPECT_EQ(ConnectionFigures::lastActiveText(each.handshake, now), each.text) << each.text;
}

}  // namespace
