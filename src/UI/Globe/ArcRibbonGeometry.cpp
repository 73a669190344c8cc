/*
 * Builds the ribbon's triangle strip on the CPU and hands it to Qt Quick 3D. Each setter that
 * changes a value runs a full rebuild: the two places become unit vectors, the great circle
 * between them is sampled and lifted, and each drawn sample yields two vertices, one on either
 * edge. The signal follows the rebuild, so listeners see the new mesh.
 */
#include "UI/Globe/ArcRibbonGeometry.h"

#include <QtGlobal>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "UI/Globe/GlobeMath.h"

namespace {

constexpr int kStride = 8 * sizeof(float);
constexpr float kSurfaceLift = 1.003f;
// A dot product of 0.99999 is an angle of about 0.26 degrees; closer ends get no ribbon, as their
// direction would be poorly defined.
constexpr double kCoincidentDot = 0.99999;

// Exactly opposite ends have no one great circle: take the one through the poles, or through the
// equator when the ends are the poles.
QVector3D pathTangent(const QVector3D& start, const QVector3D& end, float dot) {
    // Removing the part of end that lies along start leaves the direction in which the path
    // departs, at right angles to start. normalized() gives a null vector when almost nothing is
    // left.
    const QVector3D tangent = (end - dot * start).normalized();
    if (!tangent.isNull()) return tangent;
    const QVector3D axis = std::abs(start.y()) > 0.9f ? QVector3D(1, 0, 0) : QVector3D(0, 1, 0);
    return (axis - QVector3D::dotProduct(axis, start) * start).normalized();
}

}  // namespace

// All coordinates start at 0, so this first build finds coincident ends and leaves the mesh empty.
ArcRibbonGeometry::ArcRibbonGeometry(QQuick3DObject* parent) : QQuick3DGeometry(parent) { rebuild(); }

void ArcRibbonGeometry::setArcValue(double& field, double value) {
    // qFuzzyCompare is relative and unfit for values at zero, hence the shift by 1.
    if (qFuzzyCompare(1.0 + field, 1.0 + value)) return;
    field = value;
    rebuild();
    emit arcChanged();
}

void ArcRibbonGeometry::setProgress(double value) { setArcValue(drawnShare, std::clamp(value, 0.0, 1.0)); }

void ArcRibbonGeometry::setSettlesAtEnd(bool value) {
    if (value == settles) return;
    settles = value;
    rebuild();
    emit arcChanged();
}

void ArcRibbonGeometry::rebuild() {
    // This also drops the attributes, so they are declared again on every rebuild.
    clear();
    setStride(kStride);
    setPrimitiveType(PrimitiveType::TriangleStrip);
    addAttribute(Attribute::PositionSemantic, 0, Attribute::F32Type);
    addAttribute(Attribute::NormalSemantic, 12, Attribute::F32Type);
    addAttribute(Attribute::TexCoord0Semantic, 24, Attribute::F32Type);

    const QVector3D start = GlobeMath::latLonToUnitVector(startLat, startLon);
    const QVector3D end = GlobeMath::latLonToUnitVector(endLat, endLon);
    // Rounding can push the product just past 1, where acos would return NaN.
    const float dot = std::clamp(QVector3D::dotProduct(start, end), -1.0f, 1.0f);
    if (dot > kCoincidentDot || drawnShare <= 0.0) {
        setVertexData(QByteArray());
        update();
        return;
    }

    const double angle = std::acos(double(dot));
    // The height grows with distance but has a floor: 90 degrees gives 0.06 * 0.5 = 0.03, while 20
    // degrees falls under 0.35 and gives 0.021, both at lift scale 1.
    const double archHeight = 0.06 * liftScaleValue * std::max(std::min(angle / std::numbers::pi, 1.0), 0.35);
    const QVector3D tangent = pathTangent(start, end, dot);

    std::array<QVector3D, kSamples> points;
    for (int i = 0; i < kSamples; ++i) {
        const double r = double(i) / (kSamples - 1);
        const QVector3D direction = float(std::cos(angle * r)) * start + float(std::sin(angle * r)) * tangent;
        const double arch = std::pow(std::max(std::sin(std::numbers::pi * r), 0.0), 0.9);
        // When settling, the arch fades out over the last third and the base sinks, so the end
        // lies at 1.003 - 0.0024 = 1.0006.
        const double radius =
            settles ? kSurfaceLift - 0.0024 * r * r * r + archHeight * arch * std::min(1.0, (1.0 - r) / 0.33)
                    : kSurfaceLift + archHeight * arch;
        points[size_t(i)] = float(radius) * direction;
    }

    // A progress of 0.5 draws ceil(48.5) = 49 samples; at least two are kept because one
    // cross-section makes no triangle.
    const int used = std::min(kSamples, std::max(2, int(std::ceil(kSamples * drawnShare))));
    std::vector<float> vertices;
    vertices.reserve(size_t(used) * 2 * 8);
    QVector3D boundsMin(std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                        std::numeric_limits<float>::max());
    QVector3D boundsMax = -boundsMin;
    for (int j = 0; j < used; ++j) {
        const QVector3D& point = points[size_t(j)];
        const QVector3D normal = point.normalized();
        // The last sample has no successor and reuses the direction of the segment before it.
        const QVector3D forward = j < kSamples - 1 ? (points[size_t(j + 1)] - point).normalized()
                                                   : (points[kSamples - 1] - points[kSamples - 2]).normalized();
        const QVector3D side = QVector3D::crossProduct(normal, forward).normalized();
        // Measured along the whole arc, not the drawn part: half a ribbon ends at 0.5, so the
        // texture does not stretch during the reveal.
        const float u = float(double(j) / (kSamples - 1));
        for (const double offset : {lateralOffsetValue + halfWidthValue, lateralOffsetValue - halfWidthValue}) {
            const QVector3D vertex = point + float(offset) * side;
            vertices.insert(vertices.end(),
                            {vertex.x(), vertex.y(), vertex.z(), normal.x(), normal.y(), normal.z(), u, 0.0f});
            boundsMin = QVector3D(std::min(boundsMin.x(), vertex.x()), std::min(boundsMin.y(), vertex.y()),
                                  std::min(boundsMin.z(), vertex.z()));
            boundsMax = QVector3D(std::max(boundsMax.x(), vertex.x()), std::max(boundsMax.y(), vertex.y()),
                                  std::max(boundsMax.z(), vertex.z()));
        }
    }
    setVertexData(
        QByteArray(reinterpret_cast<const char*>(vertices.data()), qsizetype(vertices.size() * sizeof(float))));
    setBounds(boundsMin, boundsMax);
    update();
}
