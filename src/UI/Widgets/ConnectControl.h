#pragma once

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTimer>

class QPainter;

// The round connect button of the client's dock, drawn by hand in soft relief: a raised face at rest, pressed
// while active, a state-coloured rim, a rotating arc while connecting or disconnecting and a power or retry
// glyph. Designed for 220 px and drawn at 150 px.
class ConnectControl : public QAbstractButton {
public:
    enum State { Idle = 0, Connecting = 1, Connected = 2, Warning = 3, Failed = 4, Disconnecting = 5 };

    explicit ConnectControl(QWidget* parent = nullptr);

    void setColors(const QColor& dockColor, bool dark);
    void setState(int newState);
    int currentState() const { return state; }
    QColor stateColor() const;
    QColor glyphColor() const;
    bool isAnimating() const { return animationTimer->isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    bool isAnimatedState() const { return state == Connecting || state == Disconnecting; }
    double contentOpacity() const;
    void paintRelief(QPainter& painter, bool active);
    void drawRelief(QPainter& painter, const QPointF& centre, bool active) const;
    void drawArc(QPainter& painter, const QPointF& centre) const;
    void drawGlyph(QPainter& painter, const QPointF& centre, const QColor& glyph) const;

    int state = Idle;
    QColor dockColor{26, 36, 52, 255};
    bool darkTheme = true;
    QTimer* animationTimer = nullptr;
    QElapsedTimer animationClock;
    QPixmap relief;
    bool reliefActive = false;
};
