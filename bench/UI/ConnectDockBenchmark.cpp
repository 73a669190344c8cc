// A frame of the connect button's animation where the device list shows it: the button over the dock's cap,
// against a frame of a plain widget of the button's size at the same place. While a connection is made the
// button repaints every 16 ms, and each frame paints what lies beneath it too.
//   QT_QPA_PLATFORM=offscreen build/bench/ConnectDockBenchmark
#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <vector>

#include "UI/Widgets/ConnectControl.h"
#include "UI/Widgets/ConnectDockCap.h"
#include "support/Median.h"

namespace {

constexpr int kWidth = 520;
constexpr int kHeight = 320;
constexpr int kCapTop = 184;
constexpr int kCapHeight = 116;
constexpr int kFrames = 200;
constexpr int kRounds = 7;
const QColor kDockColour(32, 36, 45);

// Microseconds per synchronous repaint of the widget, over kFrames frames.
double usPerFrame(QWidget& widget) {
    QElapsedTimer clock;
    clock.start();
    for (int frame = 0; frame < kFrames; ++frame) widget.repaint();
    return double(clock.nsecsElapsed()) / 1000.0 / kFrames;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setFixedSize(kWidth, kHeight);
    auto* cap = new ConnectDockCap(&window);
    cap->setGeometry(0, kCapTop, kWidth, kCapHeight);
    cap->setColors(kDockColour, true);
    auto* control = new ConnectControl(&window);
    control->setColors(kDockColour, true);
    control->setState(ConnectControl::Connecting);
    // As the device list places it: centred, its middle 22 px above the dock under the cap.
    const int dockTop = kCapTop + kCapHeight;
    control->move((kWidth - control->width()) / 2, dockTop - (control->height() / 2 + 22));
    auto* plain = new QWidget(&window);
    plain->setAutoFillBackground(true);
    plain->setGeometry(0, 0, control->width(), control->height());
    window.show();
    application.processEvents();

    std::vector<double> dock, reference;
    for (int round = 0; round < kRounds; ++round) {
        dock.push_back(usPerFrame(*control));
        reference.push_back(usPerFrame(*plain));
    }
    const double measured = median(dock), plainFrame = median(reference);
    std::printf("connect button frame over the dock's cap %8.1f us   plain widget frame %8.1f us   ratio %.1f\n",
                measured, plainFrame, measured / plainFrame);
    return 0;
}
