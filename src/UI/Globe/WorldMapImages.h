#pragma once

#include <QImage>
#include <QString>

// The 2D map's two theme images, each read at most once (a failed read is not tried again) and decoded
// at most 2048 pixels wide.
class WorldMapImages {
public:
    static constexpr int kMaxDecodedWidth = 2048;

    // The program's own maps, shared by every map widget of the process.
    static WorldMapImages& shared();

    WorldMapImages(QString darkPath, QString lightPath);

    const QImage& image(bool dark);

private:
    struct Slot {
        QString path;
        QImage image;
        bool tried = false;
    };
    void load(Slot& slot, const char* themeName);

    Slot dark;
    Slot light;
};
