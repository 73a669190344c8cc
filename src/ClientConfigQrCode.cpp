/*
 * Encodes text into a QR symbol with libqrencode, paints its dark modules as black squares on a
 * white Qt image and returns that image as PNG bytes held in memory.
 */
#include "ClientConfigQrCode.h"

#include <qrencode.h>

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <memory>

namespace ClientConfigQrCode {

QByteArray renderPng(const std::string& text) {
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_Q, QR_MODE_8, 1), &QRcode_free);
    if (!code) return {};
    // A 21-module symbol gets 256 / 21 = 12 pixels per module, so it covers 252 pixels and leaves
    // 4 white at the right and bottom.
    const int width = code->width;
    // The largest symbol (177 modules) still gets one pixel per module.
    const int moduleSize = kImageSize / width;

    QImage image(kImageSize, kImageSize, QImage::Format_ARGB32);
    image.fill(Qt::white);
    {
        // The painter ends with this scope, before the image is saved.
        QPainter painter(&image);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        for (int row = 0; row < width; ++row)
            for (int column = 0; column < width; ++column)
                if (code->data[row * width + column] & 1)
                    painter.drawRect(column * moduleSize, row * moduleSize, moduleSize, moduleSize);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return {};
    return png;
}

}  // namespace ClientConfigQrCode
