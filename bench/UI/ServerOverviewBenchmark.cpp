// The server overview's once-a-second refresh with 200 clients from a scripted statistics source: the time of a
// refresh in which only rates changed and of one that builds every row anew (a client going offline moves all the
// others), against filling an empty overview with its rows (the reference, same run), and whether the rate-only
// refreshes kept every row widget.
//   QT_QPA_PLATFORM=offscreen build/bench/ServerOverviewBenchmark
#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "Connection/RuntimeStatsManager.h"
#include "UI/ServerOverview/ServerOverviewScreen.h"
#include "support/Median.h"
#include "support/ScriptedStatsSource.h"
#include "support/StaticServerTunnel.h"

namespace {

constexpr int kClients = 200;
constexpr int kRefreshes = 60;
constexpr int kFills = 5;

// Widgets in list order. Callers compare the pointers position by position, so a row that merely
// moved counts as replaced too.
QList<QWidget*> rowWidgets(QListWidget* list) {
    QList<QWidget*> rows;
    for (int i = 0; i < list->count(); ++i) rows << list->itemWidget(list->item(i));
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // The scripted clock starts 130 s back (60 * 2 + 10). The run ticks 126 times: 5 fills, 1
    // first fill and two loops of 60. Raising kFills or adding a loop uses up the 4 that are left.
    ScriptedStatsSource source(kClients, QDateTime::currentDateTime().addSecs(-kRefreshes * 2 - 10));
    // Time comes from the source, so a tick moves the clock on without waiting a real second. The
    // lambda holds the source by reference, so the source has to outlive the manager.
    RuntimeStatsManager stats(&source, nullptr, [&] { return source.now(); });
    StaticServerTunnel tunnel;
    const auto openOverview = [&] {
        auto screen = std::make_unique<ServerOverviewScreen>(&tunnel, nullptr, false);
        screen->setPeers(source.accountPeers());
        screen->setServerRunning(true);
        screen->resize(460, 800);
        screen->show();
        // Lets the show and its layout happen here, outside the timed call.
        QApplication::processEvents();
        return screen;
    };
    // The clock moves first, so that the update samples the source at the new time.
    const auto tick = [&] {
        source.advance(1);
        stats.updateStats();
        return stats.getServerStats();
    };

    std::vector<double> fills;
    // Each round opens a new screen, since only the first update meets an empty list. The tick
    // stays outside the timer.
    for (int i = 0; i < kFills; ++i) {
        const auto empty = openOverview();
        const ServerStats next = tick();
        QElapsedTimer timer;
        timer.start();
        empty->onStatsUpdated(next);
        fills.push_back(timer.nsecsElapsed() / 1e6);
        QApplication::processEvents();
    }

    const auto overview = openOverview();
    ServerOverviewScreen& screen = *overview;
    auto* list = screen.findChild<QListWidget*>("clientList");
    // An untimed fill, so that the loops below start from a list that has its rows.
    screen.onStatsUpdated(tick());
    QApplication::processEvents();

    std::vector<double> rateOnly;
    int rowsReplacedForRates = 0;
    for (int i = 0; i < kRefreshes; ++i) {
        // Even rounds scale by 0.8 and odd ones by 1.3, so a pair leaves 1.04 times the rate and
        // no round repeats the last one's figures.
        for (auto& client : source.clients) client.rxRate *= (i % 2 ? 1.3 : 0.8);
        const ServerStats next = tick();
        const QList<QWidget*> before = rowWidgets(list);
        QElapsedTimer timer;
        timer.start();
        screen.onStatsUpdated(next);
        rateOnly.push_back(timer.nsecsElapsed() / 1e6);
        const QList<QWidget*> after = rowWidgets(list);
        // A row past the old end counts as replaced, and that test also keeps the index within the
        // old list.
        for (int row = 0; row < after.size(); ++row)
            rowsReplacedForRates += row >= before.size() || before[row] != after[row];
        QApplication::processEvents();
    }

    std::vector<double> rebuild;
    for (int i = 0; i < kRefreshes; ++i) {
        ServerStats next = tick();
        // Offline in even rounds and online in odd ones, so the first client's state flips at
        // every refresh.
        next.devices[0].isConnected = i % 2 == 1;
        QElapsedTimer timer;
        timer.start();
        screen.onStatsUpdated(next);
        rebuild.push_back(timer.nsecsElapsed() / 1e6);
        QApplication::processEvents();
    }

    const double fast = median(rateOnly);
    const double full = median(rebuild);
    const double fill = median(fills);
    std::printf("clients: %d, refreshes: %d each, fills: %d\n", kClients, kRefreshes, kFills);
    std::printf("rate-only refresh: %.2f ms (goal under 5 ms)\n", fast);
    std::printf("every row built anew: %.2f ms\n", full);
    std::printf("filling an empty overview (reference): %.2f ms\n", fill);
    std::printf("ratios to the fill: rate-only %.3f, every row built anew %.3f\n", fast / fill, full / fill);
    std::printf("row widgets replaced by rate-only refreshes: %d\n", rowsReplacedForRates);
    // The exit code rests on the rate-only loop alone: a median of 4.9 ms with one replaced row
    // still gives 1.
    return fast < 5.0 && rowsReplacedForRates == 0 ? 0 : 1;
}
