/*
 * Declares the ribbon as a QML-usable geometry whose shape is set entirely through properties. The
 * setters funnel into a shared compare, store, rebuild and notify path, apart from the boolean
 * one, which repeats those steps itself. The mesh is therefore current whenever a setter returns,
 * and setting a value it already has costs nothing.
 */
#pragma once

#include <QtQuick3D/QQuick3DGeometry>

// A connection ribbon: a flat band along the great circle between two places, lifted into an arch,
// optionally cut short (the reveal) and optionally settling onto its end point.
class ArcRibbonGeometry : public QQuick3DGeometry {
    Q_OBJECT
    Q_PROPERTY(double startLatitude READ startLatitude WRITE setStartLatitude NOTIFY arcChanged)
    Q_PROPERTY(double startLongitude READ startLongitude WRITE setStartLongitude NOTIFY arcChanged)
    Q_PROPERTY(double endLatitude READ endLatitude WRITE setEndLatitude NOTIFY arcChanged)
    Q_PROPERTY(double endLongitude READ endLongitude WRITE setEndLongitude NOTIFY arcChanged)
    Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY arcChanged)
    Q_PROPERTY(double halfWidth READ halfWidth WRITE setHalfWidth NOTIFY arcChanged)
    Q_PROPERTY(double lateralOffset READ lateralOffset WRITE setLateralOffset NOTIFY arcChanged)
    Q_PROPERTY(double liftScale READ liftScale WRITE setLiftScale NOTIFY arcChanged)
    Q_PROPERTY(bool settlesAtEnd READ settlesAtEnd WRITE setSettlesAtEnd NOTIFY arcChanged)

public:
    // Samples include both ends, so 97 of them make 96 equal steps along the arc.
    static constexpr int kSamples = 97;

    explicit ArcRibbonGeometry(QQuick3DObject* parent = nullptr);

    double startLatitude() const { return startLat; }
    double startLongitude() const { return startLon; }
    double endLatitude() const { return endLat; }
    double endLongitude() const { return endLon; }
    double progress() const { return drawnShare; }
    double halfWidth() const { return halfWidthValue; }
    double lateralOffset() const { return lateralOffsetValue; }
    double liftScale() const { return liftScaleValue; }
    bool settlesAtEnd() const { return settles; }

    void setStartLatitude(double value) { setArcValue(startLat, value); }
    void setStartLongitude(double value) { setArcValue(startLon, value); }
    void setEndLatitude(double value) { setArcValue(endLat, value); }
    void setEndLongitude(double value) { setArcValue(endLon, value); }
    // Clamps to 0 to 1 before storing, so setting 1.7 reads back as 1.
    void setProgress(double value);
    void setHalfWidth(double value) { setArcValue(halfWidthValue, value); }
    void setLateralOffset(double value) { setArcValue(lateralOffsetValue, value); }
    void setLiftScale(double value) { setArcValue(liftScaleValue, value); }
    void setSettlesAtEnd(bool value);

signals:
    // Shared by every property, so one change makes the bindings on all of them evaluate again.
    void arcChanged();

private:
    // The field must be a member that rebuild() reads. Each changed value rebuilds at once, so
    // moving both ends can cost four rebuilds.
    void setArcValue(double& field, double value);
    void rebuild();

    double startLat = 0;
    double startLon = 0;
    double endLat = 0;
    double endLon = 0;
    double drawnShare = 1.0;
    // Measured in globe radii to either side of the centre line: 0.0035 makes a band 0.007 wide.
    double halfWidthValue = 0.0035;
    // Shifts the band sideways relative to its direction of travel, so swapping start and end
    // moves it to the other side.
    double lateralOffsetValue = 0;
    // Scales only the arch; at 0 the ribbon still keeps its small base lift above the surface.
    double liftScaleValue = 1.0;
    bool settles = false;
};
