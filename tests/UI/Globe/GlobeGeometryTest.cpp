/*
 * Checks the globe's generated meshes by reading their vertex and index buffers back as raw
 * numbers, without rendering anything. Each test sets properties on a fresh geometry object and
 * reads the buffers straight afterwards, so the setters must have rebuilt the mesh by the time
 * they return. The helpers find a vertex through the geometry's own stride, and a ribbon's centre
 * line comes from averaging the two vertices kept for each sample. Lengths are in globe radii: 1
 * is the surface.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QVector3D>
#include <cmath>

#include "UI/Globe/ArcRibbonGeometry.h"
#include "UI/Globe/GlobeMarkerGeometry.h"
#include "UI/Globe/GlobeSphereGeometry.h"

namespace {

// A stride of 0 counts as no vertices instead of dividing by zero.
int vertexCount(const QQuick3DGeometry& geometry) {
    return geometry.stride() ? int(geometry.vertexData().size() / geometry.stride()) : 0;
}

// Relies on the position being the first three floats of a vertex. The index is not checked, so it
// must stay below vertexCount(). The pointer outlives the temporary QByteArray because the
// geometry still shares the same buffer.
QVector3D vertexPosition(const QQuick3DGeometry& geometry, int index) {
    const auto* floats = reinterpret_cast<const float*>(geometry.vertexData().constData() + index * geometry.stride());
    return QVector3D(floats[0], floats[1], floats[2]);
}

// The component counts floats, not bytes: 6 and 7 are a sphere's texture coordinates, 5 is the z
// of a marker's normal.
float vertexFloat(const QQuick3DGeometry& geometry, int index, int component) {
    return reinterpret_cast<const float*>(geometry.vertexData().constData() + index * geometry.stride())[component];
}

// The centre line of a ribbon's sample: the middle of its two vertices.
QVector3D samplePoint(const ArcRibbonGeometry& ribbon, int sample) {
    return (vertexPosition(ribbon, 2 * sample) + vertexPosition(ribbon, 2 * sample + 1)) / 2;
}

}  // namespace

TEST(GlobeSphereGeometryTest, SegmentsAreClampedAndSetTheMeshSize) {
    struct Case {
        int requested, stored, vertices, indices;
    };
    // Columns equal the segments and rings are half of them, rounded down; each direction has one
    // more vertex than steps. So 9 segments give 10 columns of vertices and 9 / 2 + 1 = 5 rows,
    // with six indices for each of the 9 * 4 cells.
    const Case cases[] = {
        {96, 96, 97 * 49, 27648},
        {300, 256, 257 * 129, 6 * 256 * 128},
        {3, 8, 9 * 5, 6 * 8 * 4},
        {9, 9, 10 * 5, 6 * 9 * 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        GlobeSphereGeometry sphere;
        sphere.setSegments(c.requested);
        EXPECT_EQ(sphere.segments(), c.stored);
        EXPECT_EQ(sphere.stride(), 32);
        EXPECT_EQ(vertexCount(sphere), c.vertices);
        // Indices are 32 bits wide, hence the division by 4.
        EXPECT_EQ(sphere.indexData().size() / 4, c.indices);
    }
}

TEST(GlobeSphereGeometryTest, OnlyARealChangeNotifies) {
    GlobeSphereGeometry sphere;
    QSignalSpy spy(&sphere, &GlobeSphereGeometry::segmentsChanged);
    // 96 is the default, so this is no change. 400 is clamped to 256 and notifies; the following
    // 256 equals the stored value and does not, which shows that the comparison comes after the
    // clamping.
    sphere.setSegments(96);
    sphere.setSegments(400);
    sphere.setSegments(256);
    EXPECT_EQ(spy.count(), 1);
}

TEST(GlobeSphereGeometryTest, TextureCoordinatesFollowLatitudeAndLongitude) {
    GlobeSphereGeometry sphere;
    sphere.setSegments(8);
    // Ring 0 is the south pole; in the middle ring, the middle column (u 0.5) faces +Z.
    EXPECT_NEAR(vertexPosition(sphere, 0).y(), -1, 1e-6);
    // With 8 segments a row holds 9 vertices, so row 2, column 4 is vertex 22.
    const int middle = 2 * 9 + 4;
    EXPECT_NEAR(vertexFloat(sphere, middle, 6), 0.5, 1e-6);
    EXPECT_NEAR(vertexFloat(sphere, middle, 7), 0.5, 1e-6);
    EXPECT_NEAR(vertexPosition(sphere, middle).z(), 1, 1e-6);
    // Column 6 of 8 is longitude +90, which lies on +X; ring 1 of 4 is latitude -45.
    EXPECT_NEAR(vertexPosition(sphere, 2 * 9 + 6).x(), 1, 1e-6);
    const int southEast = 1 * 9 + 6;
    EXPECT_NEAR(vertexFloat(sphere, southEast, 6), 0.75, 1e-6);
    EXPECT_NEAR(vertexFloat(sphere, southEast, 7), 0.25, 1e-6);
    EXPECT_NEAR(vertexPosition(sphere, southEast).y(), -std::sqrt(0.5), 1e-6);
}

TEST(ArcRibbonGeometryTest, ProgressIsClampedAndCutsTheStrip) {
    struct Case {
        double progress, stored;
        int vertices;
    };
    // A whole ribbon has 96 steps: 97 samples of two vertices, 194 in all. Half gives 48 steps and
    // 98 vertices; 0.02 * 96 = 1.92 leaves one whole step, 4 vertices. Progress 0 must give an
    // empty mesh, not a single pair.
    const Case cases[] = {{1.5, 1.0, 194}, {-0.2, 0.0, 0}, {0.02, 0.02, 4}, {0.5, 0.5, 98}, {1.0, 1.0, 194}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progress);
        ArcRibbonGeometry ribbon;
        // The default ends coincide and would draw nothing at any progress.
        ribbon.setEndLongitude(90);
        ribbon.setProgress(c.progress);
        EXPECT_DOUBLE_EQ(ribbon.progress(), c.stored);
        EXPECT_EQ(vertexCount(ribbon), c.vertices);
    }
}

TEST(ArcRibbonGeometryTest, CoincidentEndsDrawNothing) {
    ArcRibbonGeometry defaults;
    EXPECT_EQ(vertexCount(defaults), 0);
    ArcRibbonGeometry nearlyOnePlace;
    // Moving the start alone puts the ends 10 degrees apart, so the next setter must also empty a
    // mesh that was already built.
    nearlyOnePlace.setStartLatitude(10);
    nearlyOnePlace.setEndLatitude(10.1);
    EXPECT_EQ(vertexCount(nearlyOnePlace), 0);
    nearlyOnePlace.setEndLatitude(12);
    EXPECT_EQ(vertexCount(nearlyOnePlace), 194);
}

TEST(ArcRibbonGeometryTest, FuzzyEqualValuesNeitherNotifyNorRebuild) {
    ArcRibbonGeometry ribbon;
    ribbon.setEndLongitude(40);
    QSignalSpy changed(&ribbon, &ArcRibbonGeometry::arcChanged);
    // Holding this copy keeps the old buffer alive, so a rebuilt mesh could not land at the same
    // address and pass the pointer comparison below.
    const QByteArray mesh = ribbon.vertexData();
    // The sum is a different double from the default 0.0035, but within the fuzzy comparison's
    // tolerance.
    ribbon.setHalfWidth(0.0035 + 1e-17);
    ribbon.setSettlesAtEnd(false);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(ribbon.vertexData().constData(), mesh.constData()) << "the mesh was generated again";
    ribbon.setHalfWidth(0.01);
    ribbon.setSettlesAtEnd(true);
    EXPECT_EQ(changed.count(), 2);
}

TEST(ArcRibbonGeometryTest, ArchRisesMidwayAndSettlesOntoTheEnd) {
    ArcRibbonGeometry ribbon;
    ribbon.setStartLongitude(-45);
    ribbon.setEndLongitude(45);  // 90 degrees apart: arch 0.06 * 0.5
    // Even without an arch the ribbon floats 0.003 above the surface.
    EXPECT_NEAR(samplePoint(ribbon, 0).length(), 1.003, 1e-5);
    EXPECT_NEAR(samplePoint(ribbon, 48).length(), 1.003 + 0.03, 1e-5);
    EXPECT_NEAR(samplePoint(ribbon, 96).length(), 1.003, 1e-5);
    // The path follows the great circle from start to end whatever the progress.
    EXPECT_NEAR(samplePoint(ribbon, 0).normalized().x(), -std::sqrt(0.5), 1e-5);
    EXPECT_NEAR(samplePoint(ribbon, 96).normalized().x(), std::sqrt(0.5), 1e-5);
    EXPECT_FLOAT_EQ(vertexFloat(ribbon, 192, 6), 1.0f);

    // Settling lowers the end by 0.0024, from 1.003 to 1.0006. The drop grows with the cube of the
    // way covered, so midway it is 0.0024 * 0.125 = 0.0003, while half the lift scale halves the
    // arch from 0.03 to 0.015.
    ribbon.setSettlesAtEnd(true);
    EXPECT_NEAR(samplePoint(ribbon, 96).length(), 1.0006, 1e-5);
    ribbon.setLiftScale(0.5);
    EXPECT_NEAR(samplePoint(ribbon, 48).length(), 1.003 - 0.0024 * 0.125 + 0.015, 1e-5);
}

TEST(ArcRibbonGeometryTest, WidthAndSideShiftAreInUnitSphereLengths) {
    ArcRibbonGeometry ribbon;
    ribbon.setEndLatitude(60);
    ribbon.setHalfWidth(0.01);
    // A positive offset shifts to the left of the direction of travel: heading north, that is
    // west, towards -X.
    ribbon.setLateralOffset(0.02);
    const QVector3D left = vertexPosition(ribbon, 40), right = vertexPosition(ribbon, 41);
    EXPECT_NEAR((left - right).length(), 0.02, 1e-5);
    // Along the meridian the side is east-west: the whole band sits 0.02 to one side.
    EXPECT_NEAR((left.x() + right.x()) / 2, -0.02, 1e-5);
}

TEST(ArcRibbonGeometryTest, OppositeEndsStillDrawAFiniteRibbon) {
    ArcRibbonGeometry ribbon;
    // Opposite points have no single great circle between them, so the path needs a chosen plane;
    // without one the maths could yield NaN. At 180 degrees the arch has its full 0.06.
    ribbon.setEndLongitude(180);
    ASSERT_EQ(vertexCount(ribbon), 194);
    const QVector3D middle = samplePoint(ribbon, 48);
    EXPECT_TRUE(std::isfinite(middle.x()) && std::isfinite(middle.y()) && std::isfinite(middle.z()));
    EXPECT_NEAR(middle.length(), 1.063, 1e-4);
}

TEST(GlobeMarkerGeometryTest, PinAndRoofMeshes) {
    GlobeMarkerGeometry marker;
    EXPECT_EQ(marker.shape(), GlobeMarkerGeometry::Pin);
    EXPECT_EQ(marker.stride(), 24);
    // Triangles share no vertices, so each three consecutive vertices form one face: 576 for the
    // pin, 8 for the roof.
    EXPECT_EQ(vertexCount(marker), 1728);
    // The pin stands on its tip at the origin and is 1.55 tall.
    EXPECT_NEAR(marker.boundsMin().y(), 0, 1e-6);
    EXPECT_NEAR(marker.boundsMax().y(), 1.55, 1e-5);
    EXPECT_NEAR(marker.boundsMax().z(), 0.05, 1e-6);

    QSignalSpy spy(&marker, &GlobeMarkerGeometry::shapeChanged);
    marker.setShape(GlobeMarkerGeometry::Roof);
    marker.setShape(GlobeMarkerGeometry::Roof);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(vertexCount(marker), 24);
    // The bounds must be replaced with the shape, not merely extended: they shrink from the pin's
    // 1.55 to the roof's height.
    EXPECT_NEAR(marker.boundsMax().y(), 0.008, 1e-6);
    EXPECT_NEAR(marker.boundsMax().x(), 0.01254, 1e-6);
}

TEST(GlobeMarkerGeometryTest, FacesPointOutward) {
    GlobeMarkerGeometry marker;
    marker.setShape(GlobeMarkerGeometry::Roof);
    // The first triangle is the front gable: its normal faces +Z.
    EXPECT_NEAR(vertexFloat(marker, 0, 5), 1, 1e-6);
    // The second is the back gable, facing -Z.
    EXPECT_NEAR(vertexFloat(marker, 3, 5), -1, 1e-6);
}
