/*
 * Checks the globe's view geometry without a window: the field of view for a size, projection to
 * the screen and back, framing of places and dragging. Most tests build a 900 x 600 view, so its
 * middle is (450, 300), and run a result through the opposite operation to confirm it. Orientation
 * is passed in as yaw and pitch in degrees, since the view itself holds only size, field of view
 * and fill.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "UI/Globe/GlobeMath.h"
#include "UI/Globe/GlobeView.h"

namespace {

constexpr double kFill = 1.15;

GlobeView viewOf(double width, double height, double fill = kFill) {
    return GlobeView(width, height, GlobeView::fieldOfViewFor(width, height), fill);
}

}  // namespace

TEST(GlobeViewTest, FieldOfViewFollowsTheAspect) {
    struct Case {
        double width, height, degrees;
    };
    // The results match 60 times height over width, held between 50 and 84: 800 x 1000 gives 75,
    // 1600 x 400 would give 15 and is raised to 50, 400 x 1000 would give 150 and is cut to 84. A
    // zero width gives 60.
    const Case cases[] = {{1600, 400, 50}, {800, 800, 60}, {800, 1000, 75}, {400, 1000, 84}, {0, 300, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        EXPECT_NEAR(GlobeView::fieldOfViewFor(c.width, c.height), c.degrees, 1e-9);
    }
}

TEST(GlobeViewTest, ThirtyNorthOnTheFacingMeridianIsInTheMiddle) {
    const GlobeView view = viewOf(900, 600);
    // Pitch 0 looks at 30 degrees north, not at the equator. The framing numbers further down rest
    // on this offset.
    const auto middle = view.project(30, 0, 0, 0);
    ASSERT_TRUE(middle.has_value());
    EXPECT_NEAR(middle->x(), 450, 1e-3);
    EXPECT_NEAR(middle->y(), 300, 1e-3);
    EXPECT_FALSE(view.project(0, 180, 0, 0).has_value()) << "the far side is not visible";
    EXPECT_FALSE(GlobeView(0, 0, 60, kFill).project(30, 0, 0, 0).has_value());
}

TEST(GlobeViewTest, ScreenToSphereInvertsTheProjection) {
    const GlobeView view = viewOf(900, 600);
    const double yaw = 35, pitch = 20;
    const auto position = view.project(48.8, 2.35, yaw, pitch);
    ASSERT_TRUE(position.has_value());
    // screenToSphere answers in view space, so the point has to be turned back by the same yaw and
    // pitch before its latitude and longitude mean anything.
    const QVector3D back = GlobeView::rotateToGlobe(view.screenToSphere(*position), yaw, pitch);
    EXPECT_NEAR(GlobeMath::latitudeOf(back), 48.8, 1e-3);
    EXPECT_NEAR(GlobeMath::longitudeOf(back), 2.35, 1e-3);
    // Far outside the disc the cursor still maps onto the rim.
    EXPECT_NEAR(view.screenToSphere(QPointF(-5000, -5000)).length(), 1, 1e-5);
}

TEST(GlobeViewTest, FramingCentresAndShrinksToFit) {
    const GlobeView view = viewOf(900, 600);
    const auto one = frameGlobePlaces({{48.8, 2.35}}, kFill, view);
    ASSERT_TRUE(one.has_value());
    EXPECT_NEAR(one->orientation.yaw, -2.35, 1e-4);
    // Pitch is counted from the 30 degree rest position: 48.8 - 30 = 18.8. Yaw is the negated
    // longitude.
    EXPECT_NEAR(one->orientation.pitch, 18.8, 1e-4);
    EXPECT_DOUBLE_EQ(one->fill, kFill);

    // Los Angeles and Berlin do not fit at 1.15: the fill shrinks until both show.
    const auto two = frameGlobePlaces({{34.0, -118.2}, {52.5, 13.4}}, kFill, view);
    ASSERT_TRUE(two.has_value());
    EXPECT_LT(two->fill, kFill);
    EXPECT_GE(two->fill, 0.7);
    // The largest fill that fits: a little more does not.
    std::vector<QVector3D> viewPoints;
    for (const GlobePlace place : {GlobePlace{34.0, -118.2}, GlobePlace{52.5, 13.4}})
        viewPoints.push_back(GlobeView::rotateToView(GlobeMath::latLonToUnitVector(place.latitude, place.longitude),
                                                     two->orientation.yaw, two->orientation.pitch));
    // fitsAtFill takes points already rotated into the view and a fill of its own, so the view
    // built with kFill can be asked about another one.
    EXPECT_TRUE(view.fitsAtFill(viewPoints, two->fill));
    EXPECT_FALSE(view.fitsAtFill(viewPoints, two->fill + 0.01));
    // A second view with the shrunken fill is needed here, because project works with the fill
    // given at construction.
    const GlobeView framed(900, 600, GlobeView::fieldOfViewFor(900, 600), two->fill);
    for (const GlobePlace place : {GlobePlace{34.0, -118.2}, GlobePlace{52.5, 13.4}}) {
        const auto shown =
            framed.project(place.latitude, place.longitude, two->orientation.yaw, two->orientation.pitch);
        ASSERT_TRUE(shown.has_value());
        EXPECT_GT(shown->x(), 0);
        EXPECT_LT(shown->x(), 900);
    }
}

TEST(GlobeViewTest, FarApartPlacesFallBackToTheFirst) {
    const GlobeView view = viewOf(900, 600);
    // These two places are exact opposites on the sphere, so their directions cancel out and no
    // middle exists. The result turns to the first place, and the requested 1.45 comes down to
    // what that place alone gets at 0.85.
    const auto framing = frameGlobePlaces({{10, 20}, {-10, -160}}, 1.45, view);
    ASSERT_TRUE(framing.has_value());
    const auto first = frameGlobePlaces({{10, 20}}, 0.85, view);
    ASSERT_TRUE(first.has_value());
    EXPECT_NEAR(framing->orientation.yaw, -20, 1e-4);
    EXPECT_DOUBLE_EQ(framing->fill, first->fill);
    EXPECT_LE(framing->fill, 0.85);
}

TEST(GlobeViewTest, SouthPoleCannotBeFramed) {
    // Centring the pole would take a pitch of -90 - 30 = -120. An empty list gives no framing
    // either.
    EXPECT_FALSE(frameGlobePlaces({{-90, 0}}, kFill, viewOf(600, 600)).has_value());
    EXPECT_FALSE(frameGlobePlaces({}, kFill, viewOf(600, 600)).has_value());
}

TEST(GlobeViewTest, DragKeepsTheGrabbedPointUnderTheCursor) {
    const GlobeView view = viewOf(900, 600);
    // A yaw beyond one full turn shows that the drag returns the equivalent angle nearest the old
    // yaw: 370, not 10, which would make the globe jump by a turn.
    const double yaw = 370, pitch = 10;
    const QVector3D anchor = GlobeView::rotateToGlobe(view.screenToSphere(QPointF(450, 300)), yaw, pitch);

    const GlobeOrientation still = dragGlobeOrientation(anchor, view.screenToSphere(QPointF(450, 300)), yaw);
    EXPECT_NEAR(still.yaw, yaw, 1e-3) << "yaw stays continuous with the old value";
    EXPECT_NEAR(still.pitch, pitch, 1e-3);

    const GlobeOrientation moved = dragGlobeOrientation(anchor, view.screenToSphere(QPointF(520, 300)), yaw);
    EXPECT_GT(moved.yaw, yaw) << "dragging right turns the globe eastward";
    const QVector3D underCursor = GlobeView::rotateToView(anchor, moved.yaw, moved.pitch);
    EXPECT_NEAR((underCursor - view.screenToSphere(QPointF(520, 300))).length(), 0, 2e-3);

    // A cursor far above the globe maps onto the rim, where following it fully could tip the globe
    // over, so the pitch has to stay within the limit.
    const GlobeOrientation up = dragGlobeOrientation(anchor, view.screenToSphere(QPointF(450, -4000)), yaw);
    EXPECT_LE(std::abs(up.pitch), GlobeView::kPitchLimit);
}
