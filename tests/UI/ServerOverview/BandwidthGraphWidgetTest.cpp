// Rates from cumulative counters, the graph's scale ladder with its hysteresis and the grid it draws.
#include <gmock/gmock.h>

#include <QApplication>
#include <QImage>

#include "UI/ServerOverview/BandwidthGraphWidget.h"
#include "UI/ServerOverview/RateSeries.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/ThemedTest.h"

namespace {

using BandwidthGraphWidgetTest = ThemedTest<ThemeManager::Dark>;

using Sample = ConnectionStats::RateSample;
// Checks the way from cumulative byte counters to a drawn graph. RateSeries turns neighbouring
// samples into bytes per second, BandwidthGraphWidget picks a scale for the peak and labels a grid
// on it, and then paints the series its mode asks for. The widget carries its scale from one
// history to the next, so the order of the setHistory calls matters. Samples are built as seconds
// after one shared start, set 30 seconds back so that second 30 is not in the future.
const QDateTime kStart = QDateTime::currentDateTime().addSecs(-30);

// Seconds become whole milliseconds, so 0.05 is 50 ms after the start; rx and tx are running
// totals, not rates.
Sample at(double seconds, quint64 rx, quint64 tx) { return {kStart.addMSecs(qint64(seconds * 1000)), rx, tx}; }

TEST(RateSeriesTest, RatesComeOnlyFromUsablePairs) {
    // A rate is the byte difference over the time between two neighbours: 1000 bytes in half a
    // second give 2000. Pairs 50 ms or six seconds apart give none, and a counter falling from
    // 9000 to 100 gives 0 while the other direction keeps its 500.
    const struct {
        const char* what;
        std::vector<Sample> samples;
        std::vector<std::pair<quint64, quint64>> rates;
    } cases[] = {
        {"one sample", {at(0, 0, 0)}, {}},
        {"pair too close", {at(0, 0, 0), at(0.05, 500, 500)}, {}},
        {"steady", {at(0, 0, 0), at(1, 2048, 1024), at(2, 4096, 1024)}, {{2048, 1024}, {2048, 0}}},
        {"half-second step", {at(0, 0, 0), at(0.5, 1000, 0)}, {{2000, 0}}},
        {"counter went back", {at(0, 9000, 9000), at(1, 100, 9500)}, {{0, 500}}},
        {"gap of six seconds", {at(0, 0, 0), at(6, 6000, 0), at(7, 7000, 0)}, {{1000, 0}}},
        {"faster than 100 MiB/s", {at(0, 0, 0), at(1, 500ull * 1024 * 1024, 0)}, {{500ull * 1024 * 1024, 0}}},
    };
    for (const auto& each : cases) {
        std::vector<std::pair<quint64, quint64>> got;
        for (const RatePoint& point : RateSeries::fromSamples(each.samples, 60))
            got.emplace_back(point.rxRate, point.txRate);
        EXPECT_EQ(got, each.rates) << each.what;
    }
}

TEST(RateSeriesTest, SummedRatesNeverSpanDevicesThatComeAndGo) {
    // A joins with a large counter while B leaves: a delta across the devices would show a burst.
    ConnectionStats a;
    a.history = {at(1, 5000000, 0), at(2, 5001000, 0)};
    ConnectionStats b;
    b.history = {at(0, 0, 0), at(1, 3000, 100)};
    // Adding the counters first would go from 0 at second 0 to 5003000 at second 1; rates taken
    // per device give 3000 there and 1000 at second 2.
    const auto points = RateSeries::summed({&a, &b}, kStart.addSecs(3), 120000);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].rxRate, 3000u);
    EXPECT_EQ(points[0].txRate, 100u);
    EXPECT_EQ(points[1].rxRate, 1000u);

    ConnectionStats c;
    c.history = {at(1, 0, 0), at(2, 500, 0)};
    const auto both = RateSeries::summed({&a, &c}, kStart.addSecs(3), 120000);
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both[0].rxRate, 1500u) << "rates of one time add up";
    // The newest sample is from second 2, so at second 200 it is 198 s old and outside the 120 s
    // window.
    EXPECT_TRUE(RateSeries::summed({&a}, kStart.addSecs(200), 120000).empty()) << "older than the window";
}

TEST_F(BandwidthGraphWidgetTest, ScaleMovesOnlyOutsideItsBand) {
    // On a scale of 524288 the band runs from 235929.6 (45 %) to 576716.8 (110 %). A peak inside
    // it leaves the scale alone, so traffic hovering near a step does not make the axis jump back
    // and forth.
    const struct {
        double peak, current, expected;
    } cases[] = {
        {1024, 1024, 1024},             // a quiet client keeps the first scale
        {300000, 1024, 524288},         // grows to the first step above the peak
        {250000, 524288, 524288},       // above 45 %: stays
        {100000, 524288, 262144},       // below 45 %: shrinks
        {200000, 524288, 262144},       // just below 45 %: shrinks
        {560000, 524288, 524288},       // within 110 %: stays
        {2e11, 524288, 10737418240.0},  // beyond the ladder: its top
        {5000, 0, 262144},              // no scale yet: the first step
    };
    for (const auto& each : cases)
        EXPECT_EQ(BandwidthGraphWidget::chooseScale(each.peak, each.current), each.expected)
            << each.peak << " on " << each.current;
}

TEST_F(BandwidthGraphWidgetTest, GridOfQuarterMebibyteScale) {
    // Five steps of 51200 reach 256000; a sixth would be 307200, above the scale of 262144.
    const std::vector<double> expected{0, 51200, 102400, 153600, 204800, 256000};
    EXPECT_EQ(BandwidthGraphWidget::gridValues(262144), expected);
    EXPECT_EQ(BandwidthGraphWidget::axisLabel(0), "0");
    EXPECT_EQ(BandwidthGraphWidget::axisLabel(102400), "100 KB/s");
    EXPECT_EQ(BandwidthGraphWidget::axisLabel(2097152), "2 MB/s");
}

TEST_F(BandwidthGraphWidgetTest, HistoryKeepsScaleAcrossCallsAndEmptyHistory) {
    BandwidthGraphWidget graph;
    graph.setMode(BandwidthGraphWidget::DownloadOnly);
    graph.setHistory({at(0, 0, 0), at(1, 300000, 0), at(2, 600000, 0)});
    EXPECT_EQ(graph.points().size(), 2u);
    EXPECT_EQ(graph.downloadScale(), 524288);
    EXPECT_EQ(graph.uploadScale(), 1024) << "a quiet upload keeps its own scale";
    EXPECT_EQ(graph.displayScale(), 524288);
    graph.setHistory({});
    EXPECT_TRUE(graph.points().empty());
    EXPECT_EQ(graph.downloadScale(), 524288);
    // A scale chosen afresh for 250000 would be 262144, so 524288 here shows that the empty
    // history did not reset it.
    graph.setHistory({at(0, 0, 0), at(1, 250000, 0)});
    EXPECT_EQ(graph.downloadScale(), 524288);
    // 100000 is below 45 % of 524288, so now the kept scale does shrink.
    graph.setHistory({at(0, 0, 0), at(1, 100000, 0)});
    EXPECT_EQ(graph.downloadScale(), 262144);
}

// Pixels of the theme's grid colour in the plot: they flip when the theme does.
int pixelsNear(const QImage& image, const QColor& color) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor p = image.pixelColor(x, y);
            // The tolerance of 40 a channel takes in slightly blended shades, and the alpha limit
            // leaves out almost transparent pixels.
            if (std::abs(p.red() - color.red()) < 40 && std::abs(p.green() - color.green()) < 40 &&
                std::abs(p.blue() - color.blue()) < 40 && p.alpha() > 20)
                ++count;
        }
    return count;
}

TEST_F(BandwidthGraphWidgetTest, DrawsOnlyItsModesSeries) {
    BandwidthGraphWidget graph;
    graph.resize(300, 140);
    std::vector<Sample> history;
    // Seconds 10 to 30 at a steady 200000 bytes/s down and 40000 up, so both directions have
    // something to draw.
    for (int i = 0; i <= 20; ++i) history.push_back(at(10 + i, quint64(i) * 200000, quint64(i) * 40000));
    for (auto [mode, blue, green] : {std::tuple{int(BandwidthGraphWidget::DownloadOnly), true, false},
                                     std::tuple{int(BandwidthGraphWidget::UploadOnly), false, true},
                                     std::tuple{int(BandwidthGraphWidget::Both), true, true}}) {
        // One widget serves the three modes in turn, so a series left over from the mode before
        // would be counted too.
        graph.setMode(mode);
        graph.setHistory(history);
        const QImage image = graph.grab().toImage();
        EXPECT_EQ(pixelsNear(image, QColor(59, 130, 246)) > 50, blue) << "mode " << mode;
        EXPECT_EQ(pixelsNear(image, QColor(34, 197, 94)) > 50, green) << "mode " << mode;
    }
}

}  // namespace
