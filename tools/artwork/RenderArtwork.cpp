// Renders one SVG of resources/artwork to the PNG or ICO the program loads:
//   quillmere-render-artwork SOURCE.svg TARGET.(png|ico) SIZE
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

// Turns the three arguments into one square picture: the SVG is drawn over a transparent image,
// and QImageWriter takes the format from the target's suffix. Drawing fills the whole square, so a
// source of another shape is stretched. Exit code 2 means a wrong argument count or a size that is
// not a positive integer, 1 an unreadable source or a failed write.
int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    bool sizeOk = false;
    const int size = arguments.size() == 4 ? arguments[3].toInt(&sizeOk) : 0;
    if (!sizeOk || size <= 0) {
        std::fprintf(stderr, "usage: quillmere-render-artwork SOURCE.svg TARGET.(png|ico) SIZE\n");
        return 2;
    }
    QSvgRenderer renderer(arguments[1]);
    if (!renderer.isValid()) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(arguments[1]));
        return 1;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    QImageWriter writer(arguments[2]);
    if (!writer.write(image)) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(arguments[2]), qPrintable(writer.errorString()));
        return 1;
    }
    return 0;
}
