// The spinner's steps and its timer, which runs only while the spinner is shown.
#include <gmock/gmock.h>

#include <QApplication>
#include <QTimer>

#include "UI/Widgets/SpinnerWidget.h"

namespace {

void step(SpinnerWidget& spinner) { QMetaObject::invokeMethod(&spinner, "advance"); }

TEST(SpinnerWidgetTest, TurnsOneSegmentPerStep) {
    const struct {
        int requested;
        int stepDegrees;
    } cases[] = {{10, 36}, {1, 120}, {3, 120}, {12, 30}, {7, 51}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.requested);
        SpinnerWidget spinner;
        spinner.setSegmentCount(each.requested);
        step(spinner);
        EXPECT_EQ(spinner.currentAngle(), each.stepDegrees);
    }
}

TEST(SpinnerWidgetTest, ANewSegmentCountStartsOverButTheSameOneDoesNot) {
    SpinnerWidget spinner;
    step(spinner);
    step(spinner);
    spinner.setSegmentCount(10);
    EXPECT_EQ(spinner.currentAngle(), 72);
    spinner.setSegmentCount(12);
    EXPECT_EQ(spinner.currentAngle(), 0);
}

TEST(SpinnerWidgetTest, RunsOnlyWhileShownAndKeepsItsAngle) {
    SpinnerWidget spinner;
    EXPECT_FALSE(spinner.isAnimating());
    spinner.show();
    EXPECT_TRUE(spinner.isAnimating());
    step(spinner);
    spinner.hide();
    EXPECT_FALSE(spinner.isAnimating());
    spinner.show();
    EXPECT_TRUE(spinner.isAnimating());
    EXPECT_EQ(spinner.currentAngle(), 36);
    spinner.stop();
    EXPECT_FALSE(spinner.isAnimating());
}

}  // namespace
