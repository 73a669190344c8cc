#include "UI/Globe/GlobeMapTexture.h"

#include <QHash>
#include <QImage>
#include <QtConcurrent/QtConcurrentRun>

#include "Utils/Logger.h"

namespace {

struct MapFile {
    const char* path;
    // The height map and the land mask are read for their red channel only: one byte a texel.
    bool redOnly;
};

MapFile fileOf(GlobeMapTexture::Map map) {
    switch (map) {
        case GlobeMapTexture::DarkBase:
            return {":/resources/maps/map_dark_even_darker_land_flat.png", false};
        case GlobeMapTexture::LightBase:
            return {":/resources/maps/map_light_fixed_flat.png", false};
        case GlobeMapTexture::Height:
            return {":/resources/maps/height_map.png", true};
        case GlobeMapTexture::LandMask:
            break;
    }
    return {":/resources/maps/map_landmask.png", true};
}

GlobeMapTexture::Pixels decode(MapFile file) {
    // A texture's rows go from the bottom of the map up, the file's from the top down.
    const QImage image =
        QImage(QString::fromLatin1(file.path)).convertToFormat(QImage::Format_RGBA8888).mirrored(false, true);
    if (image.isNull()) return {};
    const int width = image.width(), height = image.height();
    if (!file.redOnly) {
        const QByteArray bytes(reinterpret_cast<const char*>(image.constBits()), qsizetype(image.sizeInBytes()));
        return {image.size(), bytes, QQuick3DTextureData::RGBA8};
    }
    QByteArray red(qsizetype(width) * height, Qt::Uninitialized);
    for (int y = 0; y < height; ++y) {
        const uchar* row = image.constScanLine(y);
        char* out = red.data() + qsizetype(y) * width;
        for (int x = 0; x < width; ++x) out[x] = char(row[4 * x]);
    }
    return {image.size(), red, QQuick3DTextureData::R8};
}

// Every map is decoded at most once in the process; the GUI thread alone reads and fills this.
QFuture<GlobeMapTexture::Pixels> pixelsOf(GlobeMapTexture::Map map) {
    static QHash<int, QFuture<GlobeMapTexture::Pixels>> decoded;
    auto found = decoded.find(map);
    if (found == decoded.end()) found = decoded.insert(map, QtConcurrent::run(decode, fileOf(map)));
    return *found;
}

}  // namespace

GlobeMapTexture::GlobeMapTexture(QQuick3DObject* parent) : QQuick3DTextureData(parent) {
    connect(&watcher, &QFutureWatcher<Pixels>::finished, this, &GlobeMapTexture::take);
    setMap(shown);
}

void GlobeMapTexture::preload() {
    for (Map map : {DarkBase, LightBase, Height, LandMask}) pixelsOf(map);
}

void GlobeMapTexture::setMap(Map map) {
    const bool changed = map != shown;
    shown = map;
    // The texture keeps the map it shows until the new one is decoded.
    watcher.setFuture(pixelsOf(map));
    if (changed) emit mapChanged();
}

void GlobeMapTexture::take() {
    const Pixels pixels = watcher.result();
    if (pixels.bytes.isEmpty()) {
        Logger::warning(QStringLiteral("Failed to load the globe's map image %1").arg(fileOf(shown).path), __FILE__,
                        __LINE__);
        return;
    }
    setSize(pixels.size);
    setFormat(pixels.format);
    setHasTransparency(false);
    setTextureData(pixels.bytes);
    if (ready) return;
    ready = true;
    emit readyChanged();
}
