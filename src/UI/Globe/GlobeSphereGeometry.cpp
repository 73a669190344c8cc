/*
 * Generates a unit sphere as an indexed grid of latitude rings and longitude columns, each vertex
 * with position, normal and texture coordinates. The constructor and an effective change of the
 * segment count both run rebuild(), which replaces the whole mesh.
 */
#include "UI/Globe/GlobeSphereGeometry.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "UI/Globe/GlobeMath.h"

GlobeSphereGeometry::GlobeSphereGeometry(QQuick3DObject* parent) : QQuick3DGeometry(parent) { rebuild(); }

void GlobeSphereGeometry::setSegments(int segments) {
    // Clamped before the comparison, so repeated values out of range rebuild nothing.
    segments = std::clamp(segments, kMinSegments, kMaxSegments);
    if (segments == segmentCount) return;
    segmentCount = segments;
    rebuild();
    emit segmentsChanged();
}

void GlobeSphereGeometry::rebuild() {
    const int columns = segmentCount;
    // Latitude spans half of longitude's range, so half the count gives square steps: 64 segments
    // make 5.625 degrees both ways.
    const int rings = segmentCount / 2;
    std::vector<float> vertices;
    vertices.reserve(size_t(columns + 1) * size_t(rings + 1) * 8);
    for (int i = 0; i <= rings; ++i) {
        const double latitude = double(i) / rings * 180.0 - 90.0;
        // The last column repeats the first one's place at 180 degrees, because the seam needs u =
        // 1 on one side and u = 0 on the other.
        for (int j = 0; j <= columns; ++j) {
            const double longitude = double(j) / columns * 360.0 - 180.0;
            const QVector3D point = GlobeMath::latLonToUnitVector(latitude, longitude);
            // On a unit sphere the position is also the normal. The texture's v runs from 0 at the
            // south pole to 1 at the north.
            vertices.insert(vertices.end(), {point.x(), point.y(), point.z(), point.x(), point.y(), point.z(),
                                             float(double(j) / columns), float(double(i) / rings)});
        }
    }
    std::vector<quint32> indices;
    indices.reserve(size_t(6) * columns * rings);
    for (int i = 0; i < rings; ++i) {
        for (int j = 0; j < columns; ++j) {
            // Each ring holds columns + 1 vertices: with 64 columns, ring 1 starts at index 65.
            const quint32 k = quint32(i * (columns + 1) + j);
            const quint32 next = quint32(columns + 1);
            // East before north gives counter-clockwise triangles seen from outside. At each pole
            // one of the two collapses to a line and draws nothing.
            indices.insert(indices.end(), {k, k + 1, k + next, k + 1, k + next + 1, k + next});
        }
    }

    clear();
    setStride(8 * sizeof(float));
    setPrimitiveType(PrimitiveType::Triangles);
    addAttribute(Attribute::PositionSemantic, 0, Attribute::F32Type);
    addAttribute(Attribute::NormalSemantic, 12, Attribute::F32Type);
    addAttribute(Attribute::TexCoord0Semantic, 24, Attribute::F32Type);
    addAttribute(Attribute::IndexSemantic, 0, Attribute::U32Type);
    setVertexData(
        QByteArray(reinterpret_cast<const char*>(vertices.data()), qsizetype(vertices.size() * sizeof(float))));
    setIndexData(
        QByteArray(reinterpret_cast<const char*>(indices.data()), qsizetype(indices.size() * sizeof(quint32))));
    // Holds for any segment count, since every vertex lies on the unit sphere.
    setBounds(QVector3D(-1, -1, -1), QVector3D(1, 1, 1));
    update();
}
