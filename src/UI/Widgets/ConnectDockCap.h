#pragma once

#include <QPainterPath>
#include <QPixmap>
#include <QWidget>

// The dome-shaped top of the connect dock that the connect button rests in; clicks fall through it.
class ConnectDockCap : public QWidget {
public:
    explicit ConnectDockCap(QWidget* parent = nullptr);

    void setColors(const QColor& dockColor, bool dark);
    // A dome of radius 80 rising from a flat shoulder at y 94 across the given width.
    static QPainterPath capPath(int width);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap drawCap(qreal devicePixelRatio) const;

    QColor dockColor{26, 36, 52, 255};
    bool darkTheme = true;
    QPixmap drawn;
};
