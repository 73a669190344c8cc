// Building the support package from the most logs the program keeps (29 rotated files of 10 MiB and the
// current one) against bsdtar packing the same files alone, in the same run; and the log collection
// dialog's event loop while it builds that package: the longest gap between two 5 ms timer ticks, beside the
// same dialog's when idle for as long, in the same round.
// Both are timed at the dialog's lowered priority, with their processor time beside the wall time.
// Goals: package_ratio <= 1.5, longest_stall_ms < 50. Run as: build/bench/SupportPackageBenchmark
// (QUILLMERE_BENCH_ROUNDS sets the number of rounds, 5 unless set)
#include <sys/resource.h>

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "Os/CommandRunner.h"
#include "Os/ThreadPriority.h"
#include "Os/ThreadSchedulingTimes.h"
#include "UI/Dialogs/LogCollectionDialog.h"
#include "Utils/LogFileRotation.h"
#include "Utils/Logger.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

// Rounds of each measurement; QUILLMERE_BENCH_ROUNDS sets another number.
int rounds() {
    bool set = false;
    const int asked = qEnvironmentVariableIntValue("QUILLMERE_BENCH_ROUNDS", &set);
    return set ? std::max(asked, 1) : 5;
}

// Log lines as the program writes them; one in a hundred names a key, which the redaction then looks at.
void writeRotatedLogs(const QString& directory) {
    QByteArray block;
    for (int line = 0; block.size() < (1 << 20); ++line) {
        block += QStringLiteral(
                     "2026-12-13 10:%1:%2.123 [Info] [MainThread] [MainApp.cpp:%3] Health check to 10.8.0.%4 "
                     "took %5 ms; peer endpoint 203.0.113.%4:51820%6\n")
                     .arg(line % 60, 2, 10, QLatin1Char('0'))
                     .arg(line % 60, 2, 10, QLatin1Char('0'))
                     .arg(line % 900)
                     .arg(line % 250)
                     .arg(line % 97)
                     .arg(line % 100 == 0 ? QStringLiteral(", private_key present") : QString())
                     .toUtf8();
    }
    const qint64 fileBytes = static_cast<qint64>(LogFileRotation::kRotateAboveBytes);
    for (int file = 0; file < LogFileRotation::kRetainedFileCount; ++file) {
        QFile log(directory + QStringLiteral("/quillmere_Main_2026-12-%1_100_%2.log").arg(file % 28 + 1).arg(file));
        log.open(QIODevice::WriteOnly);
        while (log.size() + block.size() <= fileBytes) log.write(block);
        log.write(block.left(fileBytes - log.size()));
    }
}

// Both run at the lowered priority the dialog builds its package at, so that the ratio compares the work
// done, not how a loaded machine shares its processors between niceness levels.
struct Cost {
    double seconds = 0;
    double processorSeconds = 0;  // this process's threads and the children it waited for
};

double processorSecondsSoFar() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        ::getrusage(who, &usage);
        for (const timeval& time : {usage.ru_utime, usage.ru_stime}) total += time.tv_sec + time.tv_usec / 1e6;
    }
    return total;
}

Cost costOf(const std::function<void()>& work) {
    Cost cost;
    std::thread lowered([&] {
        Os::ThreadPriority::lowerForCurrentThread();
        const double processorBefore = processorSecondsSoFar();
        QElapsedTimer timer;
        timer.start();
        work();
        cost = {timer.nsecsElapsed() / 1e9, processorSecondsSoFar() - processorBefore};
    });
    lowered.join();
    return cost;
}

Cost bsdtarAlone(const QString& logDirectory, const QString& output) {
    std::vector<std::string> argv{"bsdtar", "-a", "-c", "-f", output.toStdString(), "-C", logDirectory.toStdString()};
    for (const QString& name : QDir(logDirectory).entryList({"*.log"}, QDir::Files)) argv.push_back(name.toStdString());
    Os::CommandOptions options;
    options.timeout = std::chrono::minutes(10);
    const Cost cost = costOf([&] { Os::CommandRunner::run(argv, options); });
    QFile::remove(output);
    return cost;
}

Cost supportPackage() {
    QString path;
    const Cost cost =
        costOf([&] { Logger::packageLogsForSupport(path, false, {}, false, Logger::Desktop, QString()); });
    if (path.isEmpty()) std::fprintf(stderr, "the support package could not be built\n");
    QFile::remove(path);
    return cost;
}

struct Stall {
    qint64 milliseconds = 0;
    QString during;  // the dialog's status text when the tick came late
    // Of the gap: the window's thread on a processor, and ready but waiting for one. The rest it was blocked.
    double runningMs = 0;
    double waitingMs = 0;
};

Os::ThreadSchedulingTimes schedulingNow() {
    return Os::ThreadSchedulingTimes::ofCurrentThread().value_or(Os::ThreadSchedulingTimes{});
}

// The longest time between two ticks of a 5 ms timer on the window's thread, in an event loop that waits as the
// program's does (no polling). Collecting: the dialog builds the package, until it is collected. Otherwise the
// same dialog sits idle for the given time, as the reference of what the machine's load alone costs.
struct Watch {
    Stall longest;
    qint64 durationMs = 0;
};

Watch watchDialog(bool collecting, qint64 idleMs) {
    LogCollectionDialog dialog;
    dialog.show();
    // The user clicks on a dialog already on screen: its first layout and paint are no part of the collection.
    if (!QTest::qWaitForWindowExposed(&dialog)) std::fprintf(stderr, "the dialog was never shown\n");
    QApplication::processEvents();
    dialog.findChild<QCheckBox*>()->setChecked(false);
    QElapsedTimer sinceStart;
    QElapsedTimer sinceTick;
    Watch watch;
    QLabel* status = dialog.findChild<QLabel*>(QStringLiteral("statusLabel"));
    Os::ThreadSchedulingTimes lastTimes = schedulingNow();
    QEventLoop loop;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 gap = sinceTick.restart();
        const Os::ThreadSchedulingTimes times = schedulingNow();
        if (gap > watch.longest.milliseconds) {
            watch.longest = {gap, status->text(), (times.runningNs - lastTimes.runningNs) / 1e6,
                             (times.waitingForProcessorNs - lastTimes.waitingForProcessorNs) / 1e6};
        }
        lastTimes = times;
        // The box that ends the collection runs its own loop; the ticker answers it.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
        const bool done =
            collecting ? status->text() == QStringLiteral("Logs collected") : sinceStart.elapsed() >= idleMs;
        if (done) loop.quit();
    });
    if (collecting) {
        for (QPushButton* button : dialog.findChildren<QPushButton*>())
            if (button->text() == QStringLiteral("Collect Logs")) button->click();
    }
    sinceStart.start();
    sinceTick.start();
    lastTimes = schedulingNow();
    ticker.start();
    QTimer::singleShot(std::chrono::minutes(10), &loop, [&] {
        std::fprintf(stderr, "the package was never collected\n");
        loop.quit();
    });
    loop.exec();
    watch.durationMs = sinceStart.elapsed();
    for (const QString& name :
         QDir(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation)).entryList({"*.zip"}))
        QFile::remove(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + QLatin1Char('/') + name);
    return watch;
}

class FolderOpenerStandIn : public QObject {
    Q_OBJECT
public slots:
    void open(const QUrl&) {}
};

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    IsolatedAppEnvironment environment;
    FolderOpenerStandIn opener;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    writeRotatedLogs(Logger::getMainLogDirectory());

    const int kRounds = rounds();
    std::vector<double> ratios;
    std::vector<double> processorRatios;
    for (int round = 0; round < kRounds; ++round) {
        const Cost reference = bsdtarAlone(Logger::getMainLogDirectory(), environment.root() + "/reference.zip");
        const Cost measured = supportPackage();
        ratios.push_back(measured.seconds / reference.seconds);
        processorRatios.push_back(measured.processorSeconds / reference.processorSeconds);
        std::printf(
            "round %d: bsdtar alone %.2f s (%.2f s on processors), support package %.2f s (%.2f s), ratio "
            "%.2f (%.2f)\n",
            round + 1, reference.seconds, reference.processorSeconds, measured.seconds, measured.processorSeconds,
            ratios.back(), processorRatios.back());
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(processorRatios.begin(), processorRatios.end());
    std::vector<qint64> stalls;
    std::vector<qint64> idleStalls;
    for (int round = 0; round < kRounds; ++round) {
        const Watch collecting = watchDialog(true, 0);
        const Watch idle = watchDialog(false, collecting.durationMs);
        stalls.push_back(collecting.longest.milliseconds);
        idleStalls.push_back(idle.longest.milliseconds);
        for (const auto& [what, stall] :
             {std::pair{"collecting", collecting.longest}, std::pair{"idle", idle.longest}}) {
            std::printf(
                "round %d: longest stall %s %lld ms (running %.0f ms, waiting for a processor %.0f ms), with the "
                "status \"%s\"\n",
                round + 1, what, static_cast<long long>(stall.milliseconds), stall.runningMs, stall.waitingMs,
                qPrintable(stall.during));
        }
    }
    std::sort(stalls.begin(), stalls.end());
    std::sort(idleStalls.begin(), idleStalls.end());
    std::printf("package_ratio (median) %.2f, from %.2f to %.2f (goal <= 1.5)\n", ratios[ratios.size() / 2],
                ratios.front(), ratios.back());
    std::printf("processor time ratio (median) %.2f, from %.2f to %.2f\n", processorRatios[processorRatios.size() / 2],
                processorRatios.front(), processorRatios.back());
    std::printf(
        "longest_stall_ms (median) %lld, from %lld to %lld (goal < 50); the idle dialog's in the same rounds "
        "%lld, from %lld to %lld\n",
        static_cast<long long>(stalls[stalls.size() / 2]), static_cast<long long>(stalls.front()),
        static_cast<long long>(stalls.back()), static_cast<long long>(idleStalls[idleStalls.size() / 2]),
        static_cast<long long>(idleStalls.front()), static_cast<long long>(idleStalls.back()));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    return 0;
}

#include "SupportPackageBenchmark.moc"
