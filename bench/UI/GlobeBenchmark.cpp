// The globe's costs under Mesa's software renderer, each against a plain Qt Quick view in the same run:
// time to the first frame and the longest the window's thread answered nothing until it, time from a page's
// return to its first frame, CPU per frame of a spinning globe, CPU while idle, the stall of a window's resize against a frame at the same size, the
// longest stall of a spinning globe's window over the second after it started a program (the browser) against Qt's
// own detached start, and the memory of six pages that each hold a globe (one shown, the others visited and
// hidden) against six plain pages.
//   xvfb-run -a -s '-screen 0 1280x800x24 +extension GLX' build/bench/GlobeBenchmark
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "Os/DetachedStart.h"
#include "Os/LargeAllocations.h"
#include "UI/Globe/Globe3DWidget.h"
#include "UI/Globe/GlobeSceneModel.h"
#include "UI/Globe/GlobeStage.h"
#include "support/Median.h"
#include "support/PlainQuickView.h"
#include "support/ProcessUsage.h"

namespace {

constexpr int kWidth = 900;
constexpr int kHeight = 600;
constexpr int kSpinFrames = 40;
constexpr int kPages = 6;

using BenchProcessUsage::processCpuMs;
using BenchProcessUsage::residentKiB;

bool waitForFrame(QQuickWidget& view, int limitMs = 20000) {
    bool swapped = false;
    const auto connection =
        QObject::connect(view.quickWindow(), &QQuickWindow::afterRendering, [&] { swapped = true; });
    view.quickWindow()->update();
    view.update();
    const bool ok = QTest::qWaitFor([&] { return swapped; }, limitMs);
    QObject::disconnect(connection);
    return ok;
}

// The reference for every figure, in a window of the globe's size.
std::unique_ptr<QQuickWidget> plainView(const QString& directory) {
    auto view = BenchPlainQuickView::plainQuickView(directory);
    view->resize(kWidth, kHeight);
    return view;
}

std::unique_ptr<Globe3DWidget> clientGlobe() {
    auto globe = std::make_unique<Globe3DWidget>();
    globe->resize(kWidth, kHeight);
    globe->addLocation({-74.0, 40.71, "You", Qt::blue, 0, false});
    globe->addLocation({13.40, 52.52, "Home", Qt::green, 1, true});
    QCoreApplication::processEvents();
    globe->frameClientScene(false);
    return globe;
}

struct FirstFrame {
    double ms = -1;
    // The longest the window's thread answered nothing meanwhile: a reader's question waits that long.
    double longestStallMs = 0;
};

// The longest the window's thread answered nothing while one lives: a timer of 5 ms that comes late by that much.
// Each tick may also move something on.
class StallWatch {
public:
    explicit StallWatch(std::function<void()> onTick = {}) {
        ticks.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticks, &QTimer::timeout, [this, onTick] {
            note();
            if (onTick) onTick();
        });
        ticks.start(kTickMs);
        sinceTick.start();
    }
    double longestMs() {
        note();
        return longest;
    }

private:
    static constexpr int kTickMs = 5;
    void note() {
        longest = std::max(longest, double(sinceTick.nsecsElapsed()) / 1e6 - kTickMs);
        sinceTick.restart();
    }
    QTimer ticks;
    QElapsedTimer sinceTick;
    double longest = 0;
};

// From the show to the first frame that shows everything (`complete`), drawn after it was.
FirstFrame firstFrame(QQuickWidget& view, const std::function<bool()>& complete) {
    StallWatch stalls;
    QElapsedTimer timer;
    timer.start();
    view.show();
    if (!QTest::qWaitFor(complete, 20000) || !waitForFrame(view)) return {};
    return {double(timer.elapsed()), stalls.longestMs()};
}

// The Earth is drawn once its maps are decoded, off the window's thread.
bool earthShown(QQuickWidget& globe) {
    QObject* earth = globe.rootObject() ? globe.rootObject()->findChild<QObject*>("earth") : nullptr;
    return earth && earth->property("visible").toBool();
}

constexpr int kReturns = 7;

// A page with the view is left for another and shown again: the median time to its first frame over the returns.
double returnFrameMs(std::unique_ptr<QQuickWidget> view) {
    QStackedWidget pages;
    pages.resize(kWidth, kHeight);
    QQuickWidget* shown = view.get();
    pages.addWidget(view.release());
    pages.addWidget(new QWidget);
    pages.show();
    if (!QTest::qWaitForWindowExposed(&pages)) return -1;
    waitForFrame(*shown);
    std::vector<double> times;
    for (int round = 0; round < kReturns; ++round) {
        pages.setCurrentIndex(1);
        QTest::qWait(300);
        QElapsedTimer timer;
        timer.start();
        pages.setCurrentIndex(0);
        if (!waitForFrame(*shown)) return -1;
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return median(times);
}

// CPU per frame while something turns every frame.
double spinCpuMsPerFrame(QQuickWidget& view, const std::function<void(int)>& turn) {
    waitForFrame(view);
    const double start = processCpuMs();
    for (int frame = 1; frame <= kSpinFrames; ++frame) {
        turn(frame);
        waitForFrame(view);
    }
    return (processCpuMs() - start) / kSpinFrames;
}

double idleCpuMsPerSecond(QQuickWidget& view) {
    int frames = 0;
    const auto connection = QObject::connect(view.quickWindow(), &QQuickWindow::afterRendering, [&] { ++frames; });
    QTest::qWait(500);
    const double start = processCpuMs();
    QEventLoop loop;
    QTimer::singleShot(1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double used = processCpuMs() - start;
    QObject::disconnect(connection);
    std::printf("(%d frames while idle)\n", frames);
    return used;
}

// The longest the window's thread answered nothing while the globe spun for a second after start() ran.
double stallAfterStartMs(Globe3DWidget& globe, const std::function<void()>& start) {
    waitForFrame(globe);
    int turn = 0;
    StallWatch stalls([&] { globe.setYaw(++turn * 3.0); });
    start();
    QTest::qWait(1000);
    return stalls.longestMs();
}

constexpr int kChanges = 7;

// The median, over a few changes, of the longest the window's thread answered nothing from a change until the
// frame that shows it.
double medianStallUntilFrameMs(QQuickWidget& view, const std::function<void(int)>& change) {
    std::vector<double> stalls;
    for (int round = 0; round < kChanges; ++round) {
        waitForFrame(view);
        QTest::qWait(100);
        StallWatch watch;
        change(round);
        if (!waitForFrame(view)) return -1;
        stalls.push_back(watch.longestMs());
    }
    return median(stalls);
}

// A page that comes after a sign-in gives the window a new size: the view's frame at that size against one that
// only turns something. The view is the window here, so the figure holds the window's own resize too.
struct ResizedFrame {
    double resizedMs = -1;
    double turnedMs = -1;
};

ResizedFrame resizedFrame(QQuickWidget& view, const std::function<void(int)>& turn) {
    const auto resize = [&](int round) { view.resize(kWidth, round % 2 ? kHeight : kHeight * 3 / 4); };
    const ResizedFrame figures{medianStallUntilFrameMs(view, resize), medianStallUntilFrameMs(view, turn)};
    view.resize(kWidth, kHeight);
    waitForFrame(view);
    return figures;
}

int frameFigures() {
    QTemporaryDir directory;
    auto plain = plainView(directory.path());
    const FirstFrame plainFirst = firstFrame(*plain, [] { return true; });
    QQuickItem* square = plain->rootObject()->findChild<QQuickItem*>("square");
    const auto turnSquare = [&](int frame) { square->setRotation(frame * 3); };
    const double plainSpin = spinCpuMsPerFrame(*plain, turnSquare);
    const double plainIdle = idleCpuMsPerSecond(*plain);
    const ResizedFrame plainResized = resizedFrame(*plain, turnSquare);
    plain.reset();

    auto globe = clientGlobe();
    const FirstFrame globeFirst = firstFrame(*globe, [&] { return earthShown(*globe); });
    QTest::qWait(1600);  // let the route's reveal finish: the idle figure is of a globe at rest
    const auto turnGlobe = [&](int frame) { globe->setYaw(frame * 3.0); };
    const double globeSpin = spinCpuMsPerFrame(*globe, turnGlobe);
    const double globeIdle = idleCpuMsPerSecond(*globe);
    const ResizedFrame globeResized = resizedFrame(*globe, turnGlobe);

    std::printf("first frame: globe %.0f ms, plain view %.0f ms, ratio %.2f\n", globeFirst.ms, plainFirst.ms,
                globeFirst.ms / plainFirst.ms);
    std::printf("longest the window's thread answered nothing until then: globe %.0f ms, plain view %.0f ms\n",
                globeFirst.longestStallMs, plainFirst.longestStallMs);
    std::printf("spinning: globe %.1f ms CPU per frame, plain view %.1f ms, ratio %.2f\n", globeSpin, plainSpin,
                globeSpin / plainSpin);
    std::printf("idle: globe %.1f ms CPU per second, plain view %.1f ms\n", globeIdle, plainIdle);
    std::printf(
        "the window resized: its thread answered nothing until the frame at the new size for %.0f ms (globe) "
        "and %.0f ms (plain view), ratio %.2f; until a frame at the same size %.0f and %.0f ms (medians of %d)\n",
        globeResized.resizedMs, plainResized.resizedMs, globeResized.resizedMs / plainResized.resizedMs,
        globeResized.turnedMs, plainResized.turnedMs, kChanges);
    const double qtStartStall = stallAfterStartMs(*globe, [] { QProcess::startDetached("/bin/true", {}); });
    const double ownStartStall = stallAfterStartMs(*globe, [] {
        std::string error;
        Os::startDetached({"/bin/true"}, error);
    });
    std::printf(
        "a program started while the globe spins: longest stall over the next second %.0f ms, with Qt's "
        "detached start (a fork) %.0f ms\n",
        ownStartStall, qtStartStall);
    globe.reset();

    const double plainReturn = returnFrameMs(plainView(directory.path()));
    const double globeReturn = returnFrameMs(clientGlobe());
    std::printf(
        "back on the page: first frame %.1f ms after the show for the globe, %.1f ms for the plain view, "
        "ratio %.2f (median of %d returns)\n",
        globeReturn, plainReturn, globeReturn / plainReturn, kReturns);
    const bool measured = globeFirst.ms > 0 && plainFirst.ms > 0 && globeReturn > 0 && plainReturn > 0 &&
                          globeResized.resizedMs >= 0 &&
                          globeResized.turnedMs >= 0 && plainResized.resizedMs >= 0 && plainResized.turnedMs >= 0;
    return measured ? 0 : 1;
}

enum class PageKind { Plain, GlobePerPage, SharedGlobe };

QWidget* makePage(PageKind kind) {
    switch (kind) {
        case PageKind::GlobePerPage:
            return new Globe3DWidget;
        case PageKind::SharedGlobe:
            return new GlobeStage;
        default:
            return new QWidget;
    }
}

Globe3DWidget* globeOn(QWidget* page) {
    if (auto* globe = qobject_cast<Globe3DWidget*>(page)) return globe;
    if (auto* stage = qobject_cast<GlobeStage*>(page)) return stage->globe();
    return nullptr;
}

// One process per kind of page, so that each figure is the whole program's.
int pagesResident(PageKind kind) {
    QStackedWidget pages;
    pages.resize(kWidth, kHeight);
    for (int i = 0; i < kPages; ++i) pages.addWidget(makePage(kind));
    pages.show();
    if (!QTest::qWaitForWindowExposed(&pages)) return 1;
    // Every page once on screen, as a user going through the screens; then the first again.
    for (int i = kPages - 1; i >= 0; --i) {
        pages.setCurrentIndex(i);
        if (Globe3DWidget* globe = globeOn(pages.currentWidget())) waitForFrame(*globe);
        QTest::qWait(100);
    }
    QTest::qWait(500);
    std::printf("%ld\n", residentKiB());
    return 0;
}

int memoryFigures(const QString& program) {
    const auto measure = [&](const char* kind) {
        QProcess child;
        child.start(program, {"--pages", kind});
        child.waitForFinished(120000);
        return child.readAllStandardOutput().trimmed().toLong();
    };
    const long plain = measure("plain"), perPage = measure("per-page"), shared = measure("shared");
    std::printf(
        "resident with %d pages: plain %ld MiB; a globe on every page %ld MiB (globes add %ld MiB); "
        "one globe shared by the pages %ld MiB (adds %ld MiB); goal: globes add at most 200 MiB\n",
        kPages, plain / 1024, perPage / 1024, (perPage - plain) / 1024, shared / 1024, (shared - plain) / 1024);
    return plain > 0 && perPage > 0 && shared > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Os::LargeAllocations::returnWhenFreed();  // as the program's own start does
    QStandardPaths::setTestModeEnabled(true);
    QApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() == 3 && arguments[1] == "--pages")
        return pagesResident(arguments[2] == "per-page" ? PageKind::GlobePerPage
                             : arguments[2] == "shared" ? PageKind::SharedGlobe
                                                        : PageKind::Plain);
    const int frames = frameFigures();
    return memoryFigures(application.applicationFilePath()) || frames;
}
