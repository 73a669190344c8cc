// A theme switch with pages of the program alive: the server overview with 200 client rows shown, and the helper's
// start-up page hidden beside it as in the window's stack. Measured: the switch as the window's thread runs it
// (setThemeMode, then the next turn of the event loop, where the pages restyle), against one repolish of the same
// widgets by an application style sheet that changed (the reference, same run).
//   QT_QPA_PLATFORM=offscreen build/bench/ThemeSwitchBenchmark
#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <vector>

#include "Connection/RuntimeStatsManager.h"
#include "UI/HelperInitializationScreen.h"
#include "UI/ServerOverview/ServerOverviewScreen.h"
#include "UI/Theme/ThemeManager.h"
#include "support/Median.h"
#include "support/ScriptedStatsSource.h"
#include "support/StaticServerTunnel.h"

namespace {

constexpr int kClients = 200;
constexpr int kRounds = 11;

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ThemeManager* theme = ThemeManager::instance();
    theme->setThemeMode(ThemeManager::Light);
    ScriptedStatsSource source(kClients, QDateTime::currentDateTime().addSecs(-10));
    RuntimeStatsManager stats(&source, nullptr, [&] { return source.now(); });
    StaticServerTunnel tunnel;
    ServerOverviewScreen overview(&tunnel, nullptr, false);
    overview.setPeers(source.accountPeers());
    overview.setServerRunning(true);
    overview.resize(460, 800);
    overview.show();
    source.advance(1);
    stats.updateStats();
    overview.onStatsUpdated(stats.getServerStats());
    HelperInitializationScreen helperPage;
    helperPage.showError(QStringLiteral("The helper did not answer."));
    QApplication::processEvents();

    std::vector<double> switches;
    std::vector<double> repolishes;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        theme->setThemeMode(round % 2 ? ThemeManager::Light : ThemeManager::Dark);
        QApplication::processEvents();
        switches.push_back(timer.nsecsElapsed() / 1e6);

        const QString sheet = application.styleSheet();
        timer.restart();
        application.setStyleSheet(sheet + QStringLiteral(" QScrollBar { margin: %1px; }").arg(round % 2));
        QApplication::processEvents();
        repolishes.push_back(timer.nsecsElapsed() / 1e6);
        application.setStyleSheet(sheet);
        QApplication::processEvents();
    }
    const double switched = median(switches);
    const double repolished = median(repolishes);
    std::printf("client rows: %d, rounds: %d\n", kClients, kRounds);
    std::printf("theme switch: %.1f ms (goal: under 100 ms on the window's thread)\n", switched);
    std::printf("one repolish of the same widgets (reference): %.1f ms\n", repolished);
    std::printf("ratio: %.2f\n", switched / repolished);
    return 0;
}
