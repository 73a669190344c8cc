/*
 * Builds flat-shaded, non-indexed triangle meshes in code, one for each shape. Construction and a
 * change of shape both go through rebuild(), which collects triangles in a local Mesh and then
 * hands vertices, layout and bounds to Qt Quick 3D. The two shape builders only choose corner
 * points, while appendTriangle() works out the normal and grows the bounds. Corner order matters
 * throughout: counter-clockwise seen from outside gives an outward normal.
 */
#include "UI/Globe/GlobeMarkerGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

// Pin measures in model units with the tip at the origin, so the head's centre is 1.2 above the
// marked place.
constexpr double kPinCentreHeight = 1.2;
constexpr double kPinRadius = 0.35;
constexpr double kPinHoleRadius = 0.21;
constexpr double kPinFlankAngle = 1.1;
constexpr float kPinHalfThickness = 0.05f;
// One step is 5 degrees. Step 0 points straight down, so the sharp tip is itself a vertex.
constexpr int kPinSegments = 72;

// Distance from the head's centre to the outline in direction a (0 points down to the tip): the
// circle, or the straight flank from the tip to the circle's point at the flank angle.
double pinOutlineRadius(double a) {
    // Folding to 0 .. pi makes the left and right flanks mirror images: 2 * pi - 0.5 gives the
    // same radius as 0.5.
    double folded = std::remainder(a, 2 * std::numbers::pi);
    folded = std::abs(folded);
    if (folded >= kPinFlankAngle) return kPinRadius;
    const double s = kPinRadius * std::sin(kPinFlankAngle);
    const double c = kPinRadius * std::cos(kPinFlankAngle);
    const double denominator = std::cos(folded) * s + std::sin(folded) * (kPinCentreHeight - c);
    if (std::abs(denominator) < 1e-6) return kPinRadius;
    // Where the ray from the centre meets the line from the tip to the circle. At angle 0 it is
    // 1.2, which is the tip, and at the flank angle it is 0.35, so flank and circle join without a
    // step.
    return kPinCentreHeight * s / denominator;
}

QVector3D outlinePoint(double a, double radius, float z) {
    return QVector3D(float(std::sin(a) * radius), float(kPinCentreHeight - std::cos(a) * radius), z);
}

}  // namespace

GlobeMarkerGeometry::GlobeMarkerGeometry(QQuick3DObject* parent) : QQuick3DGeometry(parent) { rebuild(); }

void GlobeMarkerGeometry::setShape(Shape shape) {
    if (shape == currentShape) return;
    currentShape = shape;
    rebuild();
    emit shapeChanged();
}

void GlobeMarkerGeometry::rebuild() {
    Mesh mesh;
    constexpr float kFar = std::numeric_limits<float>::max();
    // Inverted bounds: the first vertex replaces both corners, so rebuild() must append at least
    // one triangle before it uses them.
    mesh.boundsMin = QVector3D(kFar, kFar, kFar);
    mesh.boundsMax = -mesh.boundsMin;
    if (currentShape == Roof)
        appendRoof(mesh);
    else
        appendPin(mesh);

    // Attributes add up on the geometry, so the old layout has to go before the new one is
    // declared.
    clear();
    // Six floats a vertex: position at byte 0, normal at byte 12, 24 bytes in all. It must match
    // the order in which appendTriangle() writes them.
    setStride(6 * sizeof(float));
    setPrimitiveType(PrimitiveType::Triangles);
    addAttribute(Attribute::PositionSemantic, 0, Attribute::F32Type);
    addAttribute(Attribute::NormalSemantic, 12, Attribute::F32Type);
    // This QByteArray constructor copies the floats, so the local mesh may end with the function.
    setVertexData(QByteArray(reinterpret_cast<const char*>(mesh.vertices.data()),
                             qsizetype(mesh.vertices.size() * sizeof(float))));
    setBounds(mesh.boundsMin, mesh.boundsMax);
    update();
}

// Goes round the head in 72 steps and adds eight triangles at each: two for the front ring, two
// for the back, two for the outer wall and two for the wall of the hole. The outline never comes
// nearer the centre than 0.35, so the 0.21 hole leaves a solid ring all round.
void GlobeMarkerGeometry::appendPin(Mesh& mesh) {
    for (int k = 0; k < kPinSegments; ++k) {
        const double a0 = k * 2 * std::numbers::pi / kPinSegments;
        // The last step wraps to angle 0 exactly, so its corners equal those of the first step and
        // leave no seam.
        const double a1 = ((k + 1) % kPinSegments) * 2 * std::numbers::pi / kPinSegments;
        const double t0 = pinOutlineRadius(a0);
        const double t1 = pinOutlineRadius(a1);
        const QVector3D o0f = outlinePoint(a0, t0, kPinHalfThickness), o0b = outlinePoint(a0, t0, -kPinHalfThickness);
        const QVector3D o1f = outlinePoint(a1, t1, kPinHalfThickness), o1b = outlinePoint(a1, t1, -kPinHalfThickness);
        const QVector3D h0f = outlinePoint(a0, kPinHoleRadius, kPinHalfThickness);
        const QVector3D h0b = outlinePoint(a0, kPinHoleRadius, -kPinHalfThickness);
        const QVector3D h1f = outlinePoint(a1, kPinHoleRadius, kPinHalfThickness);
        const QVector3D h1b = outlinePoint(a1, kPinHoleRadius, -kPinHalfThickness);
        appendTriangle(mesh, h0f, o0f, o1f);
        appendTriangle(mesh, h0f, o1f, h1f);
        appendTriangle(mesh, h1b, o1b, o0b);
        appendTriangle(mesh, h1b, o0b, h0b);
        appendTriangle(mesh, o0f, o0b, o1b);
        appendTriangle(mesh, o0f, o1b, o1f);
        appendTriangle(mesh, h1f, h1b, h0b);
        appendTriangle(mesh, h1f, h0b, h0f);
    }
}

// A closed prism standing on y = 0, with its ridge along z. The calls add the two gables, the
// right slope, the left slope and the underside, in that order.
void GlobeMarkerGeometry::appendRoof(Mesh& mesh) {
    constexpr float kHalfWidth = 0.01254f, kHalfDepth = 0.01083f, kRidge = 0.008f;
    const QVector3D p1(-kHalfWidth, 0, kHalfDepth), p2(kHalfWidth, 0, kHalfDepth), p3(0, kRidge, kHalfDepth);
    const QVector3D p4(-kHalfWidth, 0, -kHalfDepth), p5(kHalfWidth, 0, -kHalfDepth), p6(0, kRidge, -kHalfDepth);
    appendTriangle(mesh, p1, p2, p3);
    appendTriangle(mesh, p5, p4, p6);
    appendTriangle(mesh, p2, p5, p6);
    appendTriangle(mesh, p2, p6, p3);
    appendTriangle(mesh, p4, p1, p3);
    appendTriangle(mesh, p4, p3, p6);
    appendTriangle(mesh, p4, p5, p2);
    appendTriangle(mesh, p4, p2, p1);
}

void GlobeMarkerGeometry::appendTriangle(Mesh& mesh, const QVector3D& p, const QVector3D& q, const QVector3D& r) {
    const QVector3D normal = QVector3D::crossProduct(q - p, r - p).normalized();
    // Corners are not shared between triangles: each copy carries its own face's normal, which
    // keeps the edges hard.
    for (const QVector3D& vertex : {p, q, r}) {
        mesh.vertices.insert(mesh.vertices.end(),
                             {vertex.x(), vertex.y(), vertex.z(), normal.x(), normal.y(), normal.z()});
        mesh.boundsMin = QVector3D(std::min(mesh.boundsMin.x(), vertex.x()), std::min(mesh.boundsMin.y(), vertex.y()),
                                   std::min(mesh.boundsMin.z(), vertex.z()));
        mesh.boundsMax = QVector3D(std::max(mesh.boundsMax.x(), vertex.x()), std::max(mesh.boundsMax.y(), vertex.y()),
                                   std::max(mesh.boundsMax.z(), vertex.z()));
    }
}
