// A theme switch in the program's whole window: every page of the stack alive (the server overview holding 200
// client rows, the home with the person's servers, the settings and the hidden pages beside them), switched from the
// settings as a person does. Measured per switch: the longest stretch the window's thread spends without turning its
// event loop (what a screen reader's question waits for), probed by a zero-delay timer, and the whole switch; then the
// longest stretch of showing the home and the server overview for the first time after it. Reference, same run: one
// repolish of the same widgets by an application style sheet that changed.
//   QT_QPA_PLATFORM=offscreen build/bench/ThemeSwitchBenchmark
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "Connection/RuntimeStatsManager.h"
#include "IsolatedAppEnvironment.h"
#include "MainApp.h"
#include "Signalling/Server.h"
#include "Signalling/ServiceEndpoints.h"
#include "UI/DeviceList/DeviceListScreen.h"
#include "UI/ServerOverview/ServerOverviewScreen.h"
#include "UI/Theme/ThemeManager.h"
#include "UI/UIController.h"
#include "Utils/DeploymentSettings.h"
#include "support/FakeHelperWorld.h"
#include "support/Median.h"
#include "support/ScriptedStatsSource.h"
#include "support/StaticServerTunnel.h"

namespace {

constexpr int kClients = 200;
constexpr int kHomeServers = 3;
constexpr int kRounds = 11;
// Turns of the event loop counted after a step; a step's work is done long before (it posts nothing further).
constexpr int kProbeTurns = 200;

struct Stretches {
    double longest = 0;
    double total = 0;
};

// Runs step inside the event loop and measures, with a zero-delay timer, each stretch between two turns of the
// loop until kProbeTurns turns have passed after it.
Stretches probe(const std::function<void()>& step) {
    Stretches measured;
    QEventLoop loop;
    QElapsedTimer clock;
    QTimer probeTimer;
    probeTimer.setInterval(0);
    qint64 last = 0;
    int turns = 0;
    QObject::connect(&probeTimer, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.nsecsElapsed();
        measured.longest = std::max(measured.longest, (now - last) / 1e6);
        last = now;
        if (++turns == kProbeTurns) {
            measured.total = now / 1e6;
            loop.quit();
        }
    });
    QTimer::singleShot(0, &loop, [&] {
        clock.start();
        step();
        probeTimer.start();
    });
    loop.exec();
    return measured;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    IsolatedAppEnvironment environment;
    QSettings().setValue("appFirstRun", false);
    QSettings().setValue("deviceMode", "client");
    ThemeManager* theme = ThemeManager::instance();
    theme->setThemeMode(ThemeManager::Light);

    MainAppEnvironment world = QuillmereTest::fakeHelperWorld(true);
    world.serviceEndpoints = [] {
        return ServiceEndpoints::forBackend("production", DeploymentSettings::builtInDefaults());
    };
    MainApp core(std::move(world));
    UIController window(&core);

    window.mainWindow()->resize(460, 800);
    window.mainWindow()->show();
    // Every page once on screen, as after a session that visited them, then the settings where the switch is made.
    window.showServerOverviewScreen();
    QApplication::processEvents();
    // The window's own overview sees no server tunnel here; one over a scripted tunnel with its rows stands in the
    // stack beside it, as a busy server's overview would.
    ScriptedStatsSource source(kClients, QDateTime::currentDateTime().addSecs(-10));
    RuntimeStatsManager stats(&source, nullptr, [&] { return source.now(); });
    StaticServerTunnel tunnel;
    auto* overview = new ServerOverviewScreen(&tunnel, nullptr, false);
    window.screenStack()->addWidget(overview);
    overview->setPeers(source.accountPeers());
    overview->setServerRunning(true);
    window.screenStack()->setCurrentWidget(overview);
    source.advance(1);
    stats.updateStats();
    overview->onStatsUpdated(stats.getServerStats());
    QApplication::processEvents();
    std::vector<Server> servers(kHomeServers);
    for (int i = 0; i < kHomeServers; ++i) {
        servers[i].name = QStringLiteral("server-%1").arg(i);
        servers[i].location = QStringLiteral("Paris");
        servers[i].isOnline = i > 0;
        servers[i].isClientOf = i == 1;
    }
    window.getDeviceListScreen()->updateServerList(servers);
    window.showDeviceList();
    QApplication::processEvents();
    window.showDeviceSettings();
    QApplication::processEvents();

    std::vector<double> longest, totals, homeShown, overviewShown, repolishes;
    for (int round = 0; round < kRounds; ++round) {
        const int mode = round % 2 ? ThemeManager::Light : ThemeManager::Dark;
        const Stretches switched = probe([&] { theme->setThemeMode(mode); });
        longest.push_back(switched.longest);
        totals.push_back(switched.total);
        homeShown.push_back(probe([&] { window.showDeviceList(); }).longest);
        overviewShown.push_back(probe([&] { window.screenStack()->setCurrentWidget(overview); }).longest);
        probe([&] { window.showDeviceSettings(); });
    }
    // After every switch: a changed application sheet leaves each hidden page to be polished again when shown,
    // which would be counted in the showings above.
    const QString sheet = application.styleSheet();
    for (int round = 0; round < kRounds; ++round) {
        repolishes.push_back(probe([&] {
                                 application.setStyleSheet(
                                     sheet + QStringLiteral(" QScrollBar { margin: %1px; }").arg(round % 2));
                             }).total);
        application.setStyleSheet(sheet);
        QApplication::processEvents();
    }
    const double reference = median(repolishes);
    std::printf("client rows: %d, the home's servers: %d, widgets: %d, rounds: %d, window on the settings\n", kClients,
                kHomeServers, int(QApplication::allWidgets().size()), kRounds);
    std::printf("theme switch, longest stretch of the window's thread: %.1f ms (goal: under 100 ms)\n",
                median(longest));
    std::printf("theme switch, whole: %.1f ms\n", median(totals));
    std::printf("first showing after it, longest stretch: home %.1f ms, server overview %.1f ms\n", median(homeShown),
                median(overviewShown));
    std::printf("one repolish of every widget (reference): %.1f ms\n", reference);
    std::printf("ratio, longest stretch: %.2f; whole switch: %.2f\n", median(longest) / reference,
                median(totals) / reference);
    return 0;
}
