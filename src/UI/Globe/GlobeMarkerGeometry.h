/*
 * Exposes the choice of marker mesh to QML as one property, whose setter regenerates the vertices
 * before it signals the change.
 */
#pragma once

#include <QVector3D>
#include <QtQuick3D/QQuick3DGeometry>
#include <vector>

// The two hand-built marker meshes: the map-pin teardrop and the gable roof of the server house.
class GlobeMarkerGeometry : public QQuick3DGeometry {
    Q_OBJECT
    Q_PROPERTY(Shape shape READ shape WRITE setShape NOTIFY shapeChanged)

public:
    enum Shape { Pin = 0, Roof = 1 };
    Q_ENUM(Shape)

    explicit GlobeMarkerGeometry(QQuick3DObject* parent = nullptr);

    Shape shape() const { return currentShape; }
    void setShape(Shape shape);

signals:
    void shapeChanged();

private:
    // Collects one rebuild's result: six floats a vertex, position then normal, and the box around
    // the positions.
    struct Mesh {
        std::vector<float> vertices;
        QVector3D boundsMin;
        QVector3D boundsMax;
    };

    void rebuild();
    static void appendPin(Mesh& mesh);
    static void appendRoof(Mesh& mesh);
    static void appendTriangle(Mesh& mesh, const QVector3D& p, const QVector3D& q, const QVector3D& r);

    // The constructor builds from this value, so it needs its initialiser.
    Shape currentShape = Pin;
};
