#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>

#include "support/ProgramHome.h"
#include "support/VirtualDisplay.h"

// Tests of the desktop's own ways out (the X clipboard, xdg-open) share one Xvfb server of their own, started
// before the application object that connects to it.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests starts no display: the test run lists every program before it runs any.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    VirtualDisplay display;
    if (display.display.isEmpty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    const ProgramHome programHome;
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
