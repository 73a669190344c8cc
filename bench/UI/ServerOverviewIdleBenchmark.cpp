// The server overview left alone with no client: its CPU over a minute and its resident memory after one and
// after ten minutes, against a plain Qt Quick view in a window of the same size (the reference, run at the same
// time in a process of its own). Each page runs in a child process, so each figure is a whole program's.
//   xvfb-run -a -s '-screen 0 1280x800x24 +extension GLX' build/bench/ServerOverviewIdleBenchmark [minutes]
#include <QApplication>
#include <QEventLoop>
#include <QProcess>
#include <QQuickWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <memory>

#include "Connection/RuntimeStatsManager.h"
#include "UI/ServerOverview/ServerOverviewScreen.h"
#include "support/PlainQuickView.h"
#include "support/ProcessUsage.h"
#include "support/ScriptedStatsSource.h"
#include "support/StaticServerTunnel.h"

namespace {

constexpr int kSettleMs = 10000;
constexpr int kCpuWindowMs = 60000;
constexpr int kWidth = 460;
constexpr int kHeight = 640;

using BenchPlainQuickView::plainQuickView;
using BenchProcessUsage::processCpuMs;
using BenchProcessUsage::residentKiB;

// A running server without clients whose statistics tick once a second, as in the program.
std::unique_ptr<QWidget> overviewPage() {
    static StaticServerTunnel server(QStringLiteral("100.100.0.1/16"));
    static ScriptedStatsSource source(0, QDateTime::currentDateTime());
    auto screen = std::make_unique<ServerOverviewScreen>(&server);
    auto* stats = new RuntimeStatsManager(&source, screen.get(), [] { return source.now(); });
    screen->setOwnLocation(52.52, 13.40);
    screen->setRuntimeStatsManager(stats);
    screen->setServerRunning(true);
    auto* ticks = new QTimer(screen.get());
    QObject::connect(ticks, &QTimer::timeout, [stats] {
        source.advance(1);
        stats->updateStats();
    });
    ticks->start(1000);
    return screen;
}

// An event loop that only wakes for the page's own timers (QTest::qWait polls every few milliseconds).
void idleFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Prints "cpu <per cent of one core over the window> rss1 <KiB after a minute> rssN <KiB at the end>".
int runPage(const QString& kind, int minutes) {
    QTemporaryDir directory;
    std::unique_ptr<QWidget> page = kind == "overview" ? overviewPage() : plainQuickView(directory.path());
    page->resize(kWidth, kHeight);
    page->show();
    if (!QTest::qWaitForWindowExposed(page.get())) return 1;
    idleFor(kSettleMs);
    const double start = processCpuMs();
    idleFor(kCpuWindowMs);
    const double cpuPerCent = (processCpuMs() - start) / kCpuWindowMs * 100.0;
    const long afterOneMinute = residentKiB();
    idleFor(std::max(0, minutes * 60000 - kSettleMs - kCpuWindowMs));
    std::printf("cpu %.3f rss1 %ld rssN %ld\n", cpuPerCent, afterOneMinute, residentKiB());
    return 0;
}

struct Figures {
    double cpu = -1;
    long rss1 = -1;
    long rssN = -1;
};

Figures parse(const QByteArray& output) {
    Figures figures;
    std::sscanf(output.constData(), "cpu %lf rss1 %ld rssN %ld", &figures.cpu, &figures.rss1, &figures.rssN);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    QStandardPaths::setTestModeEnabled(true);
    QApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() == 4 && arguments[1] == "--page") return runPage(arguments[2], arguments[3].toInt());
    const int minutes = arguments.size() > 1 ? std::max(2, arguments[1].toInt()) : 10;

    QProcess overview, plain;
    overview.start(application.applicationFilePath(), {"--page", "overview", QString::number(minutes)});
    plain.start(application.applicationFilePath(), {"--page", "plain", QString::number(minutes)});
    const int limitMs = (minutes + 2) * 60000;
    overview.waitForFinished(limitMs);
    plain.waitForFinished(limitMs);
    const Figures server = parse(overview.readAllStandardOutput());
    const Figures reference = parse(plain.readAllStandardOutput());
    std::printf(
        "idle CPU over %d s, per cent of one core: server overview %.2f, plain view %.2f, ratio %.2f "
        "(goal: overview at most 0.5)\n",
        kCpuWindowMs / 1000, server.cpu, reference.cpu, server.cpu / reference.cpu);
    const auto growth = [](const Figures& figures) { return 100.0 * (figures.rssN - figures.rss1) / figures.rss1; };
    std::printf(
        "resident after 1 and %d minutes: server overview %ld -> %ld MiB (%+.1f %%), plain view %ld -> %ld MiB "
        "(%+.1f %%) (goal: overview grows at most 5 %%)\n",
        minutes, server.rss1 / 1024, server.rssN / 1024, growth(server), reference.rss1 / 1024, reference.rssN / 1024,
        growth(reference));
    return server.cpu >= 0 && reference.cpu >= 0 && server.rss1 > 0 && reference.rss1 > 0 ? 0 : 1;
}
