/*
 * Decodes the map of a theme the first time it is asked for and hands out a reference to the kept
 * image, which is null when the read failed.
 */
#include "UI/Globe/WorldMapImages.h"

#include <QImageReader>

#include "Utils/Logger.h"

WorldMapImages& WorldMapImages::shared() {
    static WorldMapImages images(QStringLiteral(":/resources/maps/map_dark_even_darker_land.png"),
                                 QStringLiteral(":/resources/maps/map_light_fixed.png"));
    return images;
}

WorldMapImages::WorldMapImages(QString darkPath, QString lightPath) {
    dark.path = std::move(darkPath);
    light.path = std::move(lightPath);
}

const QImage& WorldMapImages::image(bool darkTheme) {
    Slot& slot = darkTheme ? dark : light;
    if (!slot.tried) load(slot, darkTheme ? "dark" : "light");
    return slot.image;
}

void WorldMapImages::load(Slot& slot, const char* themeName) {
    slot.tried = true;
    QImageReader reader(slot.path);
    const QSize size = reader.size();
    // The size is known before decoding, so the scaling is part of the read: 4096 by 2048 becomes
    // 2048 by 1024. An unknown size has a negative width and leaves the image unscaled.
    if (size.width() > kMaxDecodedWidth)
        reader.setScaledSize(size.scaled(kMaxDecodedWidth, size.height(), Qt::KeepAspectRatio));
    slot.image = reader.read();
    if (slot.image.isNull())
        Logger::warning(QStringLiteral("Failed to load %1 map image: %2").arg(themeName, reader.errorString()),
                        __FILE__, __LINE__);
}
