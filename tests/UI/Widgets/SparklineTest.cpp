// The sparklines' data handling: rates from cumulative counters, the adapting scale, the measured sample
// interval and the latency history, on a clock the test moves.
#include <gmock/gmock.h>

#include <QApplication>
#include <QMouseEvent>

#include "UI/Widgets/LatencySparkline.h"
#include "UI/Widgets/ThroughputSparkline.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

const QDateTime kStart(QDate(2026, 12, 13), QTime(10, 0));

ConnectionStats::RateSample at(qint64 ms, quint64 rx, quint64 tx) { return {kStart.addMSecs(ms), rx, tx}; }

struct FakeMonotonic {
    qint64 nowMs = 50000;
    Sparkline::MonotonicClock clock() {
        return [this] { return nowMs; };
    }
};

std::vector<double> valuesOf(const Sparkline& line, int index) { return line.currentSeries().at(index).values; }

TEST(ThroughputSparklineTest, DerivesRatesFromConsecutiveCounters) {
    const struct {
        const char* name;
        std::vector<ConnectionStats::RateSample> samples;
        std::vector<double> download;
        std::vector<double> upload;
    } cases[] = {
        {"steady", {at(0, 0, 0), at(1000, 2048, 512), at(3000, 6144, 512)}, {2048, 2048}, {512, 0}},
        {"half second", {at(0, 1000, 0), at(500, 2000, 100)}, {2000}, {200}},
        // The tunnel was made again: its counters restart below the last ones.
        {"counter reset", {at(0, 900000, 5000), at(1000, 1000, 6000), at(2000, 3000, 7000)}, {0, 2000}, {1000, 1000}},
        {"same time", {at(0, 0, 0), at(0, 5000, 5000), at(1000, 6000, 6000)}, {1000}, {1000}},
        {"time goes back", {at(1000, 0, 0), at(500, 5000, 5000)}, {}, {}},
        {"one sample", {at(0, 10, 10)}, {}, {}},
        {"none", {}, {}, {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ThroughputSparkline line;
        line.setSamples(each.samples);
        ASSERT_EQ(line.currentSeries().size(), 2);
        EXPECT_EQ(line.currentSeries().at(0).name, "Download");
        EXPECT_EQ(line.currentSeries().at(1).name, "Upload");
        EXPECT_THAT(valuesOf(line, 0), ElementsAreArray(each.download));
        EXPECT_THAT(valuesOf(line, 1), ElementsAreArray(each.upload));
    }
}

TEST(ThroughputSparklineTest, KeepsTheNewestRatesAndScrollsOnlyForANewSample) {
    FakeMonotonic monotonic;
    ThroughputSparkline line;
    line.setMonotonicClock(monotonic.clock());
    line.setMaxSamples(3);
    std::vector<ConnectionStats::RateSample> history;
    for (int i = 0; i <= 5; ++i) history.push_back(at(i * 1000, static_cast<quint64>(i * i) * 1000, 0));
    line.setSamples(history);
    EXPECT_THAT(valuesOf(line, 0), ElementsAre(5000, 7000, 9000));
    EXPECT_DOUBLE_EQ(line.scrollOffset(), 1.0);

    monotonic.nowMs += 400;
    line.setSamples(history);
    EXPECT_DOUBLE_EQ(line.scrollOffset(), 0.6) << "the same history again must not restart the scroll";
    history.push_back(at(6000, 36000, 0));
    line.setSamples(history);
    EXPECT_DOUBLE_EQ(line.scrollOffset(), 1.0);
}

TEST(SparklineTest, ScaleRisesAtOnceAndShrinksByAtMostEightPercentPerUpdate) {
    Sparkline line;
    line.setMinimumScale(10);
    line.setSeries({}, false);
    EXPECT_DOUBLE_EQ(line.targetScale(), 10);
    line.setSeries({{"a", "", Qt::white, Qt::black, {1, 1000}}}, false);
    EXPECT_DOUBLE_EQ(line.targetScale(), 1000);
    line.setSeries({{"a", "", Qt::white, Qt::black, {1, 100}}}, false);
    EXPECT_DOUBLE_EQ(line.targetScale(), 920);
    line.setSeries({{"a", "", Qt::white, Qt::black, {1, 100}}}, false);
    EXPECT_DOUBLE_EQ(line.targetScale(), 920 * 0.92);
    // A single point per series does not hold the scale up.
    line.setSeries({{"a", "", Qt::white, Qt::black, {3}}}, false);
    EXPECT_DOUBLE_EQ(line.targetScale(), 10);
}

TEST(SparklineTest, DisplayScaleEasesToTheTargetAndTheTimerStopsOnceSettled) {
    FakeMonotonic monotonic;
    Sparkline line;
    line.setMonotonicClock(monotonic.clock());
    line.resize(200, Sparkline::kHeight);
    line.show();
    line.setSeries({{"a", "", Qt::white, Qt::black, {0, 500}}}, true);
    EXPECT_TRUE(line.isAnimating());
    line.onAnimationTick();
    EXPECT_DOUBLE_EQ(line.displayScale(), 1 + (500 - 1) * 0.18);
    for (int tick = 0; tick < 60; ++tick) line.onAnimationTick();
    EXPECT_DOUBLE_EQ(line.displayScale(), 500);
    EXPECT_TRUE(line.isAnimating()) << "the newest point has not scrolled in yet";
    monotonic.nowMs += 1000;
    line.onAnimationTick();
    EXPECT_FALSE(line.isAnimating());
    line.hide();
    line.setSeries({{"a", "", Qt::white, Qt::black, {0, 900}}}, true);
    EXPECT_FALSE(line.isAnimating()) << "a hidden sparkline must not animate";
}

TEST(SparklineTest, SampleIntervalFollowsOnlyPlausibleGaps) {
    const struct {
        qint64 gapMs;
        double interval;
    } cases[] = {{2000, 1400}, {500, 800}, {100, 1000}, {50, 1000}, {15000, 1000}, {14999, 0.6 * 1000 + 0.4 * 14999}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.gapMs);
        FakeMonotonic monotonic;
        Sparkline line;
        line.setMonotonicClock(monotonic.clock());
        line.setSeries({{"a", "", Qt::white, Qt::black, {1, 2}}}, true);
        monotonic.nowMs += each.gapMs;
        line.setSeries({{"a", "", Qt::white, Qt::black, {1, 2, 3}}}, true);
        EXPECT_DOUBLE_EQ(line.sampleIntervalMs(), each.interval);
        // The clock restarts in every case.
        EXPECT_DOUBLE_EQ(line.scrollOffset(), 1.0);
    }
}

TEST(SparklineTest, KeepsAtLeastTwoSamplePositions) {
    Sparkline line;
    for (int n : {0, 1, 2}) {
        line.setMaxSamples(n);
        EXPECT_EQ(line.maxSamples(), 2);
    }
    line.setMaxSamples(60);
    EXPECT_EQ(line.maxSamples(), 60);
}

TEST(LatencySparklineTest, SamplesOnlyOnceALatencyIsKnownAndOncePerTick) {
    LatencySparkline line;
    line.setMaxSamples(3);
    line.addSample(kStart);
    EXPECT_TRUE(valuesOf(line, 0).empty()) << "no latency measured yet";
    line.setLatency(12);
    line.addSample(kStart);
    line.addSample(kStart);
    EXPECT_THAT(valuesOf(line, 0), ElementsAre(12));
    line.setLatency(0);
    line.addSample(kStart.addSecs(1));
    line.setLatency(-4);
    line.addSample(QDateTime());
    line.setLatency(30);
    line.addSample(QDateTime());
    EXPECT_THAT(valuesOf(line, 0), ElementsAre(0, 0, 30));

    line.reset();
    EXPECT_TRUE(valuesOf(line, 0).empty());
    line.addSample(kStart.addSecs(5));
    line.setLatency(0);
    line.addSample(kStart.addSecs(6));
    EXPECT_TRUE(valuesOf(line, 0).empty()) << "a reset waits for a positive latency again";
    EXPECT_EQ(line.currentSeries().at(0).name, "Latency");
}

TEST(SparklineTest, ReadoutTexts) {
    LatencySparkline latency;
    ThroughputSparkline throughput;
    const struct {
        const Sparkline* line;
        double value;
        const char* text;
    } cases[] = {
        {&latency, 0, "\u2013"},   {&latency, 0.49, "\u2013"},      {&latency, 0.5, "1 ms"},
        {&latency, 41.6, "42 ms"}, {&throughput, 512, "512.0 B/s"}, {&throughput, 1536, "1.5 KB/s"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.text);
        EXPECT_EQ(each.line->formatValue(each.value), QString::fromUtf8(each.text));
    }
}

// Paints under the mouse: a readout for a hovered sample is drawn only with two points or more.
TEST(SparklineTest, HoverReadoutNeedsTwoPoints) {
    const struct {
        std::vector<double> values;
        bool readout;
    } cases[] = {{{30}, false}, {{10, 30}, true}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.values.size());
        Sparkline line;
        line.setSecondsPerSample(1);
        line.resize(240, Sparkline::kHeight);
        line.setSeries({{"Latency", "", Qt::red, Qt::red, each.values}}, false);
        const QImage legend = line.grab().toImage();
        QMouseEvent move(QEvent::MouseMove, QPointF(238, 40), QPointF(238, 40), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(&line, &move);
        const QImage hovered = line.grab().toImage();
        EXPECT_EQ(legend != hovered, each.readout);
    }
}

}  // namespace
