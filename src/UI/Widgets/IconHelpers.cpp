/*
 * Builds the small icons and flat icon buttons that other widgets use. Both icon painters start
 * from a transparent pixmap at the screen's pixel ratio, render an SVG into it and then recolour
 * what was drawn. The results hold fixed colours, so callers have to ask for new ones when the
 * theme changes.
 */
#include "UI/Widgets/IconHelpers.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <cmath>

#include "UI/Theme/ThemeManager.h"

namespace {

constexpr int kButtonIconSide = 16;
constexpr int kButtonSide = 24;
constexpr int kDeviceSide = 24;
constexpr QPointF kStatusDotCentre(19.5, 4.5);
constexpr double kStatusGapRadius = 6;
constexpr double kOnlineDotRadius = 4;
// With half of the 1.5 px pen the ring reaches 3.25 + 0.75 = 4 px, the same outer size as the
// online dot.
constexpr double kOfflineRingRadius = 3.25;

}  // namespace

QPixmap transparentPixmap(const QSize& logicalSize, qreal ratio) {
    // Rounds to whole device pixels: a side of 16 at ratio 1.25 gives 20 pixels, at 1.1 it gives
    // 18 rather than 17.
    QPixmap pixmap(static_cast<int>(std::lround(logicalSize.width() * ratio)),
                   static_cast<int>(std::lround(logicalSize.height() * ratio)));
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

QIcon tintedIcon(const QString& name, const QColor& color) {
    const qreal ratio = qGuiApp->devicePixelRatio();
    QPixmap pixmap = transparentPixmap(QSize(kButtonIconSide, kButtonIconSide), ratio);
    const QRectF area(0, 0, kButtonIconSide, kButtonIconSide);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer(QStringLiteral(":/resources/icons/%1.svg").arg(name)).render(&painter, area);
    // SourceIn keeps the alpha of the rendered glyph and replaces its colour, so the colours
    // inside the SVG don't matter, only its coverage.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(area, color);
    painter.end();
    return QIcon(pixmap);
}

QPushButton* makeIconButton(QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setFixedSize(kButtonSide, kButtonSide);
    button->setIconSize(QSize(kButtonIconSide, kButtonIconSide));
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(true);
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

QString iconButtonStyleSheet(const QColor& color) {
    // Each arg call fills every occurrence of the lowest remaining number, so one call per value
    // serves both rules. The radius of 12 is half the button's side, which makes the highlight a
    // circle.
    return QStringLiteral(
               "QPushButton { background-color: transparent; border: none; padding: 0px; margin: 0px; "
               "}QPushButton:hover { background-color: rgba(%1, %2, %3, 0.14); border-radius: %4px; "
               "}QPushButton:pressed { background-color: rgba(%1, %2, %3, 0.26); border-radius: %4px; }")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(kButtonSide / 2);
}

QPixmap deviceIconPixmap(bool online) {
    ThemeManager* theme = ThemeManager::instance();
    const qreal ratio = qGuiApp->devicePixelRatio();
    QPixmap pixmap = transparentPixmap(QSize(kDeviceSide, kDeviceSide), ratio);
    QColor glyph = online ? theme->textColor() : theme->secondaryTextColor();
    if (!online) glyph.setAlphaF(0.55);
    const QRectF area(0, 0, kDeviceSide, kDeviceSide);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer(QStringLiteral(":/resources/icons/device.svg")).render(&painter, area);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(area, glyph);
    painter.setPen(Qt::NoPen);
    // Erases a disc around the status mark, leaving a 2 px gap between the mark and the glyph. The
    // brush colour has no effect in Clear mode, but without a brush the disc wouldn't be filled.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setBrush(Qt::black);
    painter.drawEllipse(kStatusDotCentre, kStatusGapRadius, kStatusGapRadius);
    // Back to normal blending, as the mark itself would otherwise be erased too.
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (online) {
        painter.setBrush(QColor(33, 189, 135));
        painter.drawEllipse(kStatusDotCentre, kOnlineDotRadius, kOnlineDotRadius);
    } else {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(theme->secondaryTextColor(), 1.5, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.drawEllipse(kStatusDotCentre, kOfflineRingRadius, kOfflineRingRadius);
    }
    return pixmap;
}
