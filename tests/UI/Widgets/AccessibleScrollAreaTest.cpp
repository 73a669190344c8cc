// A scroll area as a screen reader reads it while its screen comes and goes, offscreen.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QScrollArea>
#include <QVBoxLayout>

#include "LitteredFreedMemory.h"
#include "UI/Widgets/AccessibleScrollArea.h"

namespace {

using QuillmereTest::litterFreedMemory;

// The reader counted the parts while the scroll bar showed; the screen is then left, and the reader asks for each
// part it counted. Parts that went name no element, and the program lives.
TEST(AccessibleScrollAreaTest, APartCountedBeforeItsScreenWasLeftNamesNoElement) {
    AccessibleScrollArea::install();
    QWidget screen;
    auto* layout = new QVBoxLayout(&screen);
    auto* area = new QScrollArea;
    auto* content = new QWidget;
    content->setMinimumHeight(2000);
    area->setWidget(content);
    layout->addWidget(area);
    screen.resize(300, 200);
    screen.show();
    QApplication::processEvents();

    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(area);
    ASSERT_NE(reader, nullptr);
    const int counted = reader->childCount();
    ASSERT_EQ(counted, 2) << "the viewport and the vertical scroll bar's container";

    screen.hide();
    for (int index = 0; index < counted; ++index) {
        SCOPED_TRACE(index);
        litterFreedMemory();
        QAccessibleInterface* part = reader->child(index);
        if (part) {
            EXPECT_TRUE(part->isValid());
        }
    }
    EXPECT_EQ(reader->childCount(), 1);
    EXPECT_EQ(reader->child(counted - 1), nullptr);
    EXPECT_EQ(reader->child(0), QAccessible::queryAccessibleInterface(area->viewport()));
}

}  // namespace
