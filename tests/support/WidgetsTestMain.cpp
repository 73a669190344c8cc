#include <gtest/gtest.h>

#include <QApplication>

#include "ProgramHome.h"

// Widget tests share one application object: Qt allows one per process, and it must exist before any widget.
int main(int argc, char** argv) {
    const ProgramHome programHome;
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
