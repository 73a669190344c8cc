// The connect button's states, colours, hit area and animation timer, offscreen.
#include <gmock/gmock.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include "UI/Widgets/ConnectControl.h"
#include "UI/Widgets/ConnectDockCap.h"

namespace {

// One state with the colours expected on a dark and on a light background, and whether the arc
// should be moving while the control is shown.
struct StateCase {
    int state;
    QColor darkState, lightState, darkGlyph, lightGlyph;
    bool animated;
};

// Idle and Disconnecting share their four colours and differ only in animation. Connecting keeps
// one state colour but has a lighter glyph on dark; Connected, Warning and Failed look the same on
// both backgrounds.
const StateCase kStates[] = {
    {ConnectControl::Idle, {156, 174, 197}, {77, 96, 112}, {231, 238, 245}, {26, 31, 39}, false},
    {ConnectControl::Connecting, {26, 102, 230}, {26, 102, 230}, {91, 155, 255}, {26, 102, 230}, true},
    {ConnectControl::Connected, {33, 189, 135}, {33, 189, 135}, {33, 189, 135}, {33, 189, 135}, false},
    {ConnectControl::Warning, {255, 181, 0}, {255, 181, 0}, {255, 181, 0}, {255, 181, 0}, false},
    {ConnectControl::Failed, {237, 66, 66}, {237, 66, 66}, {237, 66, 66}, {237, 66, 66}, false},
    {ConnectControl::Disconnecting, {156, 174, 197}, {77, 96, 112}, {231, 238, 245}, {26, 31, 39}, true},
};

TEST(ConnectControlTest, EachStateHasItsColoursAndOnlyMovingStatesAnimate) {
    ConnectControl control;
    // The animation runs only on a shown control, so without this the two moving states would
    // fail. One control goes through all the states in turn, which also checks that leaving a
    // moving state stops the timer.
    control.show();
    for (const auto& each : kStates) {
        SCOPED_TRACE(each.state);
        control.setState(each.state);
        control.setColors(QColor(32, 36, 45), true);
        EXPECT_EQ(control.stateColor(), each.darkState);
        EXPECT_EQ(control.glyphColor(), each.darkGlyph);
        control.setColors(QColor(220, 236, 245), false);
        EXPECT_EQ(control.stateColor(), each.lightState);
        EXPECT_EQ(control.glyphColor(), each.lightGlyph);
        EXPECT_EQ(control.isAnimating(), each.animated);
    }
}

TEST(ConnectControlTest, TheArcTimerRunsOnlyWhileShown) {
    ConnectControl control;
    // The state is set while the control is hidden, so the later show() has to start the timer by
    // itself, without another setState().
    control.setState(ConnectControl::Connecting);
    EXPECT_FALSE(control.isAnimating()) << "hidden";
    control.show();
    EXPECT_TRUE(control.isAnimating());
    control.hide();
    EXPECT_FALSE(control.isAnimating());
    control.show();
    EXPECT_TRUE(control.isAnimating());
    control.setState(ConnectControl::Connected);
    EXPECT_FALSE(control.isAnimating());
}

TEST(ConnectControlTest, OnlyPressesOnTheRoundFaceClick) {
    ConnectControl control;
    control.show();
    QSignalSpy clicked(&control, &QAbstractButton::clicked);
    const QPoint centre(75, 75);
    // The radius of 57.27 px puts an offset of 57 inside and 58 outside. The diagonal press is off
    // by only 41 on each axis, yet sqrt(41² + 41²) is about 57.98, so a square hit area would
    // wrongly accept it.
    const struct {
        QPoint at;
        bool clicks;
    } presses[] = {
        {centre, true},
        {centre + QPoint(57, 0), true},  // the face's radius is 84 design px, 57.27 px
        {centre + QPoint(0, -57), true},
        {centre + QPoint(58, 0), false},
        {centre + QPoint(41, 41), false},  // 58 px away along the diagonal
        {QPoint(2, 2), false},             // the square's corner
    };
    for (const auto& press : presses) {
        SCOPED_TRACE(testing::Message() << press.at.x() << "," << press.at.y());
        clicked.clear();
        QTest::mouseClick(&control, Qt::LeftButton, {}, press.at);
        EXPECT_EQ(clicked.count(), press.clicks ? 1 : 0);
    }
    // Released outside the face after a press on it: no click.
    clicked.clear();
    // A button emits clicked on release, and only if the release point is a hit too, so the press
    // and the release are sent separately here.
    QTest::mousePress(&control, Qt::LeftButton, {}, centre);
    QTest::mouseRelease(&control, Qt::LeftButton, {}, QPoint(1, 1));
    EXPECT_EQ(clicked.count(), 0);
}

// Drawn once and kept: a control or cap that changed colours, look or width draws as a new one would.
TEST(ConnectControlTest, AKeptDrawingFollowsColoursLookAndWidth) {
    const QColor dark(32, 36, 45), light(220, 236, 245);
    // The first and last cases change one thing each way: the colours alone, then the state alone
    // on light. The states used are ones that do not animate, so the two images cannot differ by
    // the position of a moving arc.
    const struct {
        int fromState, toState;
        QColor fromColour, toColour;
        bool fromDark, toDark;
    } controlChanges[] = {
        {ConnectControl::Idle, ConnectControl::Idle, dark, light, true, false},
        {ConnectControl::Idle, ConnectControl::Connected, dark, dark, true, true},  // the face is pressed
        {ConnectControl::Connected, ConnectControl::Idle, light, light, false, false},
    };
    for (const auto& change : controlChanges) {
        SCOPED_TRACE(testing::Message() << change.fromState << " to " << change.toState);
        ConnectControl kept;
        kept.setState(change.fromState);
        kept.setColors(change.fromColour, change.fromDark);
        // This grab makes the control draw once with the old look; without it there would be no
        // earlier drawing to go stale.
        kept.grab();
        kept.setState(change.toState);
        // Skipped when the colour stays the same, so that setState() alone must bring the drawing
        // up to date.
        if (change.toColour != change.fromColour) kept.setColors(change.toColour, change.toDark);
        ConnectControl fresh;
        fresh.setState(change.toState);
        fresh.setColors(change.toColour, change.toDark);
        EXPECT_EQ(kept.grab().toImage(), fresh.grab().toImage());
    }
    // Turns the theme flag into its background colour, so the cap cases need to hold only widths
    // and flags.
    const auto themeColour = [&](bool darkTheme) { return darkTheme ? dark : light; };
    // The cases cover a change of theme alone, a narrower cap and a wider one. In the first, the
    // second resize() keeps the size at 360, so only setColors() can renew the drawing.
    const struct {
        int fromWidth, toWidth;
        bool fromDark, toDark;
    } capChanges[] = {{360, 360, true, false}, {360, 300, true, true}, {300, 420, false, false}};
    for (const auto& change : capChanges) {
        SCOPED_TRACE(testing::Message() << change.fromWidth << " to " << change.toWidth);
        ConnectDockCap kept;
        kept.setColors(themeColour(change.fromDark), change.fromDark);
        kept.resize(change.fromWidth, kept.height());
        kept.grab();
        if (change.toDark != change.fromDark) kept.setColors(themeColour(change.toDark), change.toDark);
        kept.resize(change.toWidth, kept.height());
        ConnectDockCap fresh;
        fresh.setColors(themeColour(change.toDark), change.toDark);
        fresh.resize(change.toWidth, fresh.height());
        EXPECT_EQ(kept.grab().toImage(), fresh.grab().toImage());
    }
}

// After a failure a press clears it: the control shows a cross through the middle of its face, not the ring of a
// retry arrow, which would leave the middle empty and promise a new attempt.
TEST(ConnectControlTest, AFailedControlShowsACrossNotARetryArrow) {
    ConnectControl control;
    control.setColors(QColor(26, 36, 52), true);
    control.setState(ConnectControl::Failed);
    const QImage image = control.grab().toImage();
    // A ring would leave this point in the background colour, whose red is 26. The failed glyph
    // has red 237 and green 66, and the loose limits of 150 and 120 leave room for smoothed edges.
    const QPoint middle = control.rect().center() + QPoint(0, 1);
    const QColor drawn = image.pixelColor(middle);
    EXPECT_GT(drawn.red(), 150) << drawn.name().toStdString();
    EXPECT_LT(drawn.green(), 120) << drawn.name().toStdString();
}

TEST(ConnectControlTest, DockCapIsADomeOnAShoulder) {
    // At width 360 the dome is centred on x 180. Points just either side of an edge pin it down:
    // the top lies between y 13 and 15, and the shoulder at x 50 between y 90 and 100.
    const QPainterPath cap = ConnectDockCap::capPath(360);
    EXPECT_TRUE(cap.contains(QPointF(180, 15))) << "the dome's top reaches y 14";
    EXPECT_FALSE(cap.contains(QPointF(180, 13)));
    EXPECT_FALSE(cap.contains(QPointF(50, 90))) << "above the shoulder beside the dome";
    EXPECT_TRUE(cap.contains(QPointF(50, 100)));
    ConnectDockCap widget;
    // The cap must let the mouse through, so that it does not take presses meant for widgets
    // beneath it.
    EXPECT_TRUE(widget.testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(widget.height(), 116);
}

}  // namespace
