#pragma once

#include <QtQuick3D/QQuick3DGeometry>

// The Earth: a UV sphere of radius 1 whose texture coordinates follow latitude and longitude.
class GlobeSphereGeometry : public QQuick3DGeometry {
    Q_OBJECT
    Q_PROPERTY(int segments READ segments WRITE setSegments NOTIFY segmentsChanged)

public:
    static constexpr int kDefaultSegments = 96;
    static constexpr int kMinSegments = 8;
    static constexpr int kMaxSegments = 256;

    explicit GlobeSphereGeometry(QQuick3DObject* parent = nullptr);

    int segments() const { return segmentCount; }
    void setSegments(int segments);

signals:
    void segmentsChanged();

private:
    void rebuild();

    int segmentCount = kDefaultSegments;
};
