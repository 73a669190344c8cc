// The program's window as assistive technology sees it.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QScrollArea>
#include <QVBoxLayout>

#include "LitteredFreedMemory.h"
#include "UI/ProgramWindow.h"

namespace {

// Places within the window are counted from the nearest window up the tree; a plain widget is not one.
TEST(ProgramWindowTest, IsAWindowToAssistiveTechnology) {
    ProgramWindow window;
    QAccessibleInterface* windowInterface = QAccessible::queryAccessibleInterface(&window);
    ASSERT_NE(windowInterface, nullptr);
    EXPECT_EQ(windowInterface->role(), QAccessible::Window);
}

// A screen reader counted a scroll area's parts while its scroll bar showed, and asks for the last one after the
// window was hidden: it is told of no element, and the program lives.
TEST(ProgramWindowTest, AScrollAreaNamesNoPartPastTheOnesThatShow) {
    ProgramWindow window;
    auto* area = new QScrollArea;
    auto* content = new QWidget;
    content->setMinimumHeight(2000);
    area->setWidget(content);
    (new QVBoxLayout(&window))->addWidget(area);
    window.resize(300, 200);
    window.show();
    QApplication::processEvents();
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(area);
    ASSERT_NE(reader, nullptr);
    const int counted = reader->childCount();
    ASSERT_EQ(counted, 2) << "the viewport and the vertical scroll bar's container";

    window.hide();
    QuillmereTest::litterFreedMemory();
    EXPECT_EQ(reader->child(counted - 1), nullptr);
}

}  // namespace
