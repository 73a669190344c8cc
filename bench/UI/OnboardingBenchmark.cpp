// The onboarding screens under Mesa's software renderer, each figure against a reference in the same run:
// time from showing the welcome screen to its globe's first frame, against a bare globe stage; and a screen
// change from the welcome to the sign-in screen (to the globe's first frame there), against the same change
// between two bare globe stages.
//   xvfb-run -a -s '-screen 0 1280x800x24 +extension GLX' build/bench/OnboardingBenchmark
#include <QApplication>
#include <QElapsedTimer>
#include <QQuickWindow>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "UI/Globe/Globe3DWidget.h"
#include "UI/Globe/GlobeStage.h"
#include "UI/Onboarding/LoginScreen.h"
#include "UI/Onboarding/WelcomeScreen.h"
#include "support/Median.h"

namespace {

constexpr QSize kWindowSize(560, 600);
constexpr int kRounds = 5;

// Milliseconds until the shared globe has drawn a frame after change() ran; -1 when it drew none.
double msToGlobeFrame(const std::function<void()>& change) {
    QElapsedTimer clock;
    clock.start();
    change();
    bool drawn = false;
    QMetaObject::Connection connection;
    const bool ok = QTest::qWaitFor(
        [&] {
            Globe3DWidget* globe = GlobeStage::sharedGlobe();
            if (!connection && globe && globe->quickWindow())
                connection =
                    QObject::connect(globe->quickWindow(), &QQuickWindow::afterRendering, [&] { drawn = true; });
            return drawn;
        },
        20000);
    QObject::disconnect(connection);
    return ok ? double(clock.elapsed()) : -1;
}

void report(const char* name, double measured, double reference) {
    std::printf("%-40s %8.1f ms   reference %8.1f ms   ratio %.2f\n", name, measured, reference, measured / reference);
}

}  // namespace

int main(int argc, char** argv) {
    QStandardPaths::setTestModeEnabled(true);
    QApplication application(argc, argv);
    std::vector<double> firstScreen, bareStage, screenChange, bareChange;
    for (int round = 0; round < kRounds; ++round) {
        {
            GlobeStage stage;
            stage.resize(kWindowSize);
            bareStage.push_back(msToGlobeFrame([&] { stage.show(); }));
        }
        {
            WelcomeScreen welcome;
            welcome.resize(kWindowSize);
            firstScreen.push_back(msToGlobeFrame([&] { welcome.show(); }));
        }
        {
            QStackedWidget pages;
            auto* from = new GlobeStage;
            auto* to = new GlobeStage;
            pages.addWidget(from);
            pages.addWidget(to);
            pages.resize(kWindowSize);
            msToGlobeFrame([&] { pages.show(); });
            bareChange.push_back(msToGlobeFrame([&] { pages.setCurrentWidget(to); }));
        }
        {
            QStackedWidget pages;
            auto* welcome = new WelcomeScreen;
            auto* login = new LoginScreen;
            pages.addWidget(welcome);
            pages.addWidget(login);
            pages.resize(kWindowSize);
            msToGlobeFrame([&] { pages.show(); });
            screenChange.push_back(msToGlobeFrame([&] { pages.setCurrentWidget(login); }));
        }
    }
    report("welcome screen to its first globe frame", median(firstScreen), median(bareStage));
    report("welcome to sign-in, to the globe's frame", median(screenChange), median(bareChange));
    return 0;
}
