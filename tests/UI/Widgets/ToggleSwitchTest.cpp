// The toggle switch with and without a request handler, and the settings group's separators, offscreen.
#include <gmock/gmock.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "UI/Theme/ThemeManager.h"
#include "UI/Widgets/SettingsGroup.h"
#include "UI/Widgets/ToggleSwitch.h"

namespace {

TEST(ToggleSwitchTest, AClickFlipsASwitchWithoutAHandler) {
    ToggleSwitch toggle;
    toggle.show();
    QSignalSpy toggled(&toggle, &QCheckBox::toggled);
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_TRUE(toggle.isChecked());
    EXPECT_EQ(toggled.count(), 1);
}

TEST(ToggleSwitchTest, AClickOnlyAsksTheHandlerWhichDecides) {
    ToggleSwitch toggle;
    toggle.show();
    QList<bool> requests;
    bool confirm = false;
    toggle.setToggleRequestHandler([&](bool requested) {
        requests.append(requested);
        if (confirm) toggle.setChecked(requested);
    });
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_EQ(requests, QList<bool>{true});
    EXPECT_FALSE(toggle.isChecked()) << "nothing changes until the handler sets it";

    confirm = true;
    QTest::keyClick(&toggle, Qt::Key_Space);
    EXPECT_EQ(requests, (QList<bool>{true, true}));
    EXPECT_TRUE(toggle.isChecked());
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_EQ(requests.last(), false);
    EXPECT_FALSE(toggle.isChecked());
}

// A screen reader's toggle is a click: it asks the handler like one and changes nothing by itself.
TEST(ToggleSwitchTest, AnAccessibleToggleAsksTheHandlerToo) {
    ToggleSwitch toggle;
    toggle.show();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&toggle);
    ASSERT_NE(accessible, nullptr);
    ASSERT_NE(accessible->actionInterface(), nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::CheckBox);
    const QString toggleAction = QAccessibleActionInterface::toggleAction();

    accessible->actionInterface()->doAction(toggleAction);
    EXPECT_TRUE(toggle.isChecked()) << "without a handler it toggles";
    EXPECT_TRUE(accessible->state().checked);

    QList<bool> requests;
    toggle.setToggleRequestHandler([&](bool requested) { requests.append(requested); });
    accessible->actionInterface()->doAction(toggleAction);
    EXPECT_EQ(requests, QList<bool>{false});
    EXPECT_TRUE(toggle.isChecked()) << "nothing changes until the handler sets it";
}

TEST(ToggleSwitchTest, ADisabledSwitchIgnoresClicks) {
    ToggleSwitch toggle;
    bool asked = false;
    toggle.setToggleRequestHandler([&](bool) { asked = true; });
    toggle.setEnabled(false);
    toggle.show();
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_FALSE(asked);
    EXPECT_FALSE(toggle.isChecked());
}

TEST(ToggleSwitchTest, TheKnobJumpsWhileHiddenAndSlidesWhileShown) {
    ToggleSwitch toggle;
    toggle.setChecked(true);
    EXPECT_EQ(toggle.knobPosition(), 1.0);
    EXPECT_FALSE(toggle.isKnobMoving());

    toggle.show();
    toggle.setChecked(false);
    EXPECT_TRUE(toggle.isKnobMoving());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !toggle.isKnobMoving(); }));
    EXPECT_EQ(toggle.knobPosition(), 0.0);
}

// A group of three rows on a dark card, so the white hairlines show.
class SettingsGroupTest : public testing::Test {
protected:
    void SetUp() override {
        ThemeManager::instance()->setThemeMode(ThemeManager::Dark);
        group.setStyleSheet("QFrame#settingsGroup { background-color: #000000; }");
        for (int i = 0; i < 3; ++i) {
            rows[i] = new QLabel(QString("Row %1").arg(i));
            rows[i]->setFixedHeight(40);
            group.addRow(rows[i]);
        }
        group.resize(300, 120);
        group.show();
    }

    // Whether a hairline crosses the group at the top of a row.
    bool separatorAbove(QWidget* row) {
        const QImage image = group.grab().toImage();
        const int y = row->geometry().top() - 1;
        return QColor(image.pixel(200, y)).lightness() > 0 || QColor(image.pixel(200, y + 1)).lightness() > 0;
    }

    SettingsGroup group;
    QLabel* rows[3] = {};
};

TEST_F(SettingsGroupTest, SeparatorsOnlyBetweenVisibleRows) {
    EXPECT_TRUE(separatorAbove(rows[1]));
    EXPECT_TRUE(separatorAbove(rows[2]));

    rows[0]->hide();
    QCoreApplication::processEvents();
    EXPECT_FALSE(separatorAbove(rows[1])) << "the first visible row has none above it";
    EXPECT_TRUE(separatorAbove(rows[2]));

    rows[2]->hide();
    QCoreApplication::processEvents();
    EXPECT_FALSE(separatorAbove(rows[1])) << "one visible row, no separator";
}

}  // namespace
