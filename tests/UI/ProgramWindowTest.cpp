// The program's window as assistive technology sees it.
#include <gtest/gtest.h>

#include <QAccessible>

#include "UI/ProgramWindow.h"

namespace {

// Places within the window are counted from the nearest window up the tree; a plain widget is not one.
TEST(ProgramWindowTest, IsAWindowToAssistiveTechnology) {
    ProgramWindow window;
    QAccessibleInterface* windowInterface = QAccessible::queryAccessibleInterface(&window);
    ASSERT_NE(windowInterface, nullptr);
    EXPECT_EQ(windowInterface->role(), QAccessible::Window);
}

}  // namespace
