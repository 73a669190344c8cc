#pragma once

#include <QFutureWatcher>
#include <QtQuick3D/QQuick3DTextureData>

// One of the globe's map images as a scene's texture. The image is decoded on the thread pool, once per process
// (every scene shares its pixels), and handed to the scene when done: Qt Quick 3D reads a Texture's file in
// the frame that first needs it, and a widget's frames are drawn on the window's thread, which the decoding of
// the maps held for hundreds of milliseconds. Until then the texture is empty and not `ready`.
class GlobeMapTexture : public QQuick3DTextureData {
    Q_OBJECT
    Q_PROPERTY(Map map READ map WRITE setMap NOTIFY mapChanged)
    Q_PROPERTY(bool ready READ isReady NOTIFY readyChanged)

public:
    enum Map { DarkBase, LightBase, Height, LandMask };
    Q_ENUM(Map)

    struct Pixels {
        QSize size;
        QByteArray bytes;
        Format format = None;
    };

    explicit GlobeMapTexture(QQuick3DObject* parent = nullptr);

    Map map() const { return shown; }
    void setMap(Map map);
    bool isReady() const { return ready; }

    // Starts decoding the maps a globe shows, so they are ready before its first frame.
    static void preload();

signals:
    void mapChanged();
    void readyChanged();

private:
    void take();

    Map shown = LightBase;
    bool ready = false;
    QFutureWatcher<Pixels> watcher;
};
