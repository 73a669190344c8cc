/*
 * Holds the scene's state as properties that QML can bind to. A setter called from C++ changes a
 * field and emits the matching signal, which makes the bindings read the getter again. Yaw and
 * pitch share one signal because they change together, while the camera lift is a constant and has
 * none.
 */
#pragma once

#include <QObject>
#include <QVariantList>
#include <QVariantMap>

// Everything the globe scene shows. Read-only to QML; the globe widget fills it through the setters,
// which drop values equal to the current ones so that repeated input causes no QML work.
class GlobeSceneModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList markers READ markers NOTIFY markersChanged)
    Q_PROPERTY(QVariantList arcs READ arcs NOTIFY arcsChanged)
    Q_PROPERTY(QVariantMap arcLooks READ arcLooks NOTIFY arcLooksChanged)
    Q_PROPERTY(bool darkMode READ darkMode NOTIFY darkModeChanged)
    Q_PROPERTY(double yaw READ yaw NOTIFY orientationChanged)
    Q_PROPERTY(double pitch READ pitch NOTIFY orientationChanged)
    Q_PROPERTY(bool orientationAnimated READ orientationAnimated NOTIFY orientationAnimatedChanged)
    Q_PROPERTY(double horizontalFill READ horizontalFill NOTIFY horizontalFillChanged)
    Q_PROPERTY(double fieldOfView READ fieldOfView NOTIFY fieldOfViewChanged)
    Q_PROPERTY(double cameraLift READ cameraLift CONSTANT)
    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
    Q_PROPERTY(bool revealsRoutes READ revealsRoutes NOTIFY revealsRoutesChanged)

public:
    // Exposed through a CONSTANT property, so QML reads it without expecting a change. Making it
    // variable would need a notify signal.
    static constexpr double kCameraLift = 0.5;
    // The defaults are public, so C++ code can start from the same values as a new model.
    static constexpr double kDefaultHorizontalFill = 1.15;
    static constexpr double kDefaultFieldOfView = 60.0;

    explicit GlobeSceneModel(QObject* parent = nullptr);

    // Qt containers share their data until one copy is written to, so returning by value does not
    // copy the records.
    QVariantList markers() const { return markerList; }
    QVariantList arcs() const { return arcList; }
    QVariantMap arcLooks() const { return looks; }
    bool darkMode() const { return dark; }
    double yaw() const { return yawDegrees; }
    double pitch() const { return pitchDegrees; }
    bool orientationAnimated() const { return animated; }
    double horizontalFill() const { return fill; }
    double fieldOfView() const { return verticalFieldOfView; }
    double cameraLift() const { return kCameraLift; }
    bool shown() const { return onScreen; }
    bool revealsRoutes() const { return reveals; }

    // Lists and maps are compared by content: a rebuilt list with equal records emits nothing, and
    // one changed record announces the whole list.
    void setMarkers(const QVariantList& markers);
    void setArcs(const QVariantList& arcs);
    void setArcLooks(const QVariantMap& arcLooks);
    void setDarkMode(bool darkMode);
    void setShown(bool shown);
    void setRevealsRoutes(bool revealsRoutes);
    void setHorizontalFill(double horizontalFill);
    void setFieldOfView(double fieldOfView);
    // The flag is stored before the angles: the scene's animations read it when the angles arrive.
    void setOrientation(double yaw, double pitch, bool animated);

signals:
    void revealsRoutesChanged();
    void shownChanged();
    void markersChanged();
    void arcsChanged();
    void arcLooksChanged();
    void darkModeChanged();
    // Emitted before orientationChanged() when a call changes both the flag and the angles.
    void orientationAnimatedChanged();
    // Notifies for yaw and pitch alike, even if only one of them differs.
    void orientationChanged();
    void horizontalFillChanged();
    void fieldOfViewChanged();

private:
    QVariantList markerList;
    QVariantList arcList;
    QVariantMap looks;
    bool dark = false;
    double yawDegrees = 0;
    double pitchDegrees = 0;
    bool animated = false;
    // A first setter call with the default value emits nothing, so users of the model have to read
    // the initial value themselves.
    double fill = kDefaultHorizontalFill;
    double verticalFieldOfView = kDefaultFieldOfView;
    // Starts false: the scene does not count as shown until setShown(true) is called.
    bool onScreen = false;
    bool reveals = true;
};
